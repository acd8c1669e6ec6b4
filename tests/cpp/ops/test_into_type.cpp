// The typed view: the dtype check, its answers and the storage tree it shows.
#include <gtest/gtest.h>

#include "qel/src/ops/into_type.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::dtype::Field;
using qel::element_type::Ty;
using qel::ops::into_type::IntoType;
using qel::storage::ReadContext;

template <class T>
using Typed = IntoType<ArrayStorageAny, Ty<T>>;

ArrayStorageAny handle_of(Dtype dtype, std::shared_ptr<NodeStats> stats = nullptr) {
    return ArrayStorageAny::create(TestNode({2, 3}, std::move(dtype), std::move(stats)));
}

// The helper returns a value, so it has to use EXPECT_TRUE: the ASSERT macros return without a
// value and compile only in void functions.
Dtype with_subarray(ScalarKind k, std::vector<std::uint16_t> shape) {
    Dtype d = scalar(k);
    EXPECT_TRUE(d.set_shape(shape).has_value());
    return d;
}

// The single field sits at offset 0 and the struct takes the scalar's size and alignment, so its
// memory layout equals the plain scalar's. A refusal must therefore come from the description
// itself.
Dtype one_field_struct(ScalarKind k) {
    return Dtype::new_struct({Field{"a", 0, scalar(k)}}, {}, scalar(k).itemsize(), scalar(k).alignment()).value();
}

// Acceptance is turned into a marker string, so one string comparison covers both outcomes, while
// the error kind is checked here for each refusal.
template <class T>
std::string refusal(Dtype dtype) {
    auto res = Typed<T>::create(handle_of(std::move(dtype)));
    if (res) return "<accepted>";
    EXPECT_EQ(res.error().kind(), ErrorKind::UnsupportedDtype);
    return res.error().message();
}

TEST(IntoType, RefusesEveryOtherDescription) {
    EXPECT_EQ(refusal<float>(scalar(ScalarKind::F64)), "expected dtype f32 but got f64");
    EXPECT_EQ(refusal<qel::Bool>(scalar(ScalarKind::F32)), "expected dtype bool but got f32");
    EXPECT_EQ(refusal<std::uint8_t>(scalar(ScalarKind::Bool)), "expected dtype u8 but got bool");
    EXPECT_EQ(refusal<qel::Bool>(scalar(ScalarKind::U8)), "expected dtype bool but got u8");
    // Any sub-array shape is refused, even one holding a single element.
    const Dtype sub = with_subarray(ScalarKind::F32, {1});
    // The sub-array takes four bytes, as a plain f32 does, so a check that compared sizes alone
    // would let it through.
    EXPECT_EQ(sub.itemsize(), 4u);
    EXPECT_EQ(refusal<float>(sub), fmt::format("expected dtype f32 but got {}", sub));
    const Dtype st = one_field_struct(ScalarKind::F32);
    EXPECT_EQ(refusal<float>(st), fmt::format("expected dtype f32 but got {}", st));
    EXPECT_EQ(refusal<float>(scalar(ScalarKind::F32)), "<accepted>");
}

TEST(IntoType, RefusalReleasesTheHandle) {
    auto stats = std::make_shared<NodeStats>();
    // The temporary handle is moved into create and holds the sole reference to the node. The
    // count is read while res is still alive, which shows that the error keeps no reference to the
    // refused handle.
    auto res = Typed<float>::create(handle_of(scalar(ScalarKind::F64), stats));
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(stats->destroyed, 1);

    ArrayStorageAny kept = handle_of(scalar(ScalarKind::F64), stats);
    // Here the caller keeps a handle and create receives a copy. A count of 1 afterwards means
    // that the copy was dropped and the caller's own handle is still good.
    auto again = Typed<float>::create(kept);
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(kept.use_count(), 1u);
}

TEST(IntoType, AnswersFromTheHandleAndItsStaticDescription) {
    auto stats = std::make_shared<NodeStats>();
    TestNodeOptions opts;
    opts.compact = true;
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::I32), stats, opts));
    auto made = Typed<std::int32_t>::create(h);
    ASSERT_TRUE(made.has_value());
    // Moving the view out of the result transfers its reference, so the count of 2 checked below
    // is h and view, with nothing left in made.
    Typed<std::int32_t> view = std::move(*made);
    auto other = Typed<std::int32_t>::create(handle_of(scalar(ScalarKind::I32))).value();

    EXPECT_EQ(h.use_count(), 2u);
    // Addresses are compared, not values: two views over unrelated nodes answer with the same
    // static dtype object, while shape and spec come straight from the handle without a copy.
    EXPECT_EQ(&view.dtype(), &other.dtype());
    EXPECT_EQ(&view.dtype(), &qel::element_type::dtype_of<std::int32_t>());
    EXPECT_EQ(view.shape().data(), h.shape().data());
    EXPECT_EQ(&view.spec().dynamic(), &h.spec().dynamic());
    EXPECT_EQ(view.spec().tag(), h.spec().tag());
    EXPECT_TRUE(view.as_compact().has_value());

    ReadContext ctx = make_ctx();
    auto read = view.read_data(std::vector<Range>{{1, 2}, {0, 3}}, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(stats->reads, 1);
    // The first range ends at 3 in a dimension of size 2. The node's own read count does not move
    // for this refusal: it is 1 before and reaches 2 only through the pipeline below.
    auto bad = view.read_data(std::vector<Range>{{0, 3}, {0, 3}}, ctx, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Index range 0..3 out of bounds for shape dimension 0 with size 2");

    // The input is read while the pipeline is being built, before anything is evaluated. The
    // operand reports the handle's dtype object, not the static one the view answers with.
    auto pipe =
        qel::ops::into_type::read_as_elementwise_pipeline<std::int32_t>(view, std::vector<Range>{{0, 2}, {1, 2}}, ctx);
    ASSERT_TRUE(pipe.has_value());
    EXPECT_EQ(&pipe->operand.dtype(), &h.dtype());
    EXPECT_EQ(stats->reads, 2);

    // Giving the handle back moves it out of the view, so the count stays at 2: h and back.
    ArrayStorageAny back = std::move(view).into_handle();
    EXPECT_EQ(h.use_count(), 2u);
}

TEST(IntoType, StorageTreeLevels) {
    ArrayStorageAny inner = handle_of(scalar(ScalarKind::U16));
    auto typed = Typed<std::uint16_t>::create(inner).value();
    auto info = typed.info();
    EXPECT_EQ(info.name, "IntoType");
    ASSERT_EQ(info.children.size(), 1u);
    // The child is a raw pointer into typed, so it is checked before typed is moved into the outer
    // handle.
    EXPECT_EQ(info.children[0], &typed.handle());

    // A handle over the typed view adds a level on top: Any, IntoType, Any, the node.
    ArrayStorageAny outer = ArrayStorageAny::create(std::move(typed));
    std::vector<std::string_view> names;
    const qel::storage::ArrayStorage* node = &outer;
    while (node != nullptr) {
        auto i = node->info();
        names.push_back(i.name);
        node = i.children.empty() ? nullptr : i.children[0];
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"Any", "IntoType", "Any", "Test"}));
    // The outer handle answers from the dtype in its own metadata, equal in value to the node's,
    // yet it still shares the spec's shared part with the inner handle.
    EXPECT_EQ(&outer.dtype(), &outer.meta().dtype);
    EXPECT_EQ(outer.dtype(), scalar(ScalarKind::U16));
    EXPECT_EQ(outer.spec().shared().get(), inner.spec().shared().get());
}

template <class T>
class IntoTypeTyped : public ::testing::Test {};
using ElementTypes =
    ::testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                     std::uint64_t, qel::f16, float, double, qel::c32, qel::c64, qel::Bool>;
TYPED_TEST_SUITE(IntoTypeTyped, ElementTypes);

TYPED_TEST(IntoTypeTyped, AcceptsExactlyItsOwnKind) {
    const ScalarKind own = qel::element_type::kind_of<TypeParam>;
    // Kinds are numbered from 0 without gaps up to SCALAR_KIND_COUNT, so the loop tries the whole
    // set and expects one acceptance. The two checks after it wrap the matching kind in a
    // sub-array and in a struct, which must both be refused.
    for (std::size_t k = 0; k < qel::dtype::SCALAR_KIND_COUNT; ++k) {
        const auto kind = static_cast<ScalarKind>(k);
        auto res = Typed<TypeParam>::create(handle_of(scalar(kind)));
        EXPECT_EQ(res.has_value(), kind == own) << qel::dtype::scalar_kind_name(kind);
    }
    EXPECT_FALSE(Typed<TypeParam>::create(handle_of(with_subarray(own, {2}))).has_value());
    EXPECT_FALSE(Typed<TypeParam>::create(handle_of(one_field_struct(own))).has_value());
}

}  // namespace
