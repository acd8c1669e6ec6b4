// The concatenate view: refusals, merged layout hints, and reads into one destination against the inputs'
// elements, with the inputs each read asks.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/concatenate.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::concatenate::Concatenate;
using qel::storage::ReadContext;
using CoreArray = Concatenate::CoreArray;

// Entry k of stats belongs to the node in entry k of arrays. The stats are shared, so a test can
// move arrays into a view and still see what each input was asked.
struct Inputs {
    std::vector<CoreArray> arrays;
    std::vector<std::shared_ptr<NodeStats>> stats;
};

// Each input gets stats of its own but a copy of the same options. Tests that need different hints
// or dtypes per input build their arrays by hand.
Inputs inputs(const std::vector<DimDyn>& shapes, const Dtype& dtype, SourceOptions options = {}) {
    Inputs in;
    for (const DimDyn& shape : shapes) {
        in.stats.push_back(std::make_shared<NodeStats>());
        in.arrays.emplace_back(source(shape, dtype, in.stats.back(), options));
    }
    return in;
}

// The element of the input that covers a view index along the joined dimension.
std::function<std::vector<std::uint8_t>(const Index&)> joined(const Concatenate& view) {
    // The view is captured by reference, so the returned function must not outlive it or be used
    // after it is moved.
    return [&view](const Index& i) {
        // This finds the first input whose end lies beyond the index. Comparing with <= steps over
        // inputs of extent 0: with ends 0, 3, 3, 4, index 3 passes the first three and lands on
        // input 3. An index outside the view would run past the last end.
        std::size_t k = 0;
        while (view.ends()[k] <= i[view.dim()]) ++k;
        Index s = i;
        // Ends are running totals, so the previous end is where input k starts. With ends 3, 5,
        // view index 4 belongs to input 1 at position 4 - 3 = 1.
        s[view.dim()] -= k == 0 ? 0 : view.ends()[k - 1];
        return source_of(view.inputs()[k].storage()).element(s);
    };
}

TEST(Concatenate, ReadsMatchTheJoinedInputs) {
    struct Row {
        std::vector<DimDyn> shapes;
        std::size_t dim;
        std::vector<std::uint64_t> shape;
    };
    // The fourth row has extent 0 inputs first and in the middle, which gives repeated ends. The
    // others cover inner and outer joins, a single input, and eight dimensions joined along the
    // last.
    const std::vector<Row> rows = {
        {{{3}, {2}}, 0, {5}},
        {{{2, 3}, {2, 4}}, 1, {2, 7}},
        {{{1, 3}, {2, 3}, {1, 3}}, 0, {4, 3}},
        {{{2, 0, 2}, {2, 3, 2}, {2, 0, 2}, {2, 1, 2}}, 1, {2, 4, 2}},
        {{{2, 2}}, 0, {2, 2}},
        {{{1, 1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 1, 1}}, 7, {1, 1, 1, 1, 1, 1, 1, 3}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(fmt::format("{} dim {} pooled {}", dtype, row.dim, pooled));
                SourceOptions options;
                options.pooled = pooled;
                // Only the arrays are taken from the temporary. Its stats are let go, since this
                // test compares elements and not requests.
                auto made = Concatenate::create(inputs(row.shapes, dtype, options).arrays, row.dim);
                ASSERT_TRUE(made.has_value()) << made.error().message();
                EXPECT_EQ(vec(made->shape()), row.shape);
                for (const auto& box : sample_boxes(made->shape(), 40)) {
                    // No single source stands behind the view, so the item size is passed
                    // separately and joined picks the input for each element.
                    check_reads(*made, box, dtype.itemsize(), joined(*made), ctx);
                }
            }
        }
    }
}

TEST(Concatenate, ReadsOnlyTheInputsARequestOverlaps) {
    ReadContext ctx = make_ctx();
    Inputs in = inputs({{3, 2}, {2, 2}}, scalar(ScalarKind::I32));
    auto view = Concatenate::create(std::move(in.arrays), 0).value();
    // The ends are the running sums of the extents along the joined dimension: 3, then 3 + 2 = 5.
    EXPECT_EQ(view.ends(), (std::vector<std::uint64_t>{3, 5}));

    // [2, 4) reads [2, 3) of the first input into row 0 and [0, 1) of the second into row 1.
    const std::vector<Range> box = {{2, 4}, {0, 2}};
    auto read = view.read_data(box, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(in.stats[0]->requests, (std::vector<std::vector<Range>>{{{2, 3}, {0, 2}}}));
    EXPECT_EQ(in.stats[1]->requests, (std::vector<std::vector<Range>>{{{0, 1}, {0, 2}}}));
    // Each source counts from 1 in row-major order. Row 2 of the 3 x 2 input holds 5, 6 and row 0
    // of the second holds 1, 2, so swapped or shifted parts would show.
    EXPECT_EQ(values_i32(*read, box), (std::vector<std::int32_t>{5, 6, 1, 2}));

    // Inside one input: only that input, and still into the view's own destination.
    auto inside = view.read_data(std::vector<Range>{{3, 5}, {1, 2}}, ctx, nullptr);
    ASSERT_TRUE(inside.has_value());
    // A request inside one input could have been answered with that input's memory. The result
    // must be owned all the same.
    EXPECT_TRUE(inside->is_owned());
    // The counters run on from the read above: the first input stays at 1, and only the second
    // goes up, to 2.
    EXPECT_EQ(in.stats[0]->reads, 1);
    EXPECT_EQ(in.stats[1]->reads, 2);

    // An empty box reads nothing.
    auto empty = view.read_data(std::vector<Range>{{0, 5}, {1, 1}}, ctx, nullptr);
    ASSERT_TRUE(empty.has_value());
    // The sum 1 + 2 = 3 is unchanged. The joined range [0, 5) overlaps both inputs, but the other
    // range is empty and that is enough to skip them.
    EXPECT_EQ(in.stats[0]->reads + in.stats[1]->reads, 3);
}

TEST(Concatenate, ManyInputsAreFoundBySearch) {
    // More than 32 inputs, extents 0, 1 and 2 in turn: the first input of a request is found by binary search.
    ReadContext ctx = make_ctx();
    std::vector<DimDyn> shapes;
    for (std::uint64_t k = 0; k < 40; ++k) shapes.push_back(DimDyn{k % 3, 2});
    Inputs in = inputs(shapes, scalar(ScalarKind::I16));
    auto view = Concatenate::create(std::move(in.arrays), 0).value();
    // Extents 0, 1, 2 add up to 3 over 13 full rounds, and the 40th input adds 0, which makes 39.
    EXPECT_EQ(view.shape()[0], 39u);
    // The ends start 0, 1, 3, 3, 4, so view index 3 must skip two equal ends and reach input 4.
    // The reference in joined scans from the front, so it does not share a mistake in the binary
    // search.
    for (const auto& box : sample_boxes(view.shape(), 200)) check_reads(view, box, 2, joined(view), ctx);
}

TEST(Concatenate, Refusals) {
    struct Row {
        std::vector<DimDyn> shapes;
        std::vector<ScalarKind> kinds;
        std::size_t dim;
        ErrorKind kind;
        const char* message;
    };
    // Inputs are joined one after another, and the first that does not fit decides the message. A
    // different rank counts as a different shape. In the overflow rows 2^62 + 2^62 = 2^63 fits,
    // but times 2 it is 2^64. The sum 2^63 + 2^63 does not fit at all and is printed as 2^64 - 1,
    // refused even though the other extent is 0.
    const std::vector<Row> rows = {
        {{}, {}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"},
        {{{2, 3}, {2, 3}},
         {ScalarKind::U8, ScalarKind::U8},
         2,
         ErrorKind::InvalidShapeOperation,
         "concat dim 2 out of bounds for arrays with ndim 2"},
        {{{}, {}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "concat dim 0 out of bounds for arrays with ndim 0"},
        {{{2, 3}, {2, 4}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 4]"},
        // The joined shape so far is printed first.
        {{{1, 3}, {2, 3}, {1, 4}},
         {ScalarKind::U8, ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [3, 3] != [1, 4]"},
        {{{2, 3}, {2}},
         {ScalarKind::U8, ScalarKind::U8},
         1,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2]"},
        {{{2, 3}, {2, 3}},
         {ScalarKind::I32, ScalarKind::F64},
         0,
         ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: i32 != f64"},
        // For one array the shape comes before the dtype.
        {{{2, 3}, {2, 4}},
         {ScalarKind::I32, ScalarKind::F64},
         0,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 4]"},
        {{{1ull << 62, 2}, {1ull << 62, 2}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "shape has overflowed u64 product with itemsize 1: [9223372036854775808, 2]"},
        // A sum of extents beyond u64 is reported as the overflow it implies.
        {{{1ull << 63, 0}, {1ull << 63, 0}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "shape has overflowed u64 product with itemsize 1: [18446744073709551615, 0]"},
    };
    for (const Row& row : rows) {
        std::vector<CoreArray> arrays;
        std::vector<std::shared_ptr<NodeStats>> stats;
        for (std::size_t i = 0; i < row.shapes.size(); ++i) {
            stats.push_back(std::make_shared<NodeStats>());
            // Extents such as 2^62 could not be backed by real elements, so these inputs are made
            // with shape_only. The kinds are matched to the shapes by position.
            arrays.emplace_back(shape_only(row.shapes[i], scalar(row.kinds[i]), stats.back()));
        }
        auto made = Concatenate::create(std::move(arrays), row.dim);
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), row.kind);
        EXPECT_EQ(made.error().message(), row.message);
        // Every input must be released exactly once, including those after the one that caused the
        // refusal. The row without arrays has nothing to check here.
        for (const auto& s : stats) EXPECT_EQ(s->destroyed, 1);
    }
}

TEST(Concatenate, HintsMergeTheInputs) {
    SourceOptions first;
    // The two inputs differ in block extent along dim 0, cost, weights and layout order, so taking
    // any one of them whole would not give the merged result.
    first.hints = params::ArraySpecDynamic({2, 4}, qel::DimBitmap::filled(2, true), 3.0f, {100, 200}, {1, 0});
    SourceOptions second;
    second.hints = params::ArraySpecDynamic({4, 4}, qel::DimBitmap::filled(2, true), 1.0f, {300, 0}, {0, 1});
    std::vector<CoreArray> arrays;
    arrays.emplace_back(source({1, 4}, scalar(ScalarKind::U8), nullptr, first));
    arrays.emplace_back(source({3, 4}, scalar(ScalarKind::U8), nullptr, second));

    // The references: the core's own merge functions over the inputs' hints, shares by extent along dim 0.
    const params::ElementwiseHints select[] = {first.hints->elementwise_hints(), second.hints->elementwise_hints()};
    // The shares are the inputs' extents along the joined dimension, 1 and 3, and must stand in
    // the same order as the hints.
    const double shares[] = {1.0, 3.0};
    const params::BlockLayout blocks[] = {first.hints->block_layout(), second.hints->block_layout()};
    const params::ArraySpecDynamic expected(params::combine_block_layout(blocks),
                                            params::combine_select_hints(select, shares));

    auto view = Concatenate::create(std::move(arrays), 0).value();
    // This pins which hints and shares the view passes to the merge functions. The literal checks
    // below pin part of the outcome, so a change in the merge functions themselves does not go
    // unseen.
    EXPECT_EQ(view.spec().dynamic(), expected);
    // Block extents 2 and 4 along dim 0 merge to 4, and dim 1 is 4 in both.
    EXPECT_EQ(view.spec().dynamic().block_shape, (params::BlockShape{4, 4}));
    // Dim 0 differs in block extent between the inputs: no longer fixed.
    const bool fixed[] = {false, true};
    EXPECT_EQ(view.spec().dynamic().fixed_dims, qel::DimBitmap::from_bools(fixed));
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    // Hints are merged, but the shared part of the spec comes from the first input alone, and is
    // the same object.
    EXPECT_EQ(&view.spec().shared(), &view.inputs()[0].storage().meta().spec.shared());
    EXPECT_EQ(view.dtype(), scalar(ScalarKind::U8));

    const auto info = view.info();
    EXPECT_EQ(info.name, "Concatenate");
    ASSERT_EQ(info.children.size(), 2u);
    // Children keep the order of the inputs and point to the storage held inside the view, so info
    // must not outlive it.
    EXPECT_EQ(info.children[0], &view.inputs()[0].storage());
    EXPECT_EQ(info.children[1], &view.inputs()[1].storage());
}

TEST(Concatenate, ContiguousPartsAreHandedOverAsExactRuns) {
    // Row-major destination, joined dimension outermost: each input fills one run of exactly its bytes.
    ReadContext ctx = make_ctx();
    Inputs in = inputs({{2, 3}, {1, 3}}, scalar(ScalarKind::I32));
    auto view = Concatenate::create(std::move(in.arrays), 0).value();
    const std::uint64_t extents[] = {3, 3};
    CallerBuf caller(extents, 4, {0, 1}, 0);
    StridedBuf out = caller.view();
    auto read = view.read_data(full_box(view.shape()), ctx, &out);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(values_i32(*read, full_box(view.shape())), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 1, 2, 3}));
    // The parts take 2 * 3 * 4 = 24 and 1 * 3 * 4 = 12 bytes. A larger figure would mean an input
    // was given room that belongs to its neighbour.
    EXPECT_EQ(in.stats[0]->into_bytes, (std::vector<std::size_t>{24}));
    EXPECT_EQ(in.stats[1]->into_bytes, (std::vector<std::size_t>{12}));
}

}  // namespace
