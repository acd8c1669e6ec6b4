// The bitwise family's nodes: display names and children in the caller's order, result dtypes (u32 counts, the
// value's type for shifts and rotations), the shape error, the one-input nodes' cost, and reads through the
// engine over strided inputs, into caller buffers, and of empty regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "qel/src/ops/bitwise.hpp"
#include "qel/src/storage/plain.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/read.hpp"

namespace {

using namespace qel_test;
using qel_test::node_conformance::CheckOrder;
using qel_test::node_conformance::expect_request_checks;
namespace bw = qel::ops::bitwise;
using qel_test::ops::Extents;
using qel_test::ops::plain_of;
using qel_test::ops::typed;
using qel_test::ops::Typed;
using qel_test::ops::whole;

// `shape` must account for exactly the given values. A `spread` above 1 leaves gaps between
// neighbouring elements in memory, which makes the input strided.
template <class T>
Typed<T> input(const std::vector<T>& values, const Extents& shape, std::size_t spread = 1) {
    return typed<T>(plain_of(values, shape, spread));
}

template <class K, class A, class B>
void expect_binary_node(std::string_view name) {
    auto a = input<A>({A{1}, A{2}}, {2});
    auto b = input<B>({B{3}, B{4}}, {2});
    // The addresses are taken before the inputs are moved into the node. They identify the
    // storages afterwards, when `a` and `b` can no longer be used.
    const ArrayStorage* first = &a.handle().storage();
    const ArrayStorage* second = &b.handle().storage();
    auto node = bw::binary<K, A, B>(std::move(a), std::move(b)).value();
    const auto info = node.info();
    EXPECT_EQ(info.name, name);
    ASSERT_EQ(info.children.size(), 2u);
    // The caller's storage sits two levels below each of the node's children, so the first child
    // is followed twice. Comparing addresses catches swapped inputs even when both have the same
    // type.
    EXPECT_EQ(info.children[0]->info().children[0]->info().children[0], first) << name;
    EXPECT_EQ(info.children[1]->info().children[0]->info().children[0], second) << name;
    // Dtypes are compared by address, so the node must return the very object that `dtype_of<A>`
    // gives. A is the value's type, which matters when B differs, as with rotations.
    EXPECT_EQ(&node.dtype(), &dtype_of<A>()) << name;
}

TEST(BitwiseNodes, TwoInputNodesNameThemselvesAndKeepTheCallersOrder) {
    expect_binary_node<bw::AndKernel, Bool, Bool>("And");
    expect_binary_node<bw::OrKernel, std::int16_t, std::int16_t>("Or");
    expect_binary_node<bw::XorKernel, std::uint64_t, std::uint64_t>("Xor");
    expect_binary_node<bw::BitwiseShiftLeftKernel, std::uint8_t, std::uint8_t>("BitwiseShiftLeft");
    expect_binary_node<bw::BitwiseShiftRightKernel, std::int32_t, std::int32_t>("BitwiseShiftRight");
    // A rotation's result has the value's type, never the u32 amount's.
    expect_binary_node<bw::BitwiseRotateLeftKernel, std::int8_t, std::uint32_t>("BitwiseRotateLeft");
    expect_binary_node<bw::BitwiseRotateRightKernel, std::uint64_t, std::uint32_t>("BitwiseRotateRight");
}

// `Out` is passed separately because the counting kernels return u32 whatever T is.
template <class K, class T, class Out>
void expect_unary_node(std::string_view name) {
    auto in = input<T>({T{1}}, {1});
    // The cost must be read before `in` is moved into the node.
    const float input_cost = in.spec().dynamic().elementwise_cost;
    auto node = bw::Unary<K, T>::create(std::move(in)).value();
    EXPECT_EQ(node.info().name, name);
    ASSERT_EQ(node.info().children.size(), 1u);
    EXPECT_EQ(node.info().children[0]->info().name, "IntoType");
    EXPECT_EQ(&node.dtype(), &dtype_of<Out>()) << name;
    // The node adds exactly one unit of cost to that of its input.
    EXPECT_EQ(node.spec().dynamic().elementwise_cost, input_cost + 1.0f) << name;
}

// The third argument is the expected result type: u32 for the four counting kernels, for the
// 64-bit as well as the 8-bit input, and the input's own type for the others.
TEST(BitwiseNodes, OneInputNodesNamesDtypesAndCost) {
    expect_unary_node<bw::NotKernel, Bool, Bool>("Not");
    expect_unary_node<bw::NotKernel, std::int64_t, std::int64_t>("Not");
    expect_unary_node<bw::CountOnesKernel, std::uint64_t, std::uint32_t>("CountOnes");
    expect_unary_node<bw::CountZerosKernel, std::int8_t, std::uint32_t>("CountZeros");
    expect_unary_node<bw::LeadingZerosKernel, std::uint16_t, std::uint32_t>("LeadingZeros");
    expect_unary_node<bw::TrailingZerosKernel, std::int32_t, std::uint32_t>("TrailingZeros");
    expect_unary_node<bw::ReverseBitsKernel, std::uint8_t, std::uint8_t>("ReverseBits");
    expect_unary_node<bw::SwapBytesKernel, std::int16_t, std::int16_t>("SwapBytes");
}

TEST(BitwiseNodes, ShapeMismatchNamesTheValueFirst) {
    auto shift = bw::binary<bw::BitwiseShiftLeftKernel, std::int32_t, std::int32_t>(
        input<std::int32_t>({1, 2}, {2}), input<std::int32_t>({1, 2, 3}, {3}));
    ASSERT_FALSE(shift.has_value());
    EXPECT_EQ(shift.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(shift.error().message(), "Op2 shape mismatch between `a` [2] and `b` [3]");
    // Both shapes hold three elements and would broadcast together under the usual rules. They are
    // still refused, so shapes must match dimension by dimension.
    auto rotate = bw::binary<bw::BitwiseRotateRightKernel, std::int8_t, std::uint32_t>(
        input<std::int8_t>({1, 2, 3}, {3, 1}), input<std::uint32_t>({1, 2, 3}, {1, 3}));
    EXPECT_EQ(rotate.error().message(), "Op2 shape mismatch between `a` [3, 1] and `b` [1, 3]");
}

// A strided value input (every third element), a u32 amount of another width, and a 2-d region read into a
// caller's column-major destination.
TEST(BitwiseNodes, RotationReadsAStridedRegionIntoACallerBuffer) {
    ReadContext ctx = make_ctx();
    std::vector<std::int16_t> a(4 * 5);
    std::vector<std::uint32_t> n(4 * 5);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The product is cut to 16 bits, so from i = 7 on some values are negative (8 * 0x1234 =
        // 0x91A0). A rotation that copied the sign bit would be noticed.
        a[i] = static_cast<std::int16_t>(0x1234 * (i + 1));
        // The multiplier puts i into both the high and the low bits of the amount, and only the
        // low four bits count for a 16-bit rotation. For i = 17 the product wraps to 0x10000011,
        // which rotates by 1.
        n[i] = static_cast<std::uint32_t>(i * 0x10000001u);
    }
    auto node =
        bw::binary<bw::BitwiseRotateLeftKernel, std::int16_t, std::uint32_t>(input(a, {4, 5}, 3), input(n, {4, 5}))
            .value();
    const std::vector<Range> region = {{1, 4}, {2, 5}};
    // The region is 3 by 3, but each column gets four slots. The fourth is padding, and the value
    // 99 reveals any write to it.
    std::vector<std::int16_t> mem(3 * 4, 99);
    // The strides are in bytes: 2 to the next row and 8 to the next column, so element (r, c) lies
    // at mem[c * 4 + r].
    StridedBuf dest = StridedBuf::writable(mem.data(), mem.size() * 2, Strides{2, 8});
    ASSERT_TRUE(node.read_data(region, ctx, &dest).has_value());
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Region position (r, c) is row r + 1 and column c + 2 of a five-column array, so (0,
            // 0) maps to element 7.
            const std::size_t i = (r + 1) * 5 + c + 2;
            EXPECT_EQ(mem[c * 4 + r], bw::BitwiseRotateLeftKernel{}(a[i], n[i])) << r << "," << c;
        }
        // Here r counts columns of the destination, so slots 3, 7 and 11 are the padding that must
        // be left alone.
        EXPECT_EQ(mem[r * 4 + 3], 99);
    }
    // Any scratch buffer borrowed from the pool must have been returned by the time the read ends.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// The counts write 4 bytes per element whatever the input's width; bool nodes read stray bytes as true.
TEST(BitwiseNodes, ReadsOfCountsBoolNodesAndEmptyRegions) {
    ReadContext ctx = make_ctx();
    // Zero has no set bit, so its count is the full width of 8. 0x10 has bit 4 as its highest,
    // leaving three zeros above it. The spread of 2 makes the input strided as well.
    auto counts =
        bw::Unary<bw::LeadingZerosKernel, std::uint8_t>::create(input<std::uint8_t>({0, 1, 0x80, 0xff, 0x10}, {5}, 2))
            .value();
    EXPECT_EQ(read_all<std::uint32_t>(counts, ctx), (std::vector<std::uint32_t>{8, 7, 0, 0, 3}));
    // -1 has all 64 bits set, and 5 is binary 101, which gives 2.
    auto ones = bw::Unary<bw::CountOnesKernel, std::int64_t>::create(input<std::int64_t>({-1, 0, 5}, {3})).value();
    EXPECT_EQ(read_all<std::uint32_t>(ones, ctx), (std::vector<std::uint32_t>{64, 0, 2}));
    // The bytes 2 and 1 share no bit, nor do 1 and 0x80, so a plain bitwise and would give 0 for
    // both pairs. As bools all four are true, and the result must be 1.
    auto both = bw::binary<bw::AndKernel, Bool, Bool>(input<Bool>({Bool{2}, Bool{1}, Bool{0}}, {3}),
                                                      input<Bool>({Bool{1}, Bool{0x80}, Bool{3}}, {3}))
                    .value();
    const std::vector<Bool> and_result = read_all<Bool>(both, ctx);
    ASSERT_EQ(and_result.size(), 3u);
    EXPECT_EQ(and_result[0].value, 1);
    EXPECT_EQ(and_result[1].value, 1);
    EXPECT_EQ(and_result[2].value, 0);
    // Inverting the byte 7 would give 0xf8, which is still non-zero. The expected 0 shows that the
    // truth value is negated, not the bits.
    auto not_node = bw::Unary<bw::NotKernel, Bool>::create(input<Bool>({Bool{0}, Bool{7}}, {2})).value();
    const std::vector<Bool> not_result = read_all<Bool>(not_node, ctx);
    EXPECT_EQ(not_result[0].value, 1);
    EXPECT_EQ(not_result[1].value, 0);
    // A shape of {0, 3} has no elements, and reading all of it must succeed with an empty result.
    auto empty = bw::Unary<bw::SwapBytesKernel, std::uint32_t>::create(input<std::uint32_t>({}, {0, 3})).value();
    EXPECT_TRUE(read_all<std::uint32_t>(empty, ctx).empty());
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(BitwiseNodes, ReadErrorsComeBeforeAnyInputIsRead) {
    ReadContext ctx = make_ctx();
    auto node = bw::Unary<bw::ReverseBitsKernel, std::uint8_t>::create(input<std::uint8_t>({1, 2}, {2})).value();
    // The last argument tells the shared helper which order of request checks this node is
    // expected to follow.
    expect_request_checks(node, ctx, CheckOrder::DestinationRanksRanges);
    // Refused requests must not leave a pool buffer on loan either.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

}  // namespace
