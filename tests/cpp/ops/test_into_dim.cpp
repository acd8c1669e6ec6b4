// The fixed-rank view: only the cached number of dimensions counts, and a refusal keeps the handle.

// At -O1 GCC 12 takes the field list of a destroyed dtype inside BlockTable::create for maybe uninitialised (a
// false positive of its variant analysis, brought out by {fmt} no longer being inlined). Set before the
// includes: the warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "qel/src/ops/into_dim.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_test;
using qel::Dim;
using qel::ErrorKind;
using qel::ScalarKind;
using qel::ops::into_dim::IntoDim;
using qel::storage::View;

template <std::size_t N>
using Fixed = IntoDim<View<ArrayStorageAny>, Dim<N>>;
using Dynamic = IntoDim<View<ArrayStorageAny>, DimDyn>;

template <std::size_t N>
std::string refusal(const ArrayStorageAny& h) {
    auto res = Fixed<N>::create(View<ArrayStorageAny>(h));
    if (res) return "<accepted>";
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidShapeOperation);
    return res.error().message();
}

TEST(IntoDim, ChecksOnlyTheNumberOfDimensions) {
    ArrayStorageAny h23 = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::F32)));
    ArrayStorageAny h0 = ArrayStorageAny::create(TestNode({}, scalar(ScalarKind::F32)));
    ArrayStorageAny h05 = ArrayStorageAny::create(TestNode({0, 5}, scalar(ScalarKind::F32)));

    EXPECT_EQ(refusal<2>(h23), "<accepted>");
    EXPECT_EQ(refusal<3>(h23), "Cannot convert array with shape [2, 3] to dimension with ndim=3");
    EXPECT_EQ(refusal<1>(h0), "Cannot convert array with shape [] to dimension with ndim=1");
    EXPECT_EQ(refusal<2>(h05), "<accepted>");
    EXPECT_EQ(refusal<4>(h05), "Cannot convert array with shape [0, 5] to dimension with ndim=4");
    // The refused handles are untouched and still usable.
    EXPECT_EQ(h23.use_count(), 1u);
    EXPECT_EQ(h23.shape().size(), 2u);
}

TEST(IntoDim, ReadsThroughTheBorrowedHandle) {
    auto stats = std::make_shared<NodeStats>();
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::I8), stats));
    auto fixed = Fixed<2>::create(View<ArrayStorageAny>(h)).value();
    EXPECT_EQ(h.use_count(), 1u);
    EXPECT_EQ(fixed.shape(), (Dim<2>{{2, 3}}));
    EXPECT_EQ(&fixed.handle(), &h);
    EXPECT_EQ(&fixed.dtype(), &h.dtype());
    EXPECT_EQ(fixed.spec().tag(), h.spec().tag());
    auto ctx = qel_test::make_ctx();
    auto read = fixed.read_data(std::vector<Range>{{0, 1}, {1, 2}}, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(stats->reads, 1);

    // The run-time form takes any number of dimensions without a check.
    ArrayStorageAny h6 = ArrayStorageAny::create(TestNode({1, 1, 1, 1, 1, 2}, scalar(ScalarKind::I8)));
    Dynamic dynamic = Dynamic::from_view(View<ArrayStorageAny>(h6));
    EXPECT_EQ(dynamic.shape().size(), 6u);
    EXPECT_EQ(dynamic.shape()[5], 2u);
}

}  // namespace
