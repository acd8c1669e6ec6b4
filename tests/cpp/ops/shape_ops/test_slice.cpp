// The slice view: resolution of slice requests, refusals, layout hints, and the pass-through, strided and
// piecewise reads against the selected source positions.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/slice.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::slice::DimSlice;
using qel::ops::shape_ops::slice::Slice;
using qel::ops::shape_ops::slice::SliceItem;
using qel::ops::shape_ops::slice::SliceSpec;
using qel::storage::ReadContext;

using Items = std::vector<SliceItem>;
// Marks an omitted bound in the tables below: a missing start resolves to 0 and a missing end to
// the extent.
constexpr std::nullopt_t ABSENT = std::nullopt;

// `items` needs one entry per input dimension. `SliceSpec::create` panics on more than 8 of them,
// before any view is built.
Slice make(DimDyn shape, const Items& items, Dtype dtype = scalar(ScalarKind::I32), SourceOptions options = {},
           std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<Slice>(shape, std::move(dtype), std::move(options), std::move(stats), SliceSpec::create(items));
}

// Output position i of a dimension shows input position start + i * step.
std::function<Index(const Index&)> selected(const Slice& view) {
    // The view is captured by reference and must outlive the returned function.
    return [&view](const Index& i) {
        Index s(i.size());
        // Slicing keeps the number of dimensions, so input and output indices pair up one to one.
        // With start 1 and step 2, output 2 shows input 1 + 2 * 2 = 5.
        for (std::size_t d = 0; d < i.size(); ++d) s[d] = view.dims()[d].start + i[d] * view.dims()[d].step;
        return s;
    };
}

TEST(Slice, ResolvesItemsAgainstTheExtent) {
    struct Row {
        SliceItem item;
        std::uint64_t extent;
        DimSlice resolved;
        std::uint64_t out_extent;
    };
    // Negative bounds count from the end, so -1 over 10 resolves to 9. The end stays as resolved
    // and isn't pulled back to the last selected position: {0, 10, 3} keeps end 10. The output
    // extent is the length divided by the step, rounded up: 10 / 3 gives 4 (positions 0, 3, 6, 9),
    // and a step of 1000 over one element still gives 1.
    const std::vector<Row> rows = {
        {{ABSENT, ABSENT, 1}, 10, {0, 10, 1}, 10},
        {{-1, ABSENT, 1}, 10, {9, 10, 1}, 1},
        {{-10, ABSENT, 1}, 10, {0, 10, 1}, 10},
        {{0, 10, 3}, 10, {0, 10, 3}, 4},
        {{0, 10, 4}, 10, {0, 10, 4}, 3},
        {{2, -2, 1}, 10, {2, 8, 1}, 6},
        // A start equal to the extent is an empty range at the end.
        {{10, ABSENT, 1}, 10, {10, 10, 1}, 0},
        {{0, 0, 2}, 10, {0, 0, 2}, 0},
        {{ABSENT, ABSENT, 1}, 0, {0, 0, 1}, 0},
        {{3, 4, 1000}, 10, {3, 4, 1000}, 1},
    };
    for (const Row& row : rows) {
        auto r = DimSlice::resolve(row.item, row.extent);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->start, row.resolved.start);
        EXPECT_EQ(r->end, row.resolved.end);
        EXPECT_EQ(r->step, row.resolved.step);
        EXPECT_EQ(r->extent(), row.out_extent);
    }

    struct Bad {
        SliceItem item;
        std::uint64_t extent;
        const char* message;
    };
    // Out-of-bounds messages quote the bound as given (-11), whereas the ordering message quotes
    // resolved values, so -1 appears there as 9. INT64_MIN checks that a huge negative start is
    // refused with its own value intact, without wrapping into range.
    const std::vector<Bad> bad = {
        {{-11, ABSENT, 1}, 10, "slice start -11 is out of bounds for dim with size 10"},
        {{11, ABSENT, 1}, 10, "slice start 11 is out of bounds for dim with size 10"},
        {{0, 11, 1}, 10, "slice end 11 is out of bounds for dim with size 10"},
        {{0, -11, 1}, 10, "slice end -11 is out of bounds for dim with size 10"},
        {{5, 3, 1}, 10, "slice start 5 must be <= end 3"},
        {{-1, 2, 1}, 10, "slice start 9 must be <= end 2"},
        {{0, 5, 0}, 10, "slice step 0 is not supported (must be >= 1)"},
        {{0, 5, -1}, 10, "slice step -1 is not supported (must be >= 1)"},
        {{INT64_MIN, ABSENT, 1}, 10, "slice start -9223372036854775808 is out of bounds for dim with size 10"},
        // The bounds are checked before the step.
        {{0, 11, 0}, 10, "slice end 11 is out of bounds for dim with size 10"},
    };
    for (const Bad& row : bad) {
        auto r = DimSlice::resolve(row.item, row.extent);
        ASSERT_FALSE(r.has_value()) << row.message;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIndex);
        EXPECT_EQ(r.error().message(), row.message);
    }
}

TEST(Slice, ReadsMatchTheSelectedPositions) {
    struct Row {
        DimDyn input;
        Items items;
    };
    // The rows mix unit and larger steps, an empty selection at the end of a dimension, an array
    // without dimensions, and 8 dimensions where a step can exceed the selected length, as {1, 2,
    // 3} does, leaving one position.
    const std::vector<Row> rows = {
        {{10}, {{0, 10, 3}}},
        {{10}, {{1, 9, 1}}},
        {{4, 6}, {{1, 3, 1}, {ABSENT, ABSENT, 2}}},
        {{4, 6}, {{0, 4, 3}, {1, 6, 2}}},
        {{3, 4, 5}, {{ABSENT, ABSENT, 1}, {-3, ABSENT, 2}, {1, 4, 1}}},
        {{3, 4}, {{3, 3, 1}, {ABSENT, ABSENT, 2}}},
        {{}, {}},
        {{2, 2, 2, 2, 2, 2, 2, 2},
         {{0, 2, 1}, {1, 2, 1}, {0, 2, 2}, {0, 2, 1}, {0, 1, 1}, {0, 2, 1}, {1, 2, 3}, {0, 2, 1}}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        // The tag decides how a stepped view reads: over a leaf it can return the input's memory
        // with widened strides, over derived storage it gathers piece by piece. Running both holds
        // the two paths to the same values.
        for (std::uint8_t tag : {params::SPEC_TAG_LEAF, params::SPEC_TAG_DERIVED}) {
            for (bool pooled : {false, true}) {
                for (const Row& row : rows) {
                    SCOPED_TRACE(fmt::format("{} {} tag {} pooled {}", row.input, dtype, tag, pooled));
                    SourceOptions options;
                    options.pooled = pooled;
                    options.tag = tag;
                    Slice view = make(row.input, row.items, dtype, options);
                    for (const auto& box : sample_boxes(view.shape(), 30)) {
                        check_reads(view, box, source_of(view.input()), selected(view), ctx);
                    }
                }
            }
        }
    }
}

TEST(Slice, ReadStrategies) {
    ReadContext ctx = make_ctx();
    // In output coordinates, and shared by the non-empty reads below. The second range starts at
    // 1, so the slice start and the box start both have to enter the input range.
    const std::vector<Range> box = {{0, 2}, {1, 3}};

    // Unit steps: the box shifted, the caller's buffer handed on, the input's result returned as it is.
    auto stats = std::make_shared<NodeStats>();
    // The starts 1 and 2 are added to the box: [0, 2) becomes [1, 3) and [1, 3) becomes [3, 5).
    Slice unit = make({4, 6}, {{1, 4, 1}, {2, 6, 1}}, scalar(ScalarKind::I32), {}, stats);
    EXPECT_TRUE(unit.unit_steps());
    auto passed = unit.read_data(box, ctx, nullptr);
    ASSERT_TRUE(passed.has_value());
    EXPECT_TRUE(passed->is_read_only());
    EXPECT_EQ(stats->requests.back(), (std::vector<Range>{{1, 3}, {3, 5}}));

    // Steps over plain storage: one read of the covering box, strides times the steps, no copy.
    stats = std::make_shared<NodeStats>();
    // The covering box runs from the first selected position to one past the last: outputs 1 and 2
    // of the second dimension are inputs 1 + 1 * 2 = 3 and 1 + 2 * 2 = 5, hence [3, 6). The end
    // isn't 7, which would reach past the extent of 6.
    Slice plain = make({4, 6}, {{0, 4, 2}, {1, 6, 2}}, scalar(ScalarKind::I32), {}, stats);
    auto strided = plain.read_data(box, ctx, nullptr);
    ASSERT_TRUE(strided.has_value());
    EXPECT_TRUE(strided->is_read_only());
    // In bytes: a row of six 4-byte elements is 24, doubled by the step to 48, and one element is
    // 4, doubled to 8.
    EXPECT_EQ(strided->strides(), (Strides{48, 8}));
    EXPECT_EQ(stats->reads, 1);
    EXPECT_EQ(stats->requests.back(), (std::vector<Range>{{0, 3}, {3, 6}}));
    // The source counts from 1 in row-major order, so input (2, 3) holds 2 * 6 + 3 + 1 = 16.
    EXPECT_EQ(values_i32(*strided, box), (std::vector<std::int32_t>{4, 6, 16, 18}));

    // Steps over derived storage, or into a caller's buffer: one read per position of the stepped dimensions.
    for (std::uint8_t tag : {params::SPEC_TAG_DERIVED, params::SPEC_TAG_COMPACT}) {
        stats = std::make_shared<NodeStats>();
        SourceOptions options;
        options.tag = tag;
        // Here the first dimension has step 1, so it stays a whole range in each request. The
        // second is stepped and is split into its selected positions 3 and 5, which makes two
        // reads rather than four.
        Slice copied = make({4, 6}, {{0, 4, 1}, {1, 6, 2}}, scalar(ScalarKind::I32), options, stats);
        auto read = copied.read_data(box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        // The pieces are gathered into a new buffer, so the result is owned, unlike the read-only
        // results of the two cases above.
        EXPECT_TRUE(read->is_owned());
        EXPECT_EQ(stats->reads, 2);
        EXPECT_EQ(stats->requests[0], (std::vector<Range>{{0, 2}, {3, 4}}));
        EXPECT_EQ(stats->requests[1], (std::vector<Range>{{0, 2}, {5, 6}}));
        EXPECT_EQ(values_i32(*read, box), (std::vector<std::int32_t>{4, 6, 10, 12}));
    }

    // An empty box of a stepped view reads nothing.
    stats = std::make_shared<NodeStats>();
    Slice empty = make({4, 6}, {{0, 4, 2}, {1, 6, 2}}, scalar(ScalarKind::I32), {}, stats);
    // One empty range is enough to skip the input, although the other range selects three
    // positions. The read still succeeds rather than reporting an error.
    auto nothing = empty.read_data(std::vector<Range>{{1, 1}, {0, 3}}, ctx, nullptr);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(stats->reads, 0);
}

TEST(Slice, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn input;
        Items items;
        const char* message;
    };
    // The item count is compared with the number of dimensions before any item is resolved. In the
    // third row the second item is invalid as well, with a step of 0, but the first dimension's
    // error wins.
    const std::vector<Row> rows = {
        {{3, 4}, {{0, 3, 1}}, "slice has 1 items but array has 2 dims"},
        {{3}, {{0, 3, 1}, {0, 1, 1}}, "slice has 2 items but array has 1 dims"},
        // Dimensions are resolved in order; the first failing one is reported.
        {{3, 4}, {{0, 9, 1}, {0, 9, 0}}, "slice end 9 is out of bounds for dim with size 3"},
        {{3, 4}, {{0, 3, 1}, {3, 1, 1}}, "slice start 3 must be <= end 1"},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        // The source is moved into `create`, so each refusal, whether over the count or over a
        // bound, must destroy it exactly once.
        auto made = Slice::create(source(row.input, scalar(ScalarKind::U8), stats), SliceSpec::create(row.items));
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidIndex);
        EXPECT_EQ(made.error().message(), row.message);
        EXPECT_EQ(stats->destroyed, 1);
    }
    // More items than the fixed capacity of 8 panic while the spec is being built instead of
    // returning an error. No input is involved, so the contents of the items don't matter.
    const Items nine(9, SliceItem{});
    EXPECT_EQ(panic_message([&] { (void)SliceSpec::create(nine); }), "ArrayVec: capacity exceeded in extend/from_iter");
}

TEST(Slice, HintsNarrowTheBlocksOfNarrowedDimensions) {
    SourceOptions options;
    options.hints = params::ArraySpecDynamic({8, 8, 8}, qel::DimBitmap::filled(3, true), 2.0f, {1, 2, 3}, {2, 0, 1});
    // Dimension 0 keeps its extent and its block; dimension 1 narrows to 3; dimension 2 to 0 (block 1).
    Slice view = make({4, 10, 6}, {{0, 4, 1}, {0, 10, 4}, {6, 6, 1}}, scalar(ScalarKind::U8), options);
    EXPECT_EQ(vec(view.shape()), (std::vector<std::uint64_t>{4, 3, 0}));
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    EXPECT_EQ(h.block_shape, (params::BlockShape{8, 3, 1}));
    // The remaining hints carry over unchanged, even for the narrowed dimensions.
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::filled(3, true));
    EXPECT_EQ(h.weights, (params::Weights{1, 2, 3}));
    EXPECT_EQ(h.layout_order, (params::DimOrder{2, 0, 1}));
    EXPECT_EQ(h.elementwise_cost, 2.0f);
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(view.info().name, "Slice");
    EXPECT_EQ(view.info().children[0], &view.input());
    // A single stepped dimension, here the second with step 4, is enough to make this false.
    EXPECT_FALSE(view.unit_steps());
}

TEST(Slice, ReadRefusals) {
    ReadContext ctx = make_ctx();
    // One stepped and one unit dimension, so the shared request checks run against a [2, 6] view
    // that isn't a plain pass-through.
    Slice view = make({4, 6}, {{0, 4, 2}, {0, 6, 1}});
    expect_request_checks(view, ctx);
}

}  // namespace
