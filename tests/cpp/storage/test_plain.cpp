// The plain leaf node over memory it does not own: layout order from strides, in-place views, copies into
// destinations, request checks and the release of its owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/plain.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/strided.hpp"

namespace {

using namespace qel_test;
using qel_test::node_conformance::expect_request_checks;

using qel::storage::plain::Plain;
using qel::storage::plain::PlainOwner;
using U64s = std::vector<std::uint64_t>;
using Words = std::vector<std::size_t>;

// Stands in for the NumPy array: counts its own release.
class CountingOwner final : public PlainOwner {
public:
    explicit CountingOwner(int* released) : released_(released) {}
    // The counter goes up rather than being set to 1, so a second release would show as 2. The int
    // it points to must outlive the owner.
    ~CountingOwner() override { ++*released_; }

private:
    // Points at a local of the test and is not owned here. Declare that int before the node or
    // handle that may destroy this owner.
    int* released_;
};

std::unique_ptr<PlainOwner> owner(int* released) { return std::make_unique<CountingOwner>(released); }

// For tests whose memory outlives the node anyway.
class NoOwner final : public PlainOwner {};

// Builds a dtype without fields for sizes the scalar kinds do not give, such as 3 or 12 bytes, and
// for a size of 0.
Dtype element(std::uint16_t itemsize, std::uint16_t alignment) {
    return Dtype::from_static_fields({}, qel::dtype::StructLayout::Aligned, {}, itemsize,
                                     qel::Alignment::of(alignment));
}

// Strides are in bytes, one per dimension. The node gets a NoOwner, which releases nothing, so the
// caller's memory must stay alive for as long as the node is read.
Plain make_plain(const void* data, U64s shape, Words strides, Dtype dtype = Dtype::scalar(ScalarKind::F32),
                 params::ArrayParams p = {}) {
    auto node = Plain::create(std::make_unique<NoOwner>(), data, shape, strides, std::move(dtype), p);
    // The function returns a value, so gtest's ASSERT macros cannot be used in it. Throwing ends
    // the calling test at once with the creation error's message, instead of letting it
    // dereference a failed result.
    if (!node) throw std::runtime_error(node.error().message());
    return std::move(*node);
}

// Copies into a plain vector so that EXPECT_EQ can compare it with a literal list and print both
// on failure.
std::vector<std::uint8_t> order_of(const params::DimOrder& o) { return {o.begin(), o.end()}; }

TEST(PlainNode, LayoutOrderFollowsTheStrides) {
    struct Row {
        const char* what;
        U64s shape;
        Words strides;
        std::vector<std::uint8_t> order;
    };
    // An order lists dimensions from outermost to innermost, so larger strides come first: {16,
    // 32, 4} gives {1, 0, 2}. Stride 0 goes outermost, not innermost, so {4, 0} gives {1, 0}. In
    // the unsigned row, 2^63 would be negative as a signed number and would sort after 4, giving
    // {0, 1} instead.
    const Row rows[] = {
        {"row-major", {4, 3}, {12, 4}, {0, 1}},
        {"the same memory in Fortran order", {4, 3}, {4, 16}, {1, 0}},
        {"Fortran order, 3 dimensions", {2, 3, 4}, {4, 8, 24}, {2, 1, 0}},
        {"first two axes swapped", {2, 3, 4}, {16, 32, 4}, {1, 0, 2}},
        {"broadcast dimension first", {5, 3}, {0, 4}, {0, 1}},
        {"broadcast inner dimension moves out", {3, 5}, {4, 0}, {1, 0}},
        {"broadcast dimensions in index order", {2, 5, 3}, {4, 0, 0}, {1, 2, 0}},
        {"extent 1 keeps its index place", {4, 1, 3}, {12, 12, 4}, {0, 1, 2}},
        {"extent 1 placed by index whatever its stride", {3, 1, 4}, {4, 12, 12}, {1, 2, 0}},
        {"equal strides keep index order", {3, 4}, {4, 4}, {0, 1}},
        {"extent 0 placed like extent 1", {3, 0, 2}, {8, 8, 4}, {0, 1, 2}},
        {"strides compared as unsigned words", {2, 3}, {4, std::size_t(1) << 63}, {1, 0}},
        {"no dimensions", {}, {}, {}},
    };
    // One byte is enough although the shapes describe more, because the loop only creates nodes
    // and looks at their specs. Don't add a read here.
    const std::uint8_t memory[1] = {};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(order_of(qel::storage::plain::layout_order_from_strides(r.shape, r.strides)), r.order);
        const Plain node = make_plain(memory, r.shape, r.strides);
        const params::ArraySpecDynamic& hints = node.spec().dynamic();
        // The free function was checked directly above; this checks that creation carries the same
        // order into the node's spec.
        EXPECT_EQ(order_of(hints.layout_order), r.order);
        // Every weight of a fresh spec is 0, so the scale order is the layout order.
        EXPECT_EQ(order_of(hints.scale_order), r.order);
    }
}

TEST(PlainNode, MetadataAndSpec) {
    const float memory[12] = {};
    // Fortran order in 48 bytes: the last element starts at 3 * 4 + 2 * 16 = 44, which leaves
    // exactly its 4 bytes.
    const Plain node = make_plain(memory, {4, 3}, {4, 16});
    EXPECT_EQ(node.dtype(), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), (U64s{4, 3}));
    EXPECT_EQ(node.spec().tag(), params::SPEC_TAG_LEAF);
    EXPECT_EQ(node.info().name, "Plain");
    EXPECT_TRUE(node.info().children.empty());
    EXPECT_FALSE(node.as_compact().has_value());
}

// Defaulting as for every leaf, then the layout order replaced; cost, weights and block layout stay as
// `into_spec` made them.
TEST(PlainNode, SpecFromDefaultedParameters) {
    const float memory[1] = {};
    const U64s shape = {100, 200};
    // For 4-byte elements the second stride is 100 * 4 = 400, so the layout order is {1, 0}. It
    // differs from index order, which makes the replaced order visible in the checks below.
    const Words fortran = {4, 400};
    const bool none_fixed[2] = {false, false}, first_fixed[2] = {true, false};
    const std::uint32_t ones[2] = {1, 1}, given[2] = {4, 1};
    struct Row {
        const char* what;
        params::ArrayParams given;
        // The same parameters with the defaults written out. The expected spec is built from
        // these, so a row passes only if creation fills in exactly these defaults.
        params::ArrayParams equivalent;
    };
    std::vector<Row> rows(3);
    rows[0].what = "nothing given: no dimension fixed, block extents 1";
    rows[0].equivalent.block_shape_fixed_dims(none_fixed).block_shape(ones);
    rows[1].what = "a block shape alone: kept, no dimension fixed";
    rows[1].given.block_shape(given);
    rows[1].equivalent.block_shape_fixed_dims(none_fixed).block_shape(given);
    rows[2].what = "a bitmap: used as given";
    rows[2].given.block_shape_fixed_dims(first_fixed).block_shape(given);
    rows[2].equivalent = rows[2].given;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Plain node = make_plain(memory, shape, fortran, Dtype::scalar(ScalarKind::F32), r.given);
        // Only the parts that creation leaves alone are compared with this spec; the two orders
        // are checked against literals because they come from the strides.
        auto want = r.equivalent.into_spec(shape, Dtype::scalar(ScalarKind::F32), params::SPEC_TAG_LEAF);
        ASSERT_TRUE(want.has_value());
        const params::ArraySpecDynamic& got = node.spec().dynamic();
        // Both sides are dereferenced so that the contents are compared, not the addresses of two
        // separately built specs.
        EXPECT_EQ(*node.spec().shared(), *want->shared());
        EXPECT_EQ(got.block_shape, want->dynamic().block_shape);
        EXPECT_EQ(got.fixed_dims, want->dynamic().fixed_dims);
        EXPECT_EQ(got.weights, want->dynamic().weights);
        EXPECT_EQ(got.elementwise_cost, 1.0f);
        EXPECT_EQ(order_of(got.layout_order), (std::vector<std::uint8_t>{1, 0}));
        EXPECT_EQ(order_of(got.scale_order), (std::vector<std::uint8_t>{1, 0}));
    }
}

TEST(PlainNode, FailedCreationReleasesTheOwner) {
    struct Row {
        U64s shape;
        Words strides;
        Dtype dtype;
        ErrorKind kind;
        std::string message;
    };
    // The second row breaks two rules, 9 dimensions and only 2 strides, and expects the dimension
    // error, so that check must come before the length check. Strides are tried both too long and
    // too short.
    const Row rows[] = {
        {U64s(9, 1), Words(9, 4), Dtype::scalar(ScalarKind::F32), ErrorKind::TooManyDimensions,
         "Too many dimensions: 9 (max=8)"},
        {U64s(9, 1), Words(2, 4), Dtype::scalar(ScalarKind::F32), ErrorKind::TooManyDimensions,
         "Too many dimensions: 9 (max=8)"},
        {{2, 3},
         {12, 4, 4},
         Dtype::scalar(ScalarKind::F32),
         ErrorKind::InvalidArgument,
         "Strides length 3 does not match number of dimensions 2"},
        {{2, 3},
         {12},
         Dtype::scalar(ScalarKind::F32),
         ErrorKind::InvalidArgument,
         "Strides length 1 does not match number of dimensions 2"},
        {{2, 3},
         {0, 0},
         element(0, 1),
         ErrorKind::UnsupportedDtype,
         "arrays of a zero-sized dtype are not supported: "},
    };
    const std::uint8_t memory[1] = {};
    for (const Row& r : rows) {
        // Declared per row, so each failed creation is counted from 0.
        int released = 0;
        auto res = Plain::create(owner(&released), memory, r.shape, r.strides, r.dtype, {});
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), r.kind);
        // Only the start is compared, because the last row's expected text stops after the colon.
        EXPECT_TRUE(res.error().message().starts_with(r.message)) << res.error().message();
        // Checked while the failed result is still alive: the owner must already be gone and must
        // not be kept inside the error. Exactly 1 also rules out a double release.
        EXPECT_EQ(released, 1);
    }
}

TEST(PlainNode, OwnerLivesAsLongAsTheNode) {
    const float memory[6] = {};
    int released = 0;
    auto node = Plain::create(owner(&released), memory, U64s{2, 3}, Words{12, 4}, Dtype::scalar(ScalarKind::F32), {});
    ASSERT_TRUE(node.has_value());
    // Kept only to compare addresses. Moving the node into a handle must carry the same owner
    // along rather than make a new one.
    const PlainOwner* held = node->owner();
    ArrayStorageAny first = ArrayStorageAny::create(std::move(*node));
    EXPECT_EQ(static_cast<const Plain&>(first.storage()).owner(), held);
    {
        // The copy shares the storage and the move takes over the reference of `first`, so neither
        // may release the owner. Both handles end with this block.
        ArrayStorageAny second = first;
        ArrayStorageAny moved = std::move(first);
        EXPECT_EQ(released, 0);
    }
    // `first` is still in scope here but was moved from, so it must no longer keep the node alive.
    EXPECT_EQ(released, 1);
}

// Without a destination a read is a view of the array's own memory at its own strides.
TEST(PlainNode, ReadsWithoutDestinationViewTheMemory) {
    alignas(16) std::uint8_t memory[256] = {};
    struct Row {
        const char* what;
        U64s shape;
        Words strides;
        std::uint16_t itemsize;
        std::vector<Range> ranges;
        // Expected start of the view, in bytes from the array's start, and its length in bytes
        // from there to the end of the region's last element.
        std::size_t offset, len;
    };
    // In the first row the region starts at 1 * 12 + 1 * 4 = 16 and spans 1 * 12 + 1 * 4 + 4 = 20
    // bytes, including the gap between its rows. Stride 0 adds nothing, so three broadcast steps
    // still span 4 bytes. An empty region gives offset 0 and length 0, even where a range starts
    // at 2.
    const Row rows[] = {
        {"row-major sub-region", {4, 3}, {12, 4}, 4, {{1, 3}, {1, 3}}, 16, 20},
        {"ending at the extents", {4, 3}, {12, 4}, 4, {{3, 4}, {0, 3}}, 36, 12},
        {"Fortran order", {4, 3}, {4, 16}, 4, {{1, 4}, {0, 2}}, 4, 28},
        {"broadcast dimension", {5, 3}, {0, 4}, 4, {{1, 4}, {2, 3}}, 8, 4},
        {"zero-length range", {4, 3}, {12, 4}, 4, {{2, 2}, {1, 3}}, 0, 0},
        {"zero-length dimension", {4, 0}, {0, 4}, 4, {{1, 3}, {0, 0}}, 0, 0},
        {"no dimensions", {}, {}, 12, {}, 0, 12},
        {"3 bytes per element", {2, 5}, {15, 3}, 3, {{1, 2}, {2, 5}}, 21, 9},
    };
    // Shared by all rows, so the pool check after the loop covers every read.
    ReadContext ctx = make_ctx();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Plain node = make_plain(memory, r.shape, r.strides, element(r.itemsize, 1));
        auto res = node.read_data(r.ranges, ctx, nullptr);
        ASSERT_TRUE(res.has_value());
        EXPECT_TRUE(res->is_read_only());
        EXPECT_EQ(res->data().data(), memory + r.offset);
        EXPECT_EQ(res->data().size(), r.len);
        const std::vector<std::ptrdiff_t> strides(r.strides.begin(), r.strides.end());
        // The view keeps the array's full strides in every row, the empty and broadcast ones
        // included.
        EXPECT_EQ(res->strides(), Strides(std::span(strides)));
    }
    // None of the reads may have left a buffer in the context's pool, as a view needs no temporary
    // memory.
    EXPECT_TRUE(ctx.pool().shared_list().empty());
}

// An element-wise pipeline takes the view over without a copy: its operand starts inside the array.
TEST(PlainNode, PipelineReadThroughTheHandleIsZeroCopy) {
    float memory[12];
    std::iota(memory, memory + 12, 0.0f);
    // Shape {3, 4} with strides {4, 12} is Fortran order: element (i, j) is float number i + 3 *
    // j.
    ArrayStorageAny h = ArrayStorageAny::create(make_plain(memory, {3, 4}, {4, 12}));
    ReadContext ctx = make_ctx();
    const std::vector<Range> region = {{1, 3}, {2, 4}};
    auto res = qel::storage::core_trait::read_as_elementwise_pipeline<float>(h, region, ctx);
    ASSERT_TRUE(res.has_value());
    // The region starts at (1, 2), which is float 1 + 2 * 3 = 7. Pointing there shows that the
    // operand reads the array itself.
    EXPECT_EQ(res->operand.data_start(), reinterpret_cast<const std::uint8_t*>(memory + 1 + 2 * 3));
    const auto strides = res->operand.strides();
    EXPECT_EQ(std::vector<std::ptrdiff_t>(strides.begin(), strides.end()), (std::vector<std::ptrdiff_t>{4, 12}));
}

// Reads into a destination copy exactly the region, for sources laid out in any order (broadcast included)
// and elements of every copy width, scalar or not.
TEST(PlainNode, ReadsIntoDestinationCopyTheRegion) {
    const Dtype dtypes[] = {
        Dtype::scalar(ScalarKind::U8),
        Dtype::scalar(ScalarKind::I16),
        element(3, 1),
        Dtype::scalar(ScalarKind::F32),
        Dtype::scalar(ScalarKind::F64),
        Dtype::scalar(ScalarKind::ComplexF32),
        element(12, 4),
        Dtype::scalar(ScalarKind::ComplexF64),
        element(16, 16),
    };
    // Source layouts of a 3 x 4 x 5 array, as the order of dimensions from outermost to innermost; a
    // dimension marked broadcast gets stride 0.
    struct Source {
        const char* what;
        std::vector<std::size_t> order;
        // Index of the dimension that gets stride 0, or -1 for none.
        int broadcast;
        // Distance between neighbours along the innermost dimension, in elements; 2 leaves a hole
        // of one element after each, so no run of elements is contiguous.
        std::size_t gap;
    };
    const Source sources[] = {
        {"C order", {0, 1, 2}, -1, 1},
        {"Fortran order", {2, 1, 0}, -1, 1},
        {"transposed", {1, 2, 0}, -1, 1},
        {"broadcast middle", {0, 1, 2}, 1, 1},
        {"every other element", {0, 1, 2}, -1, 2},
    };
    const U64s shape = {3, 4, 5};
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(11);
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : dtypes) {
        const std::size_t b = dtype.itemsize();
        for (const Source& s : sources) {
            SCOPED_TRACE(testing::Message() << s.what << ", itemsize " << b);
            Words strides(3);
            std::size_t step = b * s.gap;
            // Walks from innermost to outermost, and `step` grows by each extent passed. With
            // 4-byte elements, Fortran order gives strides 4, 12 and 48 and ends with `step` at
            // 240, the whole array. A broadcast dimension leaves `step` unchanged because its
            // elements share memory.
            for (auto d = s.order.rbegin(); d != s.order.rend(); ++d) {
                strides[*d] = int(*d) == s.broadcast ? 0 : step;
                if (int(*d) != s.broadcast) step *= shape[*d];
            }
            const auto memory = qel_test::random_bytes(step + 16, rng);
            // The array starts one byte into the buffer, so the copy cannot rely on the element
            // type's alignment. The 16 spare bytes leave room for that shift.
            const Plain node = make_plain(memory.data() + 1, shape, strides, dtype);
            const std::vector<std::ptrdiff_t> signed_strides(strides.begin(), strides.end());

            for (int round = 0; round < 12; ++round) {
                std::vector<Range> ranges;
                std::vector<std::size_t> extents;
                // Starts at 1 to match the shift of the node's data; each range then adds its
                // start times the stride.
                std::size_t src_at = 1;
                for (std::size_t d = 0; d < 3; ++d) {
                    // Both ends may equal the extent, so a range can reach the end of a dimension
                    // or be empty.
                    std::uint64_t a = rng() % (shape[d] + 1), e = rng() % (shape[d] + 1);
                    if (a > e) std::swap(a, e);
                    // In the first 8 rounds an empty range is widened to the full dimension; the
                    // last 4 leave it as drawn.
                    if (round < 8 && a == e) e = shape[d], a = 0;  // mostly non-empty regions
                    ranges.push_back({a, e});
                    extents.push_back(e - a);
                    src_at += a * strides[d];
                }
                // Destination: row-major or reversed along the first dimension, at an odd address.
                std::vector<std::ptrdiff_t> dst_strides(3);
                std::ptrdiff_t dstep = std::ptrdiff_t(b);
                for (std::size_t d = 3; d-- > 0;) {
                    dst_strides[d] = dstep;
                    dstep *= std::ptrdiff_t(extents[d]);
                }
                // Odd rounds run backwards along the first dimension, so its first element lies at
                // the highest address.
                if (round % 2 == 1) dst_strides[0] = -dst_strides[0];
                const auto [lo, bytes] = qel_test::byte_reach(extents, dst_strides, b);
                const auto before = qel_test::random_bytes(bytes + 16, rng);
                // `lo` is zero or negative, and the unsigned subtraction wraps back to a valid
                // index: a `lo` of -20 gives 23. The lowest byte written is then at index 3,
                // leaving spare bytes on both sides.
                const std::size_t dst_at = 3 - std::size_t(lo);
                // Starts from the same random bytes as the real destination; a simple reference
                // copy then overwrites just the region.
                auto expected = before;
                qel_test::naive_copy(memory.data() + src_at, signed_strides, expected.data() + dst_at, dst_strides,
                                     extents, b);

                auto out_memory = before;
                // The pointer is the region's first element, not its lowest address. With a
                // negative stride the copy also writes to bytes before it, which still lie inside
                // `out_memory`.
                StridedBuf out = StridedBuf::writable(out_memory.data() + dst_at, out_memory.size() - dst_at,
                                                      Strides(std::span(dst_strides)));
                auto res = node.read_data(ranges, ctx, &out);
                ASSERT_TRUE(res.has_value());
                EXPECT_FALSE(res->is_read_only());
                // The result must be the caller's destination, writable and with its strides,
                // rather than a view of the source.
                EXPECT_EQ(res->data().data(), out_memory.data() + dst_at);
                EXPECT_EQ(res->strides(), out.strides());
                // Comparing the whole buffer catches bytes written outside the region as well as
                // wrong or missing ones.
                ASSERT_EQ(out_memory, expected) << "round " << round;
            }
        }
    }
}

TEST(PlainNode, ZeroDimensionalNodeCopiesOneElement) {
    const std::uint8_t memory[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Plain node = make_plain(memory, {}, {}, element(12, 4));
    ReadContext ctx = make_ctx();
    // One spare byte on each side of the 12-byte element; both must still be 0 after the copy.
    std::uint8_t out_memory[14] = {};
    StridedBuf out = StridedBuf::writable(out_memory + 1, 12, Strides{});
    // No ranges is the complete request for a node without dimensions, and it selects the single
    // element.
    ASSERT_TRUE(node.read_data({}, ctx, &out).has_value());
    EXPECT_TRUE(std::equal(memory, memory + 12, out_memory + 1));
    EXPECT_EQ(out_memory[0], 0);
    EXPECT_EQ(out_memory[13], 0);
}

// The number of ranges is checked first, then each range, then the destination.
TEST(PlainNode, RequestChecksInOrder) {
    const float memory[24] = {};
    // Packed row-major strides for 4-byte elements: 4, 4 * 4 = 16 and 3 * 16 = 48, which fill the
    // 24 floats exactly.
    const Plain node = make_plain(memory, {2, 3, 4}, {48, 16, 4});
    ReadContext ctx = make_ctx();
    expect_request_checks(node, ctx);
}

TEST(PlainNode, EmptyRegionIntoDestinationCopiesNothing) {
    const float memory[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Plain node = make_plain(memory, {4, 3}, {12, 4});
    ReadContext ctx = make_ctx();
    std::uint8_t out_memory[16];
    // None of the source floats contains the byte 0xee, so any copied byte would change the fill.
    std::fill(std::begin(out_memory), std::end(out_memory), std::uint8_t(0xee));
    StridedBuf out = StridedBuf::writable(out_memory, 16, Strides{12, 4});
    // The range {3, 3} starts at the extent itself, which is valid because it is empty. The region
    // is 2 x 0, so there is nothing to copy.
    auto res = node.read_data(std::vector<Range>{{1, 3}, {3, 3}}, ctx, &out);
    ASSERT_TRUE(res.has_value());
    // Even with nothing copied, the result points to the destination, not to the array.
    EXPECT_EQ(res->data().data(), out_memory);
    for (std::uint8_t b : out_memory) EXPECT_EQ(b, 0xee);
}

}  // namespace
