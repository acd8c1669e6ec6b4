// The reduction driver, the tile step and finalisation: request checks, the tile order and the records the
// callables receive, where the states live, the runs and flags of the tile walk, failures and buffer release,
// and whole reads over odd shapes, layouts, reduced-dimension sets, boxes and destinations against a naive sum;
// reductions along the first dimension, whose rows fold in groups, against the same reads run by run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/src/ops/reduction_sum.hpp"
#include "tests/cpp/ops/reduction_support.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using namespace qel_test::reduction;
using qel::ops::reduction::Finalize1DArgs;
using qel::ops::reduction::FoldInnerLoopArgs;
using qel::ops::reduction::FoldInnerLoopFlags;
using qel::ops::reduction::read_data_impl;
using qel::ops::reduction::ReducedDims;
using qel::ops::reduction::ReduceTileArgs;
using Dims = std::vector<std::size_t>;

std::vector<std::int32_t> iota_values(std::size_t n, std::int32_t start = 1) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

ReducedDims flags(std::initializer_list<bool> f) {
    ReducedDims d;
    for (bool b : f) d.push(b);
    return d;
}

// What the driver handed to the callables of one read.
struct Recorded {
    struct Tile {
        std::vector<std::size_t> shape;
        std::uint64_t offset;
        const std::uint8_t* states;
        std::vector<std::ptrdiff_t> state_strides, offset_strides;
    };
    std::vector<Tile> tiles;
    std::vector<Finalize1DArgs> finals;
    std::vector<std::pair<std::uint8_t*, std::size_t>> fills;
};

struct Call {
    U64s out_shape;
    ReducedDims reduced;
    std::size_t state_size = 8;
    std::size_t state_align = 8;
    bool needs_finalize = false;
    qel::Dtype out_dtype = qel::Dtype::scalar(qel::ScalarKind::I64);
    std::vector<std::uint8_t> out_order;
};

Call call(U64s out_shape, ReducedDims reduced, bool needs_finalize = false, std::size_t state_size = 8,
          qel::ScalarKind out = qel::ScalarKind::I64) {
    Call c;
    c.out_shape = std::move(out_shape);
    c.reduced = reduced;
    c.needs_finalize = needs_finalize;
    c.state_size = state_size;
    c.out_dtype = qel::Dtype::scalar(out);
    return c;
}

qel::Result<StridedBuf> run_driver(const qel::storage::ArrayStorage& input, const Call& c,
                                   std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out, Recorded& rec) {
    const auto tile = [&rec](const ReduceTileArgs& a) {
        rec.tiles.push_back({std::vector<std::size_t>(a.tile_shape.begin(), a.tile_shape.end()), a.offset,
                             a.states.data(),
                             std::vector<std::ptrdiff_t>(a.state_strides.begin(), a.state_strides.end()),
                             std::vector<std::ptrdiff_t>(a.offset_strides.begin(), a.offset_strides.end())});
    };
    const auto finalize = [&rec](const Finalize1DArgs& a) { rec.finals.push_back(a); };
    const auto fill = [&rec](std::uint8_t* p, std::size_t n, std::ptrdiff_t) { rec.fills.emplace_back(p, n); };
    std::vector<std::uint8_t> order = c.out_order;
    if (order.empty()) {
        for (std::size_t d = 0; d < c.out_shape.size(); ++d) order.push_back(static_cast<std::uint8_t>(d));
    }
    return read_data_impl(
        qel::ops::reduction::ReductionRead{input, c.out_shape, c.out_dtype, order, c.reduced, c.state_size,
                                           c.state_align, c.needs_finalize, tile, finalize, fill},
        ranges, ctx, out);
}

TEST(ReductionDriver, TileOrderOfTheWorkedExample) {
    // Tile extents (4, 4); a sum over dimension 1 of a (6, 10) input, output rows 1..6.
    Source<std::int32_t> source({6, 10}, iota_values(60), tiled({4, 4}));
    auto stats = source.stats();
    ReadContext ctx = make_ctx();
    Recorded rec;
    const Range rows[] = {{1, 6}};
    auto out = run_driver(source, call({6}, flags({false, true})), rows, ctx, nullptr, rec);
    ASSERT_TRUE(out);
    const std::vector<std::vector<Range>> expected = {
        {{1, 4}, {0, 4}}, {{1, 4}, {4, 8}}, {{1, 4}, {8, 10}}, {{4, 6}, {0, 4}}, {{4, 6}, {4, 8}}, {{4, 6}, {8, 10}},
    };
    EXPECT_EQ(stats->requests, expected);
    ASSERT_EQ(rec.tiles.size(), 6u);
    const std::uint64_t offsets[] = {0, 4, 8, 0, 4, 8};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rec.tiles[i].offset, offsets[i]) << i;
        const std::ptrdiff_t state_offset = rec.tiles[i].states - rec.tiles[0].states;
        EXPECT_EQ(state_offset, i < 3 ? 0 : 3 * 8) << i;
        EXPECT_EQ(rec.tiles[i].state_strides, (std::vector<std::ptrdiff_t>{8, 0}));
        EXPECT_EQ(rec.tiles[i].offset_strides, (std::vector<std::ptrdiff_t>{0, 1}));
    }
    // States in the output (i64 states, i64 output) and no finalisation needed: nothing more is called.
    EXPECT_TRUE(rec.finals.empty() && rec.fills.empty());
    EXPECT_EQ(rec.tiles[0].states, out->data().data());
}

TEST(ReductionDriver, BadRequestsFailBeforeAnyRead) {
    Source<std::int32_t> source({4, 5}, iota_values(20));
    auto stats = source.stats();
    ReadContext ctx = make_ctx();
    const Call sum1 = call({4}, flags({false, true}));
    const Call sum2 = call({4, 5}, flags({false, false}));
    std::vector<std::uint8_t> mem(64);
    struct Row {
        const Call* call;
        std::vector<Range> ranges;
        int out;  // 0 none, 1 wrong strides, 2 read-only view
        qel::ErrorKind kind;
        std::string text;
    };
    const Row rows[] = {
        {&sum2,
         {{0, 4}, {0, 5}, {0, 1}},
         0,
         qel::ErrorKind::InvalidIndex,
         "Index has different number of dimensions 3 than shape 2"},
        {&sum1,
         {{2, 5}},
         0,
         qel::ErrorKind::InvalidIndex,
         "Index range 2..5 out of bounds for shape dimension 0 with size 4"},
        {&sum2,
         {{0, 4}, {3, 2}},
         0,
         qel::ErrorKind::InvalidIndex,
         "Index range 3..2 out of bounds for shape dimension 1 with size 5"},
        {&sum1, {{0, 4}}, 1, qel::ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 1 dimensions"},
        {&sum1,
         {{0, 4}},
         2,
         qel::ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
    };
    for (const Row& r : rows) {
        Recorded rec;
        std::optional<StridedBuf> out;
        if (r.out == 1) out.emplace(StridedBuf::writable(mem.data(), mem.size(), Strides{8, 8}));
        if (r.out == 2) out.emplace(StridedBuf::read_only(mem.data(), mem.size(), Strides{8}));
        auto got = run_driver(source, *r.call, r.ranges, ctx, out ? &*out : nullptr, rec);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), r.kind);
        EXPECT_EQ(got.error().message(), r.text);
        EXPECT_TRUE(rec.tiles.empty());
    }
    EXPECT_EQ(stats->reads, 0);
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(ReductionDriver, EmptyBoxReadsNothing) {
    Source<std::int32_t> source({3, 4, 5}, iota_values(60));
    auto stats = source.stats();
    ReadContext ctx = make_ctx();
    Recorded rec;
    const Range box[] = {{0, 3}, {2, 2}};
    // The output of a reduction over dimension 1, laid out column-major by its layout order.
    Call column_major = call({3, 5}, flags({false, true, false}));
    column_major.out_order = {1, 0};
    auto out = run_driver(source, column_major, box, ctx, nullptr, rec);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_owned());
    EXPECT_EQ(out->strides(), (Strides{8, 24}));
    EXPECT_EQ(stats->reads, 0);
    EXPECT_TRUE(rec.tiles.empty() && rec.finals.empty() && rec.fills.empty());
}

TEST(ReductionDriver, EmptyReductionFillsEveryOutput) {
    Source<std::int32_t> source({3, 0, 5}, {});
    auto stats = source.stats();
    ReadContext ctx = make_ctx();
    Recorded rec;
    const Range box[] = {{1, 3}, {0, 5}};
    auto out = run_driver(source, call({3, 5}, flags({false, true, false})), box, ctx, nullptr, rec);
    ASSERT_TRUE(out);
    EXPECT_EQ(stats->reads, 0);
    EXPECT_TRUE(rec.tiles.empty() && rec.finals.empty());
    // The row-major output merges into one run of 10.
    ASSERT_EQ(rec.fills.size(), 1u);
    EXPECT_EQ(rec.fills[0].first, out->data().data());
    EXPECT_EQ(rec.fills[0].second, 10u);

    // Through the nodes: the empty values, also into a caller buffer with gaps between its elements.
    auto sum = Sum<Typed<std::int32_t>>::create(typed(Source<std::int32_t>({3, 0, 5}, {})), Dims{1});
    EXPECT_EQ(read_all<std::int64_t>(*sum), std::vector<std::int64_t>(15, 0));
    auto product = Product<Typed<double>>::create(typed(Source<double>({2, 0}, {})), Dims{1});
    std::vector<double> mem(4, 7.0);
    StridedBuf dest = StridedBuf::writable(mem.data(), sizeof(double) * 4, Strides{16});
    const Range all[] = {{0, 2}};
    ASSERT_TRUE(product->read_data(all, ctx, &dest));
    EXPECT_EQ(mem, (std::vector<double>{1.0, 7.0, 1.0, 7.0}));
}

TEST(ReductionDriver, FullReductionAndNoReduction) {
    using SumI32 = Sum<Typed<std::int32_t>>;
    auto full = SumI32::create(typed(Source<std::int32_t>({3, 4}, iota_values(12), tiled({2, 3}))), Dims{0, 1});
    EXPECT_EQ(read_all<std::int64_t>(*full), std::vector<std::int64_t>{78});
    auto none = SumI32::create(typed(Source<std::int32_t>({3, 4}, iota_values(12, -5), tiled({2, 3}))), Dims{});
    std::vector<std::int64_t> expected(12);
    std::iota(expected.begin(), expected.end(), -5);
    EXPECT_EQ(read_all<std::int64_t>(*none), expected);
    // A mean with nothing reduced divides every element by 1.
    auto mean = Mean<Typed<std::int32_t>>::create(typed(Source<std::int32_t>({2}, {7, -3})), Dims{});
    EXPECT_EQ(read_all<double>(*mean), (std::vector<double>{7.0, -3.0}));
}

TEST(ReductionDriver, WhereTheStatesLive) {
    Source<std::int32_t> source({4, 6}, iota_values(24));
    const Range rows[] = {{0, 4}};
    // Same size and alignment, needs finalising: finalised in place.
    {
        ReadContext ctx = make_ctx();
        Recorded rec;
        auto out =
            run_driver(source, call({4}, flags({false, true}), true, 8, qel::ScalarKind::F64), rows, ctx, nullptr, rec);
        ASSERT_TRUE(out);
        ASSERT_EQ(rec.finals.size(), 1u);
        EXPECT_EQ(rec.finals[0].states, rec.finals[0].out);
        EXPECT_EQ(rec.finals[0].count, 6u);
        EXPECT_EQ(rec.finals[0].len, 4u);
        EXPECT_EQ(ctx.pool().lent_count(), 1u);  // only the output
    }
    // States larger than the output element: a separate, row-major state buffer, returned afterwards.
    {
        ReadContext ctx = make_ctx();
        Recorded rec;
        auto out = run_driver(source, call({4}, flags({false, true}), true, 24, qel::ScalarKind::F64), rows, ctx,
                              nullptr, rec);
        ASSERT_TRUE(out);
        ASSERT_EQ(rec.finals.size(), 1u);
        EXPECT_NE(rec.finals[0].states, rec.finals[0].out);
        EXPECT_EQ(rec.finals[0].state_stride, 24);
        EXPECT_EQ(ctx.pool().lent_count(), 1u);
    }
    // A caller buffer whose address is not a multiple of the output alignment: separate states, copied.
    {
        ReadContext ctx = make_ctx();
        Recorded rec;
        std::vector<std::uint8_t> mem(8 * 4 + 1);
        StridedBuf dest = StridedBuf::writable(mem.data() + 1, 32, Strides{8});
        auto out = run_driver(source, call({4}, flags({false, true})), rows, ctx, &dest, rec);
        ASSERT_TRUE(out);
        ASSERT_EQ(rec.finals.size(), 1u);
        EXPECT_EQ(rec.finals[0].out, mem.data() + 1);
        EXPECT_NE(rec.finals[0].states, rec.finals[0].out);
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }
    // A caller buffer with a stride that breaks the alignment: the same.
    {
        ReadContext ctx = make_ctx();
        Recorded rec;
        alignas(8) std::uint8_t mem[64];
        StridedBuf dest = StridedBuf::writable(mem, sizeof mem, Strides{12});
        auto out = run_driver(source, call({4}, flags({false, true})), rows, ctx, &dest, rec);
        ASSERT_TRUE(out);
        EXPECT_EQ(rec.finals.size(), 1u);
    }
    // The typed road: a u64 mean of i32 keeps its sums in the f64 output and divides in place; an unaligned
    // destination gives the same values.
    auto mean = Mean<Typed<std::int32_t>>::create(typed(Source<std::int32_t>({4, 6}, iota_values(24))), Dims{1});
    EXPECT_EQ(read_all<double>(*mean), (std::vector<double>{3.5, 9.5, 15.5, 21.5}));
    ReadContext ctx = make_ctx();
    std::vector<std::uint8_t> mem(8 * 4 + 3);
    StridedBuf dest = StridedBuf::writable(mem.data() + 3, 32, Strides{8});
    ASSERT_TRUE(mean->read_data(rows, ctx, &dest));
    double got[4];
    std::memcpy(got, mem.data() + 3, sizeof got);
    EXPECT_EQ(std::vector<double>(got, got + 4), (std::vector<double>{3.5, 9.5, 15.5, 21.5}));
}

TEST(ReductionDriver, FailingTileReadReturnsTheErrorAndEveryBuffer) {
    ReadContext ctx = make_ctx();
    for (bool pooled_tiles : {false, true}) {
        Layout layout = tiled({4, 4});
        layout.pooled = pooled_tiles;
        Source<std::int32_t> source({6, 10}, iota_values(60), layout);
        source.fail_at_read = 3;
        auto stats = source.stats();
        auto node = Sum<Typed<std::int32_t>>::create(typed(std::move(source)), Dims{1});
        const Range rows[] = {{0, 6}};
        auto got = node->read_data(rows, ctx, nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), qel::ErrorKind::Io);
        EXPECT_EQ(got.error().message(), "IO error: injected");
        EXPECT_EQ(stats->reads, 3);
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }
    // Separate states (a caller buffer off the output alignment): the pool gets its state buffer back.
    Source<qel::c64> source({6, 10}, std::vector<qel::c64>(60, qel::c64{1.0, 2.0}), tiled({4, 4}));
    source.fail_at_read = 3;
    auto node = Mean<Typed<qel::c64>>::create(typed(std::move(source)), Dims{1});
    std::vector<std::uint8_t> mem(16 * 6 + 1);
    StridedBuf dest = StridedBuf::writable(mem.data() + 1, 16 * 6, Strides{16});
    const Range rows[] = {{0, 6}};
    EXPECT_FALSE(node->read_data(rows, ctx, &dest));
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// The tile step

struct Run {
    FoldInnerLoopArgs args;
    FoldInnerLoopFlags flags;
};

std::vector<Run> tile_runs(std::vector<std::size_t> shape, Strides tile_strides,
                           std::vector<std::ptrdiff_t> state_strides, std::vector<std::ptrdiff_t> offset_strides,
                           std::uint64_t offset, const std::uint8_t* data, std::uint8_t* states) {
    StridedBuf tile = StridedBuf::read_only(data, 4096, tile_strides);
    std::vector<Run> runs;
    const auto fold = [&runs](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { runs.push_back({a, f}); };
    qel::ops::reduction::reduce_tile_impl(
        ReduceTileArgs{shape, tile, std::span<std::uint8_t>(states, 4096), state_strides, offset_strides, offset}, 4, 4,
        8, 8, fold);
    return runs;
}

// The runs and row groups of one tile through the tile step that hands rows over the same states on at once.
struct Handed {
    std::vector<Run> runs;
    std::vector<qel::ops::reduction::FoldRowsArgs> rows;
};

Handed tile_rows(std::vector<std::size_t> shape, Strides tile_strides, std::vector<std::ptrdiff_t> state_strides,
                 std::vector<std::ptrdiff_t> offset_strides, std::uint64_t offset, const std::uint8_t* data,
                 std::uint8_t* states) {
    StridedBuf tile = StridedBuf::read_only(data, 4096, tile_strides);
    Handed h;
    const auto fold = [&h](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { h.runs.push_back({a, f}); };
    const auto rows = [&h](const qel::ops::reduction::FoldRowsArgs& a) { h.rows.push_back(a); };
    qel::ops::reduction::reduce_tile_impl(
        ReduceTileArgs{shape, tile, std::span<std::uint8_t>(states, 4096), state_strides, offset_strides, offset}, 4, 4,
        8, 8, fold, rows);
    return h;
}

TEST(ReductionTileStep, RowsOverTheSameStatesGoTogether) {
    alignas(8) static std::uint8_t data[4096];
    alignas(8) static std::uint8_t states[4096];
    // Five rows of 3 over dimension 0 at offset 0: the first row initialises alone, the other four merge at once.
    auto first = tile_rows({5, 3}, Strides{12, 4}, {0, 8}, {1, 0}, 0, data, states);
    ASSERT_EQ(first.runs.size(), 1u);
    EXPECT_EQ(first.runs[0].args.offset, 0u);
    EXPECT_EQ(first.runs[0].args.src.data(), data);
    EXPECT_FALSE(first.runs[0].flags.one_cell);
    EXPECT_TRUE(first.runs[0].flags.contiguous);
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(first.rows[0].rows, 4u);
    EXPECT_EQ(first.rows[0].row_stride, 12);
    EXPECT_EQ(first.rows[0].row_offset_stride, 1);
    EXPECT_EQ(first.rows[0].first.offset, 1u);
    EXPECT_EQ(first.rows[0].first.len, 3u);
    EXPECT_EQ(first.rows[0].first.src.data(), data + 12);
    EXPECT_EQ(first.rows[0].first.states.data(), states);
    // A later tile of the same outputs: every row merges, all at once.
    auto later = tile_rows({5, 3}, Strides{12, 4}, {0, 8}, {2, 0}, 10, data, states);
    ASSERT_TRUE(later.runs.empty());
    ASSERT_EQ(later.rows.size(), 1u);
    EXPECT_EQ(later.rows[0].rows, 5u);
    EXPECT_EQ(later.rows[0].first.offset, 10u);
    EXPECT_EQ(later.rows[0].row_offset_stride, 2);
    EXPECT_EQ(later.rows[0].first.src.data(), data);
    // One row at offset 0: initialised, nothing merges.
    auto single = tile_rows({1, 3}, Strides{12, 4}, {0, 8}, {1, 0}, 0, data, states);
    EXPECT_EQ(single.runs.size(), 1u);
    EXPECT_TRUE(single.rows.empty());
    // Rows whose elements are apart, rows over different states, and one-cell runs go run by run.
    auto gaps = tile_rows({5, 3}, Strides{24, 8}, {0, 8}, {1, 0}, 0, data, states);
    EXPECT_EQ(gaps.runs.size(), 5u);
    EXPECT_TRUE(gaps.rows.empty());
    auto kept = tile_rows({5, 3}, Strides{12, 4}, {24, 8}, {0, 0}, 0, data, states);
    EXPECT_EQ(kept.runs.size(), 1u);  // both dimensions kept: one merged run of 15 states
    EXPECT_TRUE(kept.rows.empty());
    auto cells = tile_rows({5, 3}, Strides{12, 4}, {8, 0}, {0, 1}, 0, data, states);
    EXPECT_EQ(cells.runs.size(), 5u);
    EXPECT_TRUE(cells.rows.empty());
}

TEST(ReductionTileStep, OneCellRunsFoldAsTheReductionsGeometrySays) {
    alignas(8) static std::uint8_t data[4096];
    alignas(8) static std::uint8_t states[4096];
    // A (3, 1, 4) tile reduced over dims 0 and 2, its kept dim cut to one element: dims 0 and 2 merge into one
    // run of 12, which folds pairwise only in pieces of the innermost reduced dim, as with a longer kept dim.
    const std::vector<std::size_t> shape{3, 1, 4};
    const std::vector<std::ptrdiff_t> state_strides{0, 8, 0}, offset_strides{4, 0, 1};
    const std::uint8_t order[] = {0, 1, 2};
    StridedBuf tile = StridedBuf::read_only(data, 4096, Strides{16, 16, 4});
    const auto runs_of = [&](std::size_t pairwise_run, std::uint64_t offset) {
        std::vector<::Run> runs;
        const auto fold = [&runs](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { runs.push_back({a, f}); };
        qel::ops::reduction::reduce_tile_impl(
            ReduceTileArgs{shape, tile, std::span<std::uint8_t>(states, 4096), state_strides, offset_strides, offset,
                           order, pairwise_run},
            4, 4, 8, 8, fold);
        return runs;
    };
    const auto pieces = runs_of(4, 0);
    ASSERT_EQ(pieces.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(pieces[k].flags.one_cell && pieces[k].flags.contiguous && !pieces[k].flags.in_order);
        EXPECT_EQ(pieces[k].args.len, 4u);
        EXPECT_EQ(pieces[k].args.offset, 4 * k);
        EXPECT_EQ(pieces[k].args.src.data(), data + 16 * k);
        EXPECT_EQ(pieces[k].args.states.data(), states);
    }
    // With a kept dim innermost (or one element of the innermost reduced dims): one run, folded in order.
    const auto in_order = runs_of(0, 12);
    ASSERT_EQ(in_order.size(), 1u);
    EXPECT_TRUE(in_order[0].flags.one_cell && in_order[0].flags.in_order);
    EXPECT_EQ(in_order[0].args.len, 12u);
    EXPECT_EQ(in_order[0].args.offset, 12u);
    // The given order is walked as given, whatever the strides: dim 2 outermost leaves runs of 3 along dim 0.
    const std::uint8_t reversed[] = {2, 1, 0};
    std::vector<::Run> runs;
    const auto fold = [&runs](const FoldInnerLoopArgs& a, FoldInnerLoopFlags f) { runs.push_back({a, f}); };
    qel::ops::reduction::reduce_tile_impl(ReduceTileArgs{shape, tile, std::span<std::uint8_t>(states, 4096),
                                                         state_strides, offset_strides, 0, reversed, 0},
                                          4, 4, 8, 8, fold);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[1].args.len, 3u);
    EXPECT_EQ(runs[1].args.src_stride, 16);
    EXPECT_EQ(runs[1].args.offset, 1u);
    EXPECT_FALSE(runs[1].flags.contiguous);
}

TEST(ReductionTileStep, RunsAndFlags) {
    alignas(8) static std::uint8_t data[4096];
    alignas(8) static std::uint8_t states[4096];
    // Over the last dimension of a row-major (3, 5) tile: three contiguous one-cell runs of 5.
    auto last = tile_runs({3, 5}, Strides{20, 4}, {8, 0}, {0, 1}, 10, data, states);
    ASSERT_EQ(last.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(last[i].flags.one_cell && last[i].flags.contiguous);
        EXPECT_EQ(last[i].args.len, 5u);
        EXPECT_EQ(last[i].args.offset_stride, 1);
        EXPECT_EQ(last[i].args.offset, 10u);
        EXPECT_EQ(last[i].args.src.data(), data + 20 * i);
        EXPECT_EQ(last[i].args.states.data(), states + 8 * i);
        EXPECT_EQ(last[i].args.state_stride, 0);
    }
    // Over the first dimension: three multi-cell runs of 5 adjacent states, offsets by row.
    auto first = tile_runs({3, 5}, Strides{20, 4}, {0, 8}, {1, 0}, 0, data, states);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(first[i].flags.one_cell);
        EXPECT_TRUE(first[i].flags.contiguous);
        EXPECT_EQ(first[i].args.state_stride, 8);
        EXPECT_EQ(first[i].args.offset_stride, 0);
        EXPECT_EQ(first[i].args.offset, i);
        EXPECT_EQ(first[i].args.states.data(), states);
    }
    // A full reduction of a contiguous tile: one run of everything.
    auto full = tile_runs({3, 5}, Strides{20, 4}, {0, 0}, {5, 1}, 0, data, states);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].args.len, 15u);
    EXPECT_TRUE(full[0].flags.one_cell && full[0].flags.contiguous);
    // A column-major tile reduced over its last dimension: the smallest tile stride goes innermost, so five
    // contiguous multi-cell runs of 3, one per reduced index.
    auto column = tile_runs({3, 5}, Strides{4, 12}, {8, 0}, {0, 1}, 0, data, states);
    ASSERT_EQ(column.size(), 5u);
    EXPECT_FALSE(column[0].flags.one_cell);
    EXPECT_TRUE(column[0].flags.contiguous);
    EXPECT_EQ(column[4].args.offset, 4u);
    EXPECT_EQ(column[1].args.src.data(), data + 12);
    // Rows with gaps between their elements: strided one-cell runs.
    auto strided = tile_runs({3, 5}, Strides{40, 8}, {8, 0}, {0, 1}, 0, data, states);
    ASSERT_EQ(strided.size(), 3u);
    EXPECT_TRUE(strided[0].flags.one_cell);
    EXPECT_FALSE(strided[0].flags.contiguous);
    EXPECT_EQ(strided[1].args.src.data(), data + 40);
    // Multi-cell runs whose states are not adjacent are not contiguous.
    auto spread = tile_runs({3, 5}, Strides{20, 4}, {0, 16}, {1, 0}, 0, data, states);
    EXPECT_FALSE(spread[0].flags.one_cell || spread[0].flags.contiguous);
    // One element: one multi-cell run of length 1.
    auto single = tile_runs({1, 1}, Strides{20, 4}, {8, 0}, {0, 1}, 7, data, states);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_FALSE(single[0].flags.one_cell);
    EXPECT_EQ(single[0].args.len, 1u);
    EXPECT_EQ(single[0].args.offset, 7u);
    // An extent of 0: nothing.
    EXPECT_TRUE(tile_runs({3, 0}, Strides{20, 4}, {8, 0}, {0, 1}, 0, data, states).empty());
}

TEST(ReductionFinalize, WhatIsCalled) {
    std::uint8_t out[64];
    std::uint8_t states[64];
    const std::size_t extents[] = {2, 3};
    const std::ptrdiff_t out_strides[] = {24, 8};
    const std::ptrdiff_t state_strides[] = {8, 16};
    struct Seen {
        int finals = 0;
        int fills = 0;
        std::vector<Finalize1DArgs> args;
    } seen;
    const auto finalize = [&seen](const Finalize1DArgs& a) {
        ++seen.finals;
        seen.args.push_back(a);
    };
    const auto fill = [&seen](std::uint8_t*, std::size_t, std::ptrdiff_t) { ++seen.fills; };
    using qel::ops::reduction::finalize_states;
    finalize_states(extents, state_strides, out_strides, states, out, 0, {8, 8}, {8, 8}, true, finalize, fill);
    EXPECT_EQ(seen.fills, 1);  // the whole row-major output is one run
    EXPECT_EQ(seen.finals, 0);
    finalize_states(extents, out_strides, out_strides, out, out, 5, {8, 8}, {8, 8}, false, finalize, fill);
    EXPECT_EQ(seen.finals, 0);
    finalize_states(extents, out_strides, out_strides, out, out, 5, {8, 8}, {8, 8}, true, finalize, fill);
    ASSERT_EQ(seen.finals, 1);
    EXPECT_EQ(seen.args[0].states, seen.args[0].out);
    EXPECT_EQ(seen.args[0].len, 6u);
    // Separate states in another order: the output's strides choose the order, one run per output row.
    finalize_states(extents, state_strides, out_strides, states, out, 5, {8, 8}, {8, 8}, false, finalize, fill);
    ASSERT_EQ(seen.finals, 3);
    EXPECT_EQ(seen.args[1].out_stride, 8);
    EXPECT_EQ(seen.args[1].state_stride, 16);
    EXPECT_EQ(seen.args[2].out, out + 24);
    EXPECT_EQ(seen.args[2].states, states + 8);
}

// ---------------------------------------------------------------------------------------------------------
// Whole reads against a naive reduction

struct NaiveCase {
    U64s shape;
    Dims dims;
    std::vector<Range> box;  // over the output
};

// The naive i64 sum of the requested outputs, row-major over the box.
std::vector<std::int64_t> naive_sum(const U64s& shape, const std::vector<std::int32_t>& values, const Dims& dims,
                                    const std::vector<Range>& box) {
    std::vector<bool> reduced(shape.size(), false);
    for (std::size_t d : dims) reduced[d] = true;
    std::vector<std::size_t> box_extents;
    std::size_t n_out = 1;
    for (const Range& r : box) {
        box_extents.push_back(r.len());
        n_out *= r.len();
    }
    std::vector<std::int64_t> out(n_out, 0);
    std::vector<std::uint64_t> idx(shape.size(), 0);
    for (std::size_t lin = 0; lin < values.size(); ++lin) {
        std::size_t rest = lin;
        for (std::size_t d = shape.size(); d-- > 0;) {
            idx[d] = rest % shape[d];
            rest /= shape[d];
        }
        std::size_t o = 0;
        bool inside = true;
        for (std::size_t d = 0, j = 0; d < shape.size(); ++d) {
            if (reduced[d]) continue;
            inside = inside && idx[d] >= box[j].start && idx[d] < box[j].end;
            o = o * box_extents[j] + (idx[d] - box[j].start);
            ++j;
        }
        if (inside) out[o] += values[lin];
    }
    return out;
}

TEST(ReductionDriver, RandomShapesLayoutsAndBoxesAgainstNaive) {
    std::mt19937_64 rng(20240611);
    auto pick = [&rng](std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    for (int iter = 0; iter < 400; ++iter) {
        const std::size_t ndim = pick(0, 5);
        U64s shape, tile;
        std::uint64_t n = 1;
        for (std::size_t d = 0; d < ndim; ++d) {
            shape.push_back(pick(1, 6));
            tile.push_back(pick(1, shape.back() + 1));
            n *= shape.back();
        }
        Dims dims;
        for (std::size_t d = 0; d < ndim; ++d) {
            if (rng() % 2) dims.push_back(d);
        }
        std::shuffle(dims.begin(), dims.end(), rng);
        Layout layout = tiled(tile);
        layout.gap = static_cast<std::size_t>(pick(1, 2));
        layout.flip_last = ndim > 0 && rng() % 4 == 0;
        layout.pooled = rng() % 3 == 0;
        if (rng() % 2) {
            for (std::size_t d = 0; d < ndim; ++d) layout.memory_order.push_back(static_cast<std::uint8_t>(d));
            std::shuffle(layout.memory_order.begin(), layout.memory_order.end(), rng);
        }
        std::vector<std::int32_t> values(n);
        for (auto& v : values) v = static_cast<std::int32_t>(rng() % 2001) - 1000;

        std::vector<Range> box;
        std::vector<std::size_t> box_extents;
        for (std::size_t d = 0; d < ndim; ++d) {
            if (std::find(dims.begin(), dims.end(), d) != dims.end()) continue;
            const std::uint64_t a = pick(0, shape[d] - 1);
            const std::uint64_t b = pick(a + 1, shape[d]);
            box.push_back({a, b});
            box_extents.push_back(b - a);
        }
        SCOPED_TRACE(::testing::Message() << "iteration " << iter << ", ndim " << ndim << ", " << dims.size()
                                          << " reduced, gap " << layout.gap << ", pooled " << layout.pooled);
        auto node = Sum<Typed<std::int32_t>>::create(typed(Source<std::int32_t>(shape, values, layout)), dims);
        ASSERT_TRUE(node);
        ReadContext ctx = make_ctx();
        const auto expected = naive_sum(shape, values, dims, box);
        if (rng() % 2) {
            auto got = node->read_data(box, ctx, nullptr);
            ASSERT_TRUE(got);
            EXPECT_EQ(values_of<std::int64_t>(*got, box_extents), expected);
        } else {
            // A caller buffer in reversed dimension order with a gap of one element after each one.
            Strides strides;
            for (std::size_t j = 0; j < box_extents.size(); ++j) strides.push(0);
            std::ptrdiff_t s = 16;
            for (std::size_t j = 0; j < box_extents.size(); ++j) {
                strides[j] = s;
                s *= static_cast<std::ptrdiff_t>(box_extents[j]);
            }
            std::vector<std::uint8_t> mem(static_cast<std::size_t>(s) + 16);
            StridedBuf dest = StridedBuf::writable(mem.data(), mem.size(), strides);
            auto got = node->read_data(box, ctx, &dest);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->data().data(), mem.data());
            EXPECT_EQ(values_of<std::int64_t>(*got, box_extents), expected);
        }
        EXPECT_LE(ctx.pool().lent_count(), 1u);
    }
}

TEST(ReductionDriver, OtherKernelsThroughTheSameRoad) {
    std::mt19937_64 rng(5);
    const U64s shape{5, 7, 3};
    std::vector<std::int8_t> small(105);
    std::vector<double> reals(105);
    std::vector<qel::Bool> bools(105);
    for (std::size_t i = 0; i < 105; ++i) {
        small[i] = static_cast<std::int8_t>(rng());
        reals[i] = static_cast<double>(static_cast<int>(rng() % 200) - 100);
        bools[i] = qel::Bool{static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : 0x80))};
    }
    Layout layout = tiled({2, 3, 2});
    layout.memory_order = {2, 0, 1};
    // Products of i8 wrap in 64 bits; sums of integer-valued f64 are exact in any order; bool bytes other than
    // 0 and 1 count as true.
    auto product = Product<Typed<std::int8_t>>::create(typed(Source<std::int8_t>(shape, small, layout)), Dims{1});
    auto sum = Sum<Typed<double>>::create(typed(Source<double>(shape, reals, layout)), Dims{2, 0});
    auto count = Sum<Typed<qel::Bool>>::create(typed(Source<qel::Bool>(shape, bools, layout)), Dims{0, 1, 2});
    std::vector<std::int64_t> p(15, 1);
    std::vector<double> s(7, -0.0);
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 7; ++j)
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t lin = (i * 7 + j) * 3 + k;
                p[i * 3 + k] = static_cast<std::int64_t>(static_cast<std::uint64_t>(p[i * 3 + k]) *
                                                         static_cast<std::uint64_t>(std::int64_t{small[lin]}));
                s[j] += reals[lin];
                c += bools[lin].value != 0;
            }
    EXPECT_EQ(read_all<std::int64_t>(*product), p);
    EXPECT_EQ(read_all<double>(*sum), s);
    EXPECT_EQ(read_all<std::uint64_t>(*count), std::vector<std::uint64_t>{c});
}

// The outputs of K over T reduced along `dims` from a source of `layout` (its rows contiguous, so that rows over
// the same states fold in groups) and from the same values with a gap between elements (every run on its own,
// in the same order): the same bits, NaNs apart.
template <class K, class T>
void expect_rows_like_runs(const U64s& shape, const Dims& dims, const Layout& layout, std::mt19937_64& rng) {
    using Out = typename qel::ops::reduction::ReductionKernel<K, T>::Output;
    using Node = qel::ops::reduction::Reduction<Typed<T>, K>;
    std::size_t n = 1;
    for (std::uint64_t e : shape) n *= static_cast<std::size_t>(e);
    std::vector<T> values(n);
    qel::testing::level_diff::stream_of<T>().fill(reinterpret_cast<std::byte*>(values.data()), n, rng);
    Layout apart = layout;
    apart.gap = 2;
    auto grouped = Node::create(typed(Source<T>(shape, values, layout)), dims);
    auto alone = Node::create(typed(Source<T>(shape, values, apart)), dims);
    ASSERT_TRUE(grouped && alone);
    const std::vector<Out> want = read_all<Out>(*alone);
    const std::vector<Out> got = read_all<Out>(*grouped);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if constexpr (std::is_same_v<Out, qel::f16>) {
            ASSERT_TRUE(got[i].bits == want[i].bits || (got[i].is_nan() && want[i].is_nan()))
                << K::NAME << " output " << i;
        } else {
            ASSERT_TRUE(qel::testing::level_diff::same_up_to_nan_choice<Out>(
                reinterpret_cast<const std::byte*>(&got[i]), reinterpret_cast<const std::byte*>(&want[i])))
                << K::NAME << " output " << i;
        }
    }
}

template <class K, class T>
void expect_first_dimension_rows(const char* type) {
    SCOPED_TRACE(::testing::Message() << K::NAME << " of " << type);
    std::mt19937_64 rng(29);
    // Tiles of 1, 3, 9 and 13 rows (passes of every group size), whole rows or cut in columns; a third dimension
    // merged with the columns; a column-major array reduced along its second dimension; rows upwards in memory.
    expect_rows_like_runs<K, T>({13, 37}, {0}, tiled({9, 37}), rng);
    expect_rows_like_runs<K, T>({13, 37}, {0}, tiled({3, 16}), rng);
    expect_rows_like_runs<K, T>({13, 37}, {0}, tiled({1, 37}), rng);
    expect_rows_like_runs<K, T>({13, 37}, {0}, {}, rng);
    expect_rows_like_runs<K, T>({11, 5, 6}, {0}, tiled({11, 5, 6}), rng);
    Layout column_major;
    column_major.memory_order = {1, 0};
    expect_rows_like_runs<K, T>({13, 37}, {1}, column_major, rng);
    Layout upwards = column_major;
    upwards.flip_last = true;
    expect_rows_like_runs<K, T>({13, 37}, {1}, upwards, rng);
    if constexpr (!requires { K::IS_MAX; }) { expect_rows_like_runs<K, T>({6, 4, 9}, {0, 1}, tiled({6, 4, 9}), rng); }
}

TEST(ReductionDriver, FirstDimensionRowsFoldLikeRuns) {
#define QEL_ROWS_SUM_(T)                                                \
    expect_first_dimension_rows<qel::ops::reduction::SumKernel, T>(#T); \
    expect_first_dimension_rows<qel::ops::reduction::MeanKernel, T>(#T);
#define QEL_ROWS_PRODUCT_(T) expect_first_dimension_rows<qel::ops::reduction::ProductKernel, T>(#T);
#define QEL_ROWS_EXTREMA_(T)                                            \
    expect_first_dimension_rows<qel::ops::reduction::MaxKernel, T>(#T); \
    expect_first_dimension_rows<qel::ops::reduction::MinKernel, T>(#T);
#define QEL_ROWS_VARIANCE_(T) expect_first_dimension_rows<qel::ops::reduction::VarianceKernel, T>(#T);
#define QEL_ROWS_ARG_(T) expect_first_dimension_rows<qel::ops::reduction::ArgMaxKernel, T>(#T);
    QEL_FOR_EACH_SUM_REDUCTION_TYPE(QEL_ROWS_SUM_)
    QEL_FOR_EACH_PRODUCT_REDUCTION_TYPE(QEL_ROWS_PRODUCT_)
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ROWS_EXTREMA_)
    QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QEL_ROWS_VARIANCE_)
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ROWS_ARG_)
#undef QEL_ROWS_SUM_
#undef QEL_ROWS_PRODUCT_
#undef QEL_ROWS_EXTREMA_
#undef QEL_ROWS_VARIANCE_
#undef QEL_ROWS_ARG_
    expect_first_dimension_rows<qel::ops::reduction::AllKernel, qel::Bool>("bool");
    expect_first_dimension_rows<qel::ops::reduction::AnyKernel, qel::Bool>("bool");
}

}  // namespace
