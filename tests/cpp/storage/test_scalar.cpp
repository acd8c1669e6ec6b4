// The scalar leaf node: zero-stride views, fills and copies into destinations, request checks, construction.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qel/src/storage/any.hpp"
#include "qel/src/storage/scalar.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/strided.hpp"

namespace {

using namespace qel_test;
using qel_test::node_conformance::expect_request_checks;

using qel::storage::scalar::Scalar;
using qel::util::buf_pool::BufferPool;
using qel_test::panic_message;

// A value whose bytes all differ, so a misplaced or partial copy shows.
template <class T>
T distinct_value() {
    std::uint8_t bytes[sizeof(T)];
    // The step 0x13 is odd, so the values modulo 256 do not repeat within an element, even a
    // 16-byte one: 0xa1, 0xb4, 0xc7, and at i = 5 the sum 0x100 wraps to 0.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = std::uint8_t(0xa1 + 0x13 * i);
    // The pattern's first byte, 0xa1, would be neither false nor true, so a Bool gets 1.
    if constexpr (std::is_same_v<T, qel::Bool>) bytes[0] = 1;
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void; gtest
// reports the exception as a failure of the running test. Without a value argument the node holds
// the byte pattern from distinct_value.
template <class T>
Scalar<T> make_scalar(std::vector<std::uint64_t> shape, T value = distinct_value<T>()) {
    auto node = Scalar<T>::create(value, shape, params::ArrayParams());
    if (!node) throw std::runtime_error(node.error().message());
    return std::move(*node);
}

// An empty fixture, there only to carry the element type; each TYPED_TEST below runs once for each
// entry of ElementTypes.
template <class T>
class ScalarNode : public testing::Test {};

using ElementTypes =
    testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                   std::uint64_t, qel::f16, float, double, qel::c32, qel::c64, qel::Bool>;
TYPED_TEST_SUITE(ScalarNode, ElementTypes);

// With a null destination nothing is copied: the result borrows the value inside the node, so the
// node has to outlive it, as it does within each pass of the loop.
TYPED_TEST(ScalarNode, ReadWithoutDestinationIsAZeroStrideViewOfTheValue) {
    using T = TypeParam;
    ReadContext ctx = make_ctx();
    // No dimensions, one, an empty one in the middle, and eight, the largest number that create
    // accepts.
    const std::vector<std::vector<std::uint64_t>> shapes = {{}, {5}, {3, 0, 4}, {2, 3, 4, 5, 6, 7, 8, 9}};
    for (const auto& shape : shapes) {
        const Scalar<T> node = make_scalar<T>(shape);
        std::vector<Range> ranges;
        // Takes the upper half of each dimension, so most starts are not zero: 5 gives 2 to 5, and
        // 0 gives the empty range 0 to 0. The view must point at the value whatever the start.
        for (std::uint64_t e : shape) ranges.push_back({e / 2, e});
        auto res = node.read_data(ranges, ctx, nullptr);
        ASSERT_TRUE(res.has_value());
        EXPECT_TRUE(res->is_read_only());
        EXPECT_EQ(res->data().data(), reinterpret_cast<const std::uint8_t*>(&node.value()));
        // One element's bytes serve the whole region, since a zero stride maps every index to
        // offset 0.
        EXPECT_EQ(res->data().size(), sizeof(T));
        EXPECT_EQ(res->strides(), Strides(std::vector<std::ptrdiff_t>(shape.size(), 0)));
    }
    // A pooled buffer would have come back to this list when its result went out of scope, so an
    // empty list shows that no read borrowed one.
    EXPECT_TRUE(ctx.pool().shared_list().empty());
}

TYPED_TEST(ScalarNode, MetadataAndSpec) {
    using T = TypeParam;
    const Scalar<T> node = make_scalar<T>({4, 6});
    EXPECT_EQ(node.dtype(), qel::element_type::dtype_of<T>());
    EXPECT_EQ(node.spec().tag(), params::SPEC_TAG_LEAF);
    EXPECT_EQ(node.info().name, "Scalar");
    EXPECT_TRUE(node.info().children.empty());
    EXPECT_FALSE(node.as_compact().has_value());
    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), (std::vector<std::uint64_t>{4, 6}));
}

// Every destination layout gets the value at every element and nothing between: the contiguous aligned
// ones through the fill, the others through the strided copy.
TYPED_TEST(ScalarNode, FillsEveryDestinationLayout) {
    using T = TypeParam;
    constexpr std::ptrdiff_t S = sizeof(T);
    const Scalar<T> node = make_scalar<T>({3, 4, 5});
    ReadContext ctx = make_ctx();
    struct Row {
        const char* what;
        std::vector<Range> ranges;
        std::vector<std::ptrdiff_t> strides;  // in bytes
        std::size_t misalign;
    };
    // Strides are in bytes, for a node of shape 3, 4, 5. In the length-1 row the stride 7 * S is
    // never stepped over, so the elements still lie back to back. The gapped row leaves 2 elements
    // untouched after each run of 5. The reversed row puts its last plane first in memory, 16
    // elements below the starting one.
    const std::vector<Row> rows = {
        {"contiguous", {{0, 3}, {0, 4}, {0, 5}}, {20 * S, 5 * S, S}, 0},
        {"contiguous sub-region", {{1, 3}, {1, 2}, {2, 5}}, {3 * S, 3 * S, S}, 0},
        {"contiguous, misaligned", {{0, 2}, {0, 4}, {0, 3}}, {12 * S, 3 * S, S}, 1},
        {"length-1 dimension with another stride", {{0, 2}, {1, 2}, {0, 5}}, {5 * S, 7 * S, S}, 0},
        {"column-major", {{0, 3}, {0, 4}, {0, 5}}, {S, 3 * S, 12 * S}, 0},
        {"gapped", {{0, 3}, {0, 2}, {0, 5}}, {14 * S, 7 * S, S}, 0},
        {"reversed", {{0, 3}, {0, 4}, {0, 2}}, {-8 * S, 2 * S, S}, 0},
        {"empty, contiguous", {{0, 3}, {4, 4}, {0, 5}}, {0, 5 * S, S}, 0},
        {"empty, strided", {{2, 2}, {0, 4}, {0, 5}}, {S, 3 * S, 12 * S}, 0},
    };
    // A fixed seed gives the same background bytes on every run, so a failure can be repeated.
    std::mt19937_64 rng(5);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::size_t> extents;
        for (const Range& range : r.ranges) extents.push_back(range.len());
        const auto [lo, bytes] = qel_test::byte_reach(extents, r.strides, sizeof(T));
        // Room around the region shows stray writes; alignas keeps the misaligned offset exact.
        alignas(16) std::uint8_t memory[4096];
        // The position of the region's first element, which is not its lowest byte when a stride
        // is negative. With 4-byte elements the reversed row reaches down 64 bytes, so lo is -64
        // and at is 16 + 64 = 80. The cast of a negative lo wraps, and the unsigned subtraction
        // wraps it back.
        const std::size_t at = 16 + r.misalign - std::size_t(lo);
        // Keeps at least 16 spare bytes past the region, matching the 16 below it.
        ASSERT_LE(at + bytes + 16, sizeof(memory));
        const auto before = qel_test::random_bytes(sizeof(memory), rng);
        std::memcpy(memory, before.data(), sizeof(memory));
        // Starts from the same random bytes as the destination, so the final comparison also
        // covers the gaps and the margins, not only the elements.
        auto expected = before;
        // Zero source strides make the plain copy repeat the node's single value at each element,
        // which gives an expected image that does not depend on the node's own fill.
        const std::vector<std::ptrdiff_t> zeros(extents.size(), 0);
        qel_test::naive_copy(reinterpret_cast<const std::uint8_t*>(&node.value()), zeros, expected.data() + at,
                             r.strides, extents, sizeof(T));

        StridedBuf out = StridedBuf::writable(memory + at, bytes, Strides(std::span(r.strides)));
        auto res = node.read_data(r.ranges, ctx, &out);
        ASSERT_TRUE(res.has_value());
        EXPECT_FALSE(res->is_read_only());
        // The result must refer to the caller's memory, not to a buffer of its own.
        EXPECT_EQ(res->data().data(), memory + at);
        EXPECT_EQ(res->data().size(), bytes);
        EXPECT_EQ(res->strides(), out.strides());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory));
    }
}

// An empty list of ranges selects the single element of a node without dimensions. One zero byte
// on each side shows a write that is too long or starts too early.
TYPED_TEST(ScalarNode, ZeroDimensionalNodeFillsOneElement) {
    using T = TypeParam;
    const Scalar<T> node = make_scalar<T>({});
    ReadContext ctx = make_ctx();
    std::uint8_t memory[sizeof(T) + 2] = {};
    StridedBuf out = StridedBuf::writable(memory + 1, sizeof(T), Strides{});
    auto res = node.read_data({}, ctx, &out);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(std::memcmp(memory + 1, &node.value(), sizeof(T)), 0);
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[sizeof(T) + 1], 0);
}

TEST(ScalarRead, PooledDestinationIsFilledFromItsOffset) {
    const Scalar<std::uint16_t> node = make_scalar<std::uint16_t>({2, 3}, 0x1234);
    ReadContext ctx = make_ctx();
    BufferPool& pool = ctx.pool();
    // The buffer holds 32 bytes and the region starts at offset 4. Two rows of three 2-byte
    // elements take 12 bytes, so bytes 4 to 15 are filled and the rest stay zero.
    auto lent = pool.get(32, qel::Alignment::of(2));
    std::fill(lent.data(), lent.data() + 32, std::uint8_t(0));
    // Taken before lent is moved into the destination, after which lent can no longer be asked for
    // its address.
    const std::uint8_t* base = lent.data();
    StridedBuf out = StridedBuf::owned(4, std::move(lent), Strides{6, 2});
    auto res = node.read_data(std::vector<Range>{{0, 2}, {0, 3}}, ctx, &out);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->data().data(), base + 4);
    // The result spans everything from the offset to the end of the buffer, 32 - 4 = 28 bytes, not
    // just the 12 that were filled.
    EXPECT_EQ(res->data().size(), 28u);
    for (std::size_t i = 0; i < 32; ++i) {
        const bool inside = i >= 4 && i < 16;
        // 0x1234 is stored low byte first on a little-endian machine, so even positions hold 0x34
        // and odd ones 0x12.
        EXPECT_EQ(base[i], inside ? (i % 2 == 0 ? 0x34 : 0x12) : 0) << i;
    }
}

TEST(ScalarRead, BoolFillsTheValueByteAndComplexFillsWholeElements) {
    ReadContext ctx = make_ctx();
    const Scalar<qel::Bool> yes = make_scalar<qel::Bool>({7}, qel::Bool::from(true));
    std::uint8_t bytes[7] = {};
    StridedBuf out = StridedBuf::writable(bytes, 7, Strides{1});
    ASSERT_TRUE(yes.read_data(std::vector<Range>{{0, 7}}, ctx, &out).has_value());
    for (std::uint8_t b : bytes) EXPECT_EQ(b, 1);

    const qel::c64 z{1.5, -2.25};
    const Scalar<qel::c64> cz = make_scalar<qel::c64>({3}, z);
    alignas(8) qel::c64 values[3] = {};
    StridedBuf zout = StridedBuf::writable(values, sizeof(values), Strides{16});
    ASSERT_TRUE(cz.read_data(std::vector<Range>{{0, 3}}, ctx, &zout).has_value());
    for (const qel::c64& v : values) {
        // 1.5 and -2.25 are exact in binary, so plain equality is enough; unequal parts would show
        // a swap of the two.
        EXPECT_EQ(v.re, 1.5);
        EXPECT_EQ(v.im, -2.25);
    }
}

TEST(ScalarRead, ShortContiguousDestinationIsFatal) {
    const Scalar<std::uint32_t> node = make_scalar<std::uint32_t>({3, 4});
    ReadContext ctx = make_ctx();
    alignas(4) std::uint8_t memory[48] = {};
    // The region needs 3 * 4 * 4 = 48 bytes but the destination declares 40. The array behind it
    // does have 48, so a missed check would fail the test without writing outside the array. The
    // read panics here instead of returning an error.
    StridedBuf out = StridedBuf::writable(memory, 40, Strides{16, 4});
    EXPECT_EQ(panic_message([&] { (void)node.read_data(std::vector<Range>{{0, 3}, {0, 4}}, ctx, &out); }),
              "range end index 48 out of range for slice of length 40");
}

// The number of ranges is checked first, then each range, then the destination.
TEST(ScalarRead, RequestChecksInOrder) {
    const Scalar<float> node = make_scalar<float>({2, 3, 4});
    ReadContext ctx = make_ctx();
    expect_request_checks(node, ctx);
}

TEST(ScalarRead, CreateChecksDimensionsAndDefaultsTheParameters) {
    // Nine dimensions of extent 1 hold a single element, so only the number of dimensions can be
    // refused.
    const std::vector<std::uint64_t> nine(9, 1);
    auto too_many = Scalar<double>::create(1.0, nine, params::ArrayParams());
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().kind(), ErrorKind::TooManyDimensions);
    EXPECT_EQ(too_many.error().message(), "Too many dimensions: 9 (max=8)");

    const std::vector<std::uint64_t> shape = {100, 200};
    const qel::Dtype& f64 = qel::element_type::dtype_of<double>();
    const bool none_fixed[2] = {false, false};
    const std::uint32_t ones[2] = {1, 1}, given[2] = {4, 1};
    // One case: the parameters handed to create, and a spelled-out set whose spec the node's must
    // equal.
    struct Row {
        const char* what;
        params::ArrayParams given;
        params::ArrayParams equivalent;
    };
    std::vector<Row> rows(3);
    rows[0].what = "nothing given: no dimension fixed, block extents 1 scaled to the block size, hints of 1s";
    rows[0].equivalent.block_shape_fixed_dims(none_fixed).block_shape(ones);
    rows[1].what = "a block shape alone: kept, no dimension fixed";
    rows[1].given.block_shape(given);
    rows[1].equivalent.block_shape_fixed_dims(none_fixed).block_shape(given);
    rows[2].what = "a bitmap: used as given";
    const bool first_fixed[2] = {true, false};
    rows[2].given.block_shape_fixed_dims(first_fixed).block_shape(given);
    rows[2].equivalent = rows[2].given;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto node = Scalar<double>::create(2.0, shape, r.given);
        ASSERT_TRUE(node.has_value());
        auto want = r.equivalent.into_spec(shape, f64, params::SPEC_TAG_LEAF);
        ASSERT_TRUE(want.has_value());
        // A value with no blocks of its own keeps hints of 1s, so that it leaves an operation's blocks to the arrays.
        if (!r.given.block_shape()) {
            // Runs for the first row only, as the other two give a block shape. It undoes the
            // scaling that into_spec applied to the extents of 1.
            for (std::uint32_t& extent : want->dynamic_mut().block_shape) extent = 1;
        }
        const params::ArraySpec got = node->spec();
        // Compares what the two specs hold, not their addresses, since each was built separately.
        EXPECT_EQ(*got.shared(), *want->shared());
        EXPECT_EQ(got.dynamic(), want->dynamic());
        EXPECT_EQ(got.tag(), params::SPEC_TAG_LEAF);
    }
}

TEST(ScalarRead, ReadThroughTheHandleViewsTheWrappedValue) {
    ArrayStorageAny h = ArrayStorageAny::create(make_scalar<std::int32_t>({4, 4}, -7));
    ReadContext ctx = make_ctx();
    auto res = h.read_data(std::vector<Range>{{1, 3}, {0, 4}}, ctx, nullptr);
    ASSERT_TRUE(res.has_value());
    // The cast is unchecked and holds because the handle was made from this very type. The node
    // was moved into the handle, so the address to compare with must come from there.
    const auto& node = static_cast<const Scalar<std::int32_t>&>(h.storage());
    EXPECT_EQ(res->data().data(), reinterpret_cast<const std::uint8_t*>(&node.value()));
    EXPECT_EQ(res->strides(), (Strides{0, 0}));
}

}  // namespace
