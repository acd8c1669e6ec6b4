// The comparison family's nodes: what each one is (display name, children in the caller's order, dtype,
// spec), the greater-than nodes built over exchanged inputs, reads through the engine over strided inputs and
// into caller buffers, the approximate-equality node's tolerances, and the clamp node's tree, cost and reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/src/ops/cmp.hpp"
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
namespace cmp = qel::ops::cmp;
using qel::f16;
using qel_test::ops::Extents;
using qel_test::ops::plain_of;
using qel_test::ops::typed;
using qel_test::ops::Typed;
using qel_test::ops::whole;

// Unwraps the stored byte of each Bool, so that results compare with plain integer lists and a
// true stored as anything but 1 would show up as a mismatch.
std::vector<std::uint8_t> bytes_of(const std::vector<Bool>& v) {
    std::vector<std::uint8_t> out;
    for (Bool b : v) out.push_back(b.value);
    return out;
}

// `spread` is the distance between neighbouring values, counted in elements: 1 packs them, 3 uses
// every third element of the buffer.
template <class T>
Typed<T> input(const std::vector<T>& values, const Extents& shape, std::size_t spread = 1) {
    return typed<T>(plain_of(values, shape, spread));
}

// A plain input whose spec carries a block size of its own.
template <class T>
Typed<T> input_with_block_size(const std::vector<T>& values, std::uint64_t block_size) {
    // Sized in bytes: four floats take 16.
    auto owner = std::make_unique<qel_test::ops::BytesOwner>(values.size() * sizeof(T));
    std::memcpy(owner->bytes.data(), values.data(), values.size() * sizeof(T));
    // Read before the owner is moved into the node. Moving the unique_ptr leaves the owner and its
    // bytes where they are on the heap, so this address stays valid.
    const std::byte* base = owner->bytes.data();
    params::ArrayParams p;
    p.block_size(block_size);
    const std::uint64_t shape[] = {values.size()};
    // Strides count bytes, not elements, so a packed one-dimensional input steps by the element
    // size.
    const std::size_t strides[] = {sizeof(T)};
    auto node = qel::storage::plain::Plain::create(std::move(owner), base, shape, strides, dtype_of<T>(), p).value();
    return typed<T>(ArrayStorageAny::create(std::move(node)));
}

const float NAN32 = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------------
// What the nodes are

template <class Tag>
void expect_named(std::string_view name) {
    ReadContext ctx = make_ctx();
    auto a = input<float>({1, 2}, {2});
    auto b = input<float>({2, 2}, {2});
    // Taken before `a` is moved into the node. The address identifies the operand itself, which a
    // comparison of shapes or dtypes could not do, since both inputs agree in those.
    const ArrayStorage* first = &a.handle().storage();
    auto node = cmp::compare<Tag, float>(std::move(a), std::move(b)).value();
    const auto info = node.info();
    EXPECT_EQ(info.name, name);
    ASSERT_EQ(info.children.size(), 2u);
    // The caller's first operand is the first child, whichever input the node stores it as.
    EXPECT_EQ(info.children[0]->info().name, "IntoType");
    // Descends from the typed wrapper through the handle it holds to the storage under it, and
    // compares addresses. A greater-than node that reported its inputs in stored order would fail
    // here.
    EXPECT_EQ(info.children[0]->info().children[0]->info().children[0], first) << name;
    EXPECT_FALSE(node.as_compact().has_value());
}

TEST(CmpNodes, NamesAndChildrenFollowTheCallersOrder) {
    expect_named<cmp::EqualTag>("Equal");
    expect_named<cmp::NotEqualTag>("NotEqual");
    expect_named<cmp::LessTag>("Less");
    expect_named<cmp::LessEqualTag>("LessEqual");
    expect_named<cmp::GreaterTag>("Greater");
    expect_named<cmp::GreaterEqualTag>("GreaterEqual");
    expect_named<cmp::MaximumTag>("Maximum");
    expect_named<cmp::MinimumTag>("Minimum");
    expect_named<cmp::ApproxEqTag<float>>("ApproxEq");
}

// Dtypes are compared by address: a node has to refer to the one object that `dtype_of` returns,
// and an equal copy would not pass. The operand types vary because a comparison gives Bool
// whatever it reads, while maximum and minimum keep the type they read.
TEST(CmpNodes, ComparisonsGiveOneStaticBoolDtypeAndExtremaTheirInputsType) {
    auto eq = cmp::compare<cmp::EqualTag, qel::c64>(input<qel::c64>({{1, 2}}, {1}), input<qel::c64>({{1, 2}}, {1}));
    EXPECT_EQ(&eq.value().dtype(), &dtype_of<Bool>());
    auto gt =
        cmp::compare<cmp::GreaterTag, std::uint16_t>(input<std::uint16_t>({1}, {1}), input<std::uint16_t>({1}, {1}));
    EXPECT_EQ(&gt.value().dtype(), &dtype_of<Bool>());
    auto close = cmp::compare<cmp::ApproxEqTag<f16>, f16>(input<f16>({f16{}}, {1}), input<f16>({f16{}}, {1}));
    EXPECT_EQ(&close.value().dtype(), &dtype_of<Bool>());
    auto max = cmp::compare<cmp::MaximumTag, f16>(input<f16>({f16{}}, {1}), input<f16>({f16{}}, {1}));
    EXPECT_EQ(&max.value().dtype(), &dtype_of<f16>());
    auto min = cmp::compare<cmp::MinimumTag, Bool>(input<Bool>({Bool{1}}, {1}), input<Bool>({Bool{0}}, {1}));
    EXPECT_EQ(&min.value().dtype(), &dtype_of<Bool>());
    EXPECT_EQ(dtype_of<Bool>().itemsize(), 1u);
}

// The shape error names the caller's operands in their order: the greater-than nodes store them exchanged.
TEST(CmpNodes, ShapeMismatchNamesTheCallersFirstOperand) {
    // The two extents differ so that the order shows: a node reporting its operands as stored
    // would print [3] before [2].
    const char* message = "Op2 shape mismatch between `a` [2] and `b` [3]";
    auto less = cmp::compare<cmp::LessTag, float>(input<float>({1, 2}, {2}), input<float>({1, 2, 3}, {3}));
    ASSERT_FALSE(less.has_value());
    EXPECT_EQ(less.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(less.error().message(), message);
    auto greater = cmp::compare<cmp::GreaterTag, float>(input<float>({1, 2}, {2}), input<float>({1, 2, 3}, {3}));
    ASSERT_FALSE(greater.has_value());
    EXPECT_EQ(greater.error().message(), message);
    auto ge = cmp::compare<cmp::GreaterEqualTag, float>(input<float>({1, 2}, {2}), input<float>({1, 2, 3}, {3}));
    EXPECT_EQ(ge.error().message(), message);
}

// The two inputs carry different block sizes, so the result tells which one the spec came from.
// The greater-than node stores the operands exchanged, and deriving from its first stored input
// would give 2048 instead of 1024.
TEST(CmpNodes, GreaterTakesItsSpecFromTheCallersFirstOperand) {
    auto greater = cmp::compare<cmp::GreaterTag, float>(input_with_block_size<float>({1, 2, 3, 4}, 1024),
                                                        input_with_block_size<float>({1, 2, 3, 4}, 2048))
                       .value();
    EXPECT_EQ(greater.spec().block_size(), 1024u);
    EXPECT_EQ(greater.spec().tag(), params::SPEC_TAG_DERIVED);
    auto less = cmp::compare<cmp::LessTag, float>(input_with_block_size<float>({1, 2, 3, 4}, 1024),
                                                  input_with_block_size<float>({1, 2, 3, 4}, 2048))
                    .value();
    EXPECT_EQ(less.spec().block_size(), 1024u);
    // The same hints as the less-than node over the same operands in the same order.
    EXPECT_EQ(greater.op2().hints().elementwise_cost, less.op2().hints().elementwise_cost);
    EXPECT_EQ(greater.op2().hints().layout_order, less.op2().hints().layout_order);
}

// ---------------------------------------------------------------------------------------------------
// Reads

TEST(CmpNodes, GreaterIsLessWithTheOperandsExchanged) {
    ReadContext ctx = make_ctx();
    // Read the two lists as columns. A NaN stands on the left at index 1 and on the right at index
    // 7, zeros of opposite sign meet at 2 and 3, equal infinities at 5, and an infinity meets a
    // finite value at 6.
    const std::vector<float> x = {1, NAN32, -0.0f, 0.0f, 3, -INFINITY, INFINITY, 2};
    const std::vector<float> y = {2, 1, 0.0f, -0.0f, 3, -INFINITY, 5, NAN32};
    // The tag is passed as a value only so that its type can be deduced. A fresh node is built for
    // each call.
    auto read = [&]<class Tag>(Tag, const std::vector<float>& a, const std::vector<float>& b) {
        auto node = cmp::compare<Tag, float>(input<float>(a, {8}), input<float>(b, {8})).value();
        return bytes_of(read_all<Bool>(node, ctx));
    };
    using V = std::vector<std::uint8_t>;
    EXPECT_EQ(read(cmp::LessTag{}, x, y), (V{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read(cmp::GreaterTag{}, y, x), read(cmp::LessTag{}, x, y));
    EXPECT_EQ(read(cmp::GreaterTag{}, x, y), (V{0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(read(cmp::GreaterEqualTag{}, y, x), read(cmp::LessEqualTag{}, x, y));
    EXPECT_EQ(read(cmp::LessEqualTag{}, x, y), (V{1, 0, 1, 1, 1, 1, 0, 0}));
    // Greater-or-equal is not the negation of less: at indices 1 and 7, where one side is NaN,
    // both give 0. Not-equal is the one comparison here that gives 1 there.
    EXPECT_EQ(read(cmp::GreaterEqualTag{}, x, y), (V{0, 0, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(read(cmp::EqualTag{}, x, y), (V{0, 0, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(read(cmp::NotEqualTag{}, x, y), (V{1, 1, 0, 0, 0, 0, 1, 1}));
    // Whatever the reads borrowed from the pool must be back by now.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// Strided inputs (every third element of a buffer), a 2-d region and a caller's column-major destination.
TEST(CmpNodes, RegionReadsOverStridedInputs) {
    ReadContext ctx = make_ctx();
    std::vector<std::int16_t> a(4 * 5), b(4 * 5);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Gives values from -5 to 5 here and from -3 to 3 in `b`, so the larger value comes now
        // from one input, now from the other, and 99 can never be a result.
        a[i] = static_cast<std::int16_t>(i * 37 % 11) - 5;
        b[i] = static_cast<std::int16_t>(i * 13 % 7) - 3;
    }
    // Only `a` is spread out, so the two inputs are walked with different strides.
    auto node = cmp::compare<cmp::MaximumTag, std::int16_t>(input(a, {4, 5}, 3), input(b, {4, 5})).value();
    // Ranges are half-open: rows 1 to 3 and columns 2 to 4, nine elements in total.
    const std::vector<Range> region = {{1, 4}, {2, 5}};
    std::vector<std::int16_t> mem(3 * 4, 99);
    // Strides are in bytes: 2 to the next row and 8 to the next column. A column thus has room for
    // four elements, of which the region fills three.
    StridedBuf dest = StridedBuf::writable(mem.data(), mem.size() * 2, Strides{2, 8});
    ASSERT_TRUE(node.read_data(region, ctx, &dest).has_value());
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Maps a region position back to the packed source index. For r = 2 and c = 1 that is
            // 3 * 5 + 3 = 18, and the result lies at mem[6], which is byte 2 * 2 + 1 * 8 = 12.
            const std::size_t i = (r + 1) * 5 + c + 2;
            EXPECT_EQ(mem[c * 4 + r], std::max(a[i], b[i])) << r << "," << c;
        }
        // The fourth slot of each column lies between the strided elements and must keep its fill
        // value.
        EXPECT_EQ(mem[r * 4 + 3], 99);
    }
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(CmpNodes, ReadErrorsComeBeforeAnyInputIsRead) {
    ReadContext ctx = make_ctx();
    auto node = cmp::compare<cmp::GreaterTag, double>(input<double>({1, 2}, {2}), input<double>({2, 1}, {2})).value();
    expect_request_checks(node, ctx, CheckOrder::DestinationRanksRanges);
    // Refused requests must leave nothing on loan either.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// An extent of 0 makes the whole array empty even though the other extent is 3, while an empty
// shape means exactly one element. The operands ~0 and 0 also show that the minimum is unsigned:
// taken as signed, ~0 would be -1 and would win.
TEST(CmpNodes, EmptyAndZeroDimensionalReads) {
    ReadContext ctx = make_ctx();
    auto empty =
        cmp::compare<cmp::EqualTag, qel::c32>(input<qel::c32>({}, {0, 3}), input<qel::c32>({}, {0, 3})).value();
    EXPECT_TRUE(read_all<Bool>(empty, ctx).empty());
    auto scalar =
        cmp::compare<cmp::MinimumTag, std::uint64_t>(input<std::uint64_t>({~0ull}, {}), input<std::uint64_t>({0}, {}))
            .value();
    EXPECT_EQ(read_all<std::uint64_t>(scalar, ctx), std::vector<std::uint64_t>{0});
}

TEST(CmpNodes, ApproximateEqualityUsesTheNodesTolerances) {
    ReadContext ctx = make_ctx();
    // With a relative tolerance of zero only the absolute one counts, and it differs for the real
    // and imaginary parts.
    const cmp::ApproxEqKernel<qel::c32> k{0.0f, {0.02f, 0.2f}};
    auto node = cmp::compare<cmp::ApproxEqTag<qel::c32>, qel::c32>(
                    input<qel::c32>({{1, 2}, {1, 2}, {NAN32, 0}}, {3}),
                    input<qel::c32>({{1.01f, 2.1f}, {1.03f, 2.1f}, {NAN32, 0}}, {3}), k)
                    .value();
    EXPECT_EQ(node.op2().kernel().rtol, 0.0f);
    EXPECT_EQ(node.op2().kernel().atol.im, 0.2f);
    // The first pair differs by about 0.01 and 0.1, both within 0.02 and 0.2. The second differs
    // by about 0.03 in the real part, which is too much although its imaginary part fits. NaN is
    // not close even to NaN.
    EXPECT_EQ(bytes_of(read_all<Bool>(node, ctx)), (std::vector<std::uint8_t>{1, 0, 0}));
}

// ---------------------------------------------------------------------------------------------------
// The clamp node

TEST(CmpNodes, ClampNodeTreeCostAndReads) {
    ReadContext ctx = make_ctx();
    auto in = input<std::int32_t>({-3, 0, 5, 10}, {4});
    // Kept because `in` is moved into the first node; the lower and upper nodes further down are
    // built over this same handle.
    const ArrayStorageAny handle = in.handle();
    const float input_cost = handle.spec().dynamic().elementwise_cost;
    const cmp::ClampMap<cmp::ClampBothFn<std::int32_t>> node(std::move(in), {0, 7});
    // "Map" over the one-input node over the typed input over the handle.
    const auto info = node.info();
    EXPECT_EQ(info.name, "Map");
    ASSERT_EQ(info.children.size(), 1u);
    EXPECT_EQ(info.children[0], &node.op1());
    EXPECT_EQ(info.children[0]->info().name, "Op1");
    EXPECT_EQ(info.children[0]->info().children[0]->info().name, "IntoType");
    EXPECT_EQ(info.children[0]->info().children[0]->info().children[0]->info().name, "Any");
    // The clamp adds 1 to the input's cost once, although two nodes, Map and Op1, stand above the
    // input.
    EXPECT_EQ(node.spec().dynamic().elementwise_cost, input_cost + 1.0f);
    EXPECT_EQ(&node.dtype(), &dtype_of<std::int32_t>());
    EXPECT_EQ(node.op1().kernel().lo, 0);
    EXPECT_EQ(node.op1().kernel().hi, 7);
    EXPECT_EQ(read_all<std::int32_t>(node, ctx), (std::vector<std::int32_t>{0, 0, 5, 7}));

    const cmp::ClampMap<cmp::ClampLowerFn<std::int32_t>> lower(typed<std::int32_t>(handle), {2});
    EXPECT_EQ(read_all<std::int32_t>(lower, ctx), (std::vector<std::int32_t>{2, 2, 5, 10}));
    const cmp::ClampMap<cmp::ClampUpperFn<std::int32_t>> upper(typed<std::int32_t>(handle), {4});
    EXPECT_EQ(read_all<std::int32_t>(upper, ctx), (std::vector<std::int32_t>{-3, 0, 4, 4}));

    std::vector<std::int32_t> mem(4);
    // The buffer is large enough, but it describes two dimensions for a one-dimensional array, so
    // the read has to fail on the stride count.
    StridedBuf two = StridedBuf::writable(mem.data(), 16, Strides{4, 4});
    auto r = upper.read_data(whole(Extents{4}), ctx, &two);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "out buffer has 2 strides but array has 1 dimensions");
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(CmpNodes, ClampNodeKeepsNaNElementsAndLimits) {
    ReadContext ctx = make_ctx();
    // A signaling NaN: the exponent bits are all set and the top mantissa bit is clear. Arithmetic
    // on it would normally set that bit, so an unchanged pattern shows that the element was passed
    // through as it was.
    const float snan = std::bit_cast<float>(0x7f800001u);
    auto in = input<float>({-0.5f, 0.3f, 1.2f, snan, -0.0f}, {5});
    const cmp::ClampMap<cmp::ClampBothFn<float>> node(std::move(in), {0.0f, 1.0f});
    const std::vector<float> got = read_all<float>(node, ctx);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_EQ(got[1], 0.3f);
    EXPECT_EQ(got[2], 1.0f);
    // Compared as bits because a NaN is unequal to itself, so a float comparison would fail even
    // on the right result.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[3]), 0x7f800001u);
    // Negative zero is not below the limit 0.0, so it stays and keeps its sign. A float comparison
    // would also accept positive zero here.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[4]), 0x80000000u);
}

}  // namespace
