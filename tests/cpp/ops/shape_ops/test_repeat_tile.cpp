// The repeat and tile views: refusals, layout hints, and reads against the repeated or tiled source. The two
// views share their constructor's checks and their read test; each has its own worked examples and hints.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/repeat.hpp"
#include "qel/src/ops/shape_ops/tile.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::repeat::Repeat;
using qel::ops::shape_ops::tile::Tile;
using qel::storage::ReadContext;

// One (shape, repeats, dim) of the read test.
struct ReadRow {
    DimDyn shape;
    // Zero is a valid count and gives an empty dimension.
    std::uint64_t repeats;
    std::size_t dim;
};

// One refused construction.
struct RefusalRow {
    DimDyn shape;
    Dtype dtype;
    std::uint64_t repeats;
    std::size_t dim;
    const char* message;
};

// What the shared tests need of a view: its type, where an output index reads its input, the read rows and
// the refusals.
struct RepeatOp {
    using View = Repeat;
    // Output position p of the repeated dimension shows input position p / repeats.
    static Index source_index(const View& view, Index i) {
        // With 3 repeats, output position 4 shows input position 4 / 3 = 1. A count of 0 never
        // divides here, because the dimension then has no positions.
        i[view.dim()] = i[view.dim()] / view.repeats();
        return i;
    }
    // Besides ordinary shapes, the rows hold a count of 1, a count of 0, an input that is already
    // empty, and seven dimensions with the last one repeated.
    static std::vector<ReadRow> read_rows() {
        return {
            {{3}, 2, 0},    {{3}, 1, 0},       {{2, 3}, 3, 0},
            {{2, 3}, 2, 1}, {{2, 3, 2}, 4, 1}, {{3}, 0, 0},
            {{0, 2}, 3, 0}, {{2, 2}, 5, 1},    {{1, 2, 1, 2, 1, 2, 2}, 3, 6},
        };
    }
    // The last two rows overflow at different points. 2^63 * 2 does not fit the extent itself. In
    // {2^62, 1} the repeated extent is a harmless 2, but 2^63 elements of 4 bytes exceed 64 bits.
    static std::vector<RefusalRow> refusals() {
        return {
            {{1, 1, 1, 1, 1, 1, 1, 1},
             scalar(ScalarKind::U8),
             2,
             0,
             "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
            // The dimension count is checked before the dim.
            {{1, 1, 1, 1, 1, 1, 1, 1},
             scalar(ScalarKind::U8),
             2,
             9,
             "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
            {{2, 3}, scalar(ScalarKind::U8), 2, 2, "repeat dim 2 is out of bounds for array with ndim 2"},
            {{}, scalar(ScalarKind::U8), 2, 0, "repeat dim 0 is out of bounds for array with ndim 0"},
            {{1ull << 63},
             scalar(ScalarKind::U8),
             2,
             0,
             "repeat overflow: shape[0] (9223372036854775808) * repeats (2) exceeds u64"},
            {{1ull << 62, 1},
             scalar(ScalarKind::I32),
             2,
             1,
             "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 2]"},
        };
    }
};

// Offers the same static members as RepeatOp, since the typed tests reach them through TypeParam.
// A member added to one is needed in the other as soon as a shared test uses it.
struct TileOp {
    using View = Tile;
    // Output position p of the tiled dimension shows input position p mod n.
    static Index source_index(const View& view, Index i) {
        // For an extent of 3, output position 4 shows 4 % 3 = 1. An input extent of 0 makes the
        // view empty, so the remainder is not taken with a zero divisor.
        i[view.dim()] = i[view.dim()] % view.input().meta().shape[view.dim()];
        return i;
    }
    static std::vector<ReadRow> read_rows() {
        return {
            {{3}, 3, 0}, {{3}, 1, 0},    {{2, 3}, 3, 0}, {{2, 3}, 4, 1}, {{2, 3, 2}, 3, 1},
            {{3}, 0, 0}, {{0, 2}, 3, 0}, {{1, 2}, 5, 0}, {{2, 1}, 4, 1},
        };
    }
    // The extent overflow is provoked from the other side than for repeat, with a small extent of
    // 2 and a count of 2^63.
    static std::vector<RefusalRow> refusals() {
        return {
            {{1, 1, 1, 1, 1, 1, 1, 1},
             scalar(ScalarKind::U8),
             2,
             0,
             "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
            {{2, 3}, scalar(ScalarKind::U8), 2, 2, "tile dim 2 is out of bounds for array with ndim 2"},
            {{}, scalar(ScalarKind::U8), 2, 0, "tile dim 0 is out of bounds for array with ndim 0"},
            {{2},
             scalar(ScalarKind::U8),
             1ull << 63,
             0,
             "tile overflow: shape[0] (2) * repeats (9223372036854775808) exceeds u64"},
            {{1ull << 62, 1},
             scalar(ScalarKind::I32),
             2,
             1,
             "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 2]"},
        };
    }
};

// The count comes before the dimension, as in create. Both are plain integers, so swapping them
// would compile without complaint.
template <class View>
View make(DimDyn shape, std::uint64_t repeats, std::size_t dim, Dtype dtype = scalar(ScalarKind::I32),
          SourceOptions options = {}, std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<View>(shape, std::move(dtype), std::move(options), std::move(stats), repeats, dim);
}

template <class Op>
class RepeatAndTile : public ::testing::Test {};
using Ops = ::testing::Types<RepeatOp, TileOp>;
// Each TYPED_TEST below runs once with RepeatOp and once with TileOp.
TYPED_TEST_SUITE(RepeatAndTile, Ops);

TYPED_TEST(RepeatAndTile, ReadsMatchTheSource) {
    using View = typename TypeParam::View;
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const ReadRow& row : TypeParam::read_rows()) {
                SCOPED_TRACE(fmt::format("{} x{} dim {} {} pooled {}", row.shape, row.repeats, row.dim, dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                View view = make<View>(row.shape, row.repeats, row.dim, dtype, options);
                std::vector<std::uint64_t> expected = vec(row.shape);
                // Either view multiplies just the chosen extent. They differ in which input
                // element a position shows, and that comes from source_index.
                expected[row.dim] *= row.repeats;
                EXPECT_EQ(vec(view.shape()), expected);
                // Binds the view by reference, so the function must not outlive this pass of the
                // loop. The index is passed on by value, which lets source_index change its own
                // copy.
                const std::function<Index(const Index&)> source_index = [&view](const Index& i) {
                    return TypeParam::source_index(view, i);
                };
                for (const auto& box : sample_boxes(view.shape(), 60)) {
                    check_reads(view, box, source_of(view.input()), source_index, ctx);
                }
            }
        }
    }
}

TYPED_TEST(RepeatAndTile, EmptyBoxesSkipTheInput) {
    using View = typename TypeParam::View;
    ReadContext ctx = make_ctx();
    // With 0 the whole view is empty. With 2 its shape is {6, 2} and the box alone is empty.
    // Neither may reach the input.
    for (std::uint64_t repeats : {0, 2}) {
        auto stats = std::make_shared<NodeStats>();
        View view = make<View>({3, 2}, repeats, 0, scalar(ScalarKind::I32), {}, stats);
        auto read = view.read_data(std::vector<Range>{{0, 0}, {0, 2}}, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(stats->reads, 0);
    }
}

TYPED_TEST(RepeatAndTile, Refusals) {
    using View = typename TypeParam::View;
    for (const RefusalRow& row : TypeParam::refusals()) {
        auto stats = std::make_shared<NodeStats>();
        // The shape-only source is used because extents such as 2^62 could not be backed by real
        // elements.
        auto made = View::create(shape_only(row.shape, row.dtype, stats), row.repeats, row.dim);
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(made.error().message(), row.message);
        EXPECT_EQ(stats->destroyed, 1);
    }
    // Seven dimensions are accepted.
    EXPECT_TRUE(View::create(shape_only({1, 1, 1, 1, 1, 1, 2}, scalar(ScalarKind::U8)), 2, 6).has_value());
}

TEST(Repeat, WorkedExamples) {
    ReadContext ctx = make_ctx();
    struct Row {
        std::uint64_t repeats;
        std::vector<Range> box;
        std::vector<std::int32_t> values;
        // The input elements touched run from begin / repeats to end / repeats rounded up. For
        // 1..5 with 2 repeats that is 0..3, and for 4..5 with 3 repeats it is 1..2.
        Range input;
    };
    const std::vector<Row> rows = {
        {2, {{0, 6}}, {1, 1, 2, 2, 3, 3}, {0, 3}},
        // Head and tail partial groups around a whole one.
        {2, {{1, 5}}, {1, 2, 2, 3}, {0, 3}},
        // Inside one group; across two partial groups.
        {3, {{4, 5}}, {2}, {1, 2}},
        {3, {{2, 4}}, {1, 2}, {0, 2}},
        {1, {{0, 3}}, {1, 2, 3}, {0, 3}},
        {4, {{4, 12}}, {2, 2, 2, 2, 3, 3, 3, 3}, {1, 3}},
    };
    for (const Row& row : rows) {
        // New counters for every row, since the recorded requests are compared as a whole list
        // below.
        auto stats = std::make_shared<NodeStats>();
        Repeat view = make<Repeat>({3}, row.repeats, 0, scalar(ScalarKind::I32), {}, stats);
        auto read = view.read_data(row.box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        // The result is owned even with a count of 1, where the values equal the input's. Tile, by
        // contrast, can hand on the input's memory.
        EXPECT_TRUE(read->is_owned());
        EXPECT_EQ(values_i32(*read, row.box), row.values) << row.repeats;
        // The input is read once, over the elements the range touches.
        EXPECT_EQ(stats->requests, (std::vector<std::vector<Range>>{{row.input}}));
    }
}

TEST(Repeat, HintsGrowTheBlockByTheRepeats) {
    struct Row {
        std::uint32_t block;
        std::uint64_t n;
        std::uint64_t repeats;
        std::uint32_t expected;
    };
    // The expected block is the smaller of block and n, times the repeats, held between 1 and
    // UINT32_MAX. Block 4 with n = 3 and 5 repeats gives 3 * 5 = 15, a product of 0 becomes 1, and
    // 2^20 * 2^20 = 2^40 is capped.
    const std::vector<Row> rows = {
        {2, 8, 3, 6}, {4, 3, 5, 15}, {4, 4, 0, 1}, {4, 0, 3, 1}, {1u << 20, 1u << 20, 1u << 20, UINT32_MAX},
    };
    for (const Row& row : rows) {
        const params::ArraySpecDynamic hints({3, row.block}, qel::DimBitmap::filled(2, true), 2.0f, {1, 2}, {1, 0});
        auto made = Repeat::create(shape_only({3, row.n}, scalar(ScalarKind::U8), nullptr, hints), row.repeats, 1);
        ASSERT_TRUE(made.has_value());
        const params::ArraySpecDynamic& h = made->spec().dynamic();
        EXPECT_EQ(h.block_shape, (params::BlockShape{3, row.expected})) << row.block << " " << row.repeats;
        // Only the block extent changes. The flags, weights and layout order pass through, unlike
        // in Tile, which also alters the flag and weight of its dimension.
        EXPECT_EQ(h.fixed_dims, qel::DimBitmap::filled(2, true));
        EXPECT_EQ(h.weights, (params::Weights{1, 2}));
        EXPECT_EQ(h.layout_order, (params::DimOrder{1, 0}));
        EXPECT_EQ(h.elementwise_cost, 2.0f);
        EXPECT_EQ(made->spec().tag(), params::SPEC_TAG_DERIVED);
        EXPECT_EQ(made->info().name, "Repeat");
        EXPECT_EQ(made->info().children[0], &made->input());
    }
}

TEST(Tile, WorkedExamples) {
    ReadContext ctx = make_ctx();
    struct Row {
        std::vector<Range> box;
        std::vector<std::int32_t> values;
        // The boxes the input should receive, in order. Two entries mean the range wraps past a
        // tile's end and is read in two parts: 1..4 asks for 1..3 and then 0..1.
        std::vector<std::vector<Range>> requests;
        // True when the range stays within one tile, so that the input's read-only memory can be
        // returned without a copy.
        bool passed_through;
    };
    // a b c tiled 3 times.
    const std::vector<Row> rows = {
        // Inside one tile; ending at a tile boundary is still one box.
        {{{3, 5}}, {1, 2}, {{{0, 2}}}, true},
        {{{4, 6}}, {2, 3}, {{{1, 3}}}, true},
        {{{3, 6}}, {1, 2, 3}, {{{0, 3}}}, true},
        // Across one boundary, no longer than a tile: two parts.
        {{{1, 4}}, {2, 3, 1}, {{{1, 3}}, {{0, 1}}}, false},
        {{{2, 4}}, {3, 1}, {{{2, 3}}, {{0, 1}}}, false},
        // Longer than a tile: the whole extent once, then head, whole tiles and tail.
        {{{2, 8}}, {3, 1, 2, 3, 1, 2}, {{{0, 3}}}, false},
        {{{0, 9}}, {1, 2, 3, 1, 2, 3, 1, 2, 3}, {{{0, 3}}}, false},
        // rest < n: head and tail only; ending at a boundary: no tail.
        {{{1, 5}}, {2, 3, 1, 2}, {{{0, 3}}}, false},
        {{{2, 6}}, {3, 1, 2, 3}, {{{0, 3}}}, false},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        Tile view = make<Tile>({3}, 3, 0, scalar(ScalarKind::I32), {}, stats);
        auto read = view.read_data(row.box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(values_i32(*read, row.box), row.values) << fmt::format("{}", row.box[0]);
        // Comparing the full list checks the number of reads as well as their ranges and order.
        EXPECT_EQ(stats->requests, row.requests) << fmt::format("{}", row.box[0]);
        EXPECT_EQ(read->is_read_only(), row.passed_through);
    }
}

TEST(Tile, HintsFreeAndWeighTheTiledDimension) {
    struct Row {
        std::uint32_t block;
        std::uint64_t n;
        std::uint64_t repeats;
        std::uint32_t expected;
    };
    // The expected block is the smaller of block and n * repeats, and at least 1. Block 64 over 3
    // * 5 = 15 elements gives 15, while block 2 over 24 stays 2. The last row needs 64-bit
    // arithmetic, since 2^41 elements would not fit in 32 bits.
    const std::vector<Row> rows = {
        {2, 8, 3, 2}, {64, 3, 5, 15}, {4, 4, 0, 1}, {4, 0, 3, 1}, {UINT32_MAX, 1ull << 40, 2, UINT32_MAX},
    };
    for (const Row& row : rows) {
        const params::ArraySpecDynamic hints({3, row.block}, qel::DimBitmap::filled(2, true), 2.0f, {1, 2}, {1, 0});
        auto made = Tile::create(shape_only({3, row.n}, scalar(ScalarKind::U8), nullptr, hints), row.repeats, 1);
        ASSERT_TRUE(made.has_value());
        const params::ArraySpecDynamic& h = made->spec().dynamic();
        EXPECT_EQ(h.block_shape, (params::BlockShape{3, row.expected})) << row.block << " " << row.repeats;
        // The tiled dimension loses its fixed flag, and the other one keeps it.
        const bool fixed[] = {true, false};
        EXPECT_EQ(h.fixed_dims, qel::DimBitmap::from_bools(fixed));
        // The input's weight of 2 is replaced by 65535, the largest 16-bit value, which puts the
        // tiled dimension last in the scale order. The layout order is left as it was.
        EXPECT_EQ(h.weights, (params::Weights{1, 65535}));
        EXPECT_EQ(h.layout_order, (params::DimOrder{1, 0}));
        EXPECT_EQ(h.scale_order, (params::DimOrder{0, 1}));
        EXPECT_EQ(h.elementwise_cost, 2.0f);
        EXPECT_EQ(made->spec().tag(), params::SPEC_TAG_DERIVED);
        EXPECT_EQ(made->info().name, "Tile");
        EXPECT_EQ(made->info().children[0], &made->input());
    }
}

}  // namespace
