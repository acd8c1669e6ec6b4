// The stack view: refusals, merged layout hints with the new dimension, and slab-wise reads against the
// inputs' elements.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/stack.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::stack::Stack;
using qel::storage::ReadContext;
using CoreArray = Stack::CoreArray;

// Position k along the stacked dimension shows input k whole.
std::function<std::vector<std::uint8_t>(const Index&)> stacked(const Stack& view) {
    // The returned function keeps a reference to the view, so the view must outlive it. The
    // expected bytes come straight from the source node, without going through the view's own read
    // path.
    return [&view](const Index& i) {
        Index s = i;
        const std::uint64_t k = s[view.dim()];
        // Dropping the stacked coordinate leaves an index into one input. With dim 1, the view
        // index {1, 0, 2} gives k = 0 and the input index {1, 2}.
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(view.dim()));
        return source_of(view.inputs()[k].storage()).element(s);
    };
}

// Stacks `count` sources built alike, each with its own NodeStats, so a test can tell which input
// was read. When `stats` is given, the records are appended in stacking order: entry k belongs to
// position k along the new dimension.
Stack make(const DimDyn& shape, std::size_t count, std::size_t dim, const Dtype& dtype, SourceOptions options = {},
           std::vector<std::shared_ptr<NodeStats>>* stats = nullptr) {
    std::vector<CoreArray> arrays;
    for (std::size_t i = 0; i < count; ++i) {
        auto s = std::make_shared<NodeStats>();
        if (stats) stats->push_back(s);
        arrays.emplace_back(source(shape, dtype, s, options));
    }
    auto made = Stack::create(std::move(arrays), dim);
    // The error is touched only when there is one, because `made` holds either a view or an error.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(made).value();
}

TEST(Stack, ReadsMatchTheStackedInputs) {
    // `count` arrays of `shape` stacked at `dim` must give a view of shape `out`. The new extent
    // is the count and lands at index `dim`: four {2, 3} arrays at dim 2 give {2, 3, 4}.
    struct Row {
        DimDyn shape;
        std::size_t count;
        std::size_t dim;
        std::vector<std::uint64_t> out;
    };
    // The rows cover the new dimension first, in the middle and last, as well as scalars, an input
    // with an empty dimension, and seven-dimensional inputs whose view reaches the limit of eight.
    const std::vector<Row> rows = {
        {{4}, 3, 0, {3, 4}},
        {{4}, 3, 1, {4, 3}},
        {{2, 3}, 2, 1, {2, 2, 3}},
        {{2, 3}, 4, 2, {2, 3, 4}},
        {{}, 3, 0, {3}},
        {{2, 0}, 2, 0, {2, 2, 0}},
        // One array at its last position: a new trailing dimension of extent 1.
        {{2, 3}, 1, 2, {2, 3, 1}},
        {{1, 2, 1, 2, 1, 2, 1}, 2, 3, {1, 2, 1, 2, 2, 1, 2, 1}},
    };
    // One context serves every row, so later reads run with whatever state earlier ones left in
    // it.
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                // The trace names the whole combination, since a failing check inside the shared
                // helper would not otherwise say which row, dtype or pooling it came from.
                SCOPED_TRACE(fmt::format("{} x{} dim {} {} pooled {}", row.shape, row.count, row.dim, dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                Stack view = make(row.shape, row.count, row.dim, dtype, options);
                EXPECT_EQ(vec(view.shape()), row.out);
                for (const auto& box : sample_boxes(view.shape(), 40)) {
                    check_reads(view, box, dtype.itemsize(), stacked(view), ctx);
                }
            }
        }
    }
}

TEST(Stack, ReadsOnlyTheRequestedInputs) {
    ReadContext ctx = make_ctx();
    std::vector<std::shared_ptr<NodeStats>> stats;
    Stack view = make({4}, 3, 0, scalar(ScalarKind::I32), {}, &stats);
    // The view is {3, 4}. Rows 1 to 2 select inputs 1 and 2, and columns 1 to 2 select the middle
    // of each, so input 0 must stay untouched.
    const std::vector<Range> box = {{1, 3}, {1, 3}};
    auto read = view.read_data(box, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->is_owned());
    EXPECT_EQ(stats[0]->reads, 0);
    // The range of the stacked dimension is removed before a request goes to an input: {{1, 3},
    // {1, 3}} on the view becomes {{1, 3}} on each selected input.
    EXPECT_EQ(stats[1]->requests, (std::vector<std::vector<Range>>{{{1, 3}}}));
    EXPECT_EQ(stats[2]->requests, (std::vector<std::vector<Range>>{{{1, 3}}}));
    // Each input holds 1, 2, 3, 4, so columns 1 and 2 give 2, 3 once per selected input.
    EXPECT_EQ(values_i32(*read, box), (std::vector<std::int32_t>{2, 3, 2, 3}));

    // One slab is still read into the view's destination; an empty box reads nothing.
    auto one = view.read_data(std::vector<Range>{{0, 1}, {0, 4}}, ctx, nullptr);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->is_owned());
    // The range {2, 2} has no elements, so the box is empty although it spans all three inputs,
    // and the read must still succeed.
    auto empty = view.read_data(std::vector<Range>{{0, 3}, {2, 2}}, ctx, nullptr);
    ASSERT_TRUE(empty.has_value());
    // The total is cumulative over the test: inputs 1 and 2 were read once by the first box, input
    // 0 once by the single slab, and the empty box added nothing.
    EXPECT_EQ(stats[0]->reads + stats[1]->reads + stats[2]->reads, 3);
}

TEST(Stack, ContiguousSlabsAreHandedOverAsExactRuns) {
    // Row-major caller memory, stacked dimension outermost: each input fills one run of exactly its bytes.
    ReadContext ctx = make_ctx();
    std::vector<std::shared_ptr<NodeStats>> stats;
    Stack view = make({2, 3}, 2, 0, scalar(ScalarKind::I32), {}, &stats);
    // The 4 is the size of an i32 element in bytes.
    CallerBuf caller(view.shape(), 4, {0, 1, 2}, 0);
    StridedBuf out = caller.view();
    // The read is given the caller's buffer as its destination, so the stack has to split that
    // memory between its two inputs.
    auto read = view.read_data(full_box(view.shape()), ctx, &out);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(values_i32(*read, full_box(view.shape())),
              (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
    // Each {2, 3} input of 4-byte elements fills 2 * 3 * 4 = 24 bytes. A single entry of 24 shows
    // that the input was asked once for its whole run, not row by row.
    EXPECT_EQ(stats[0]->into_bytes, (std::vector<std::size_t>{24}));
    EXPECT_EQ(stats[1]->into_bytes, (std::vector<std::size_t>{24}));
}

TEST(Stack, Refusals) {
    // `shapes` and `kinds` run in parallel, one entry per array, and must have equal length
    // because the loop below indexes both with the same i.
    struct Row {
        std::vector<DimDyn> shapes;
        std::vector<ScalarKind> kinds;
        std::size_t dim;
        ErrorKind kind;
        const char* message;
    };
    // Eight dimensions are already the maximum, so the one that stacking adds makes nine.
    const DimDyn d8{1, 1, 1, 1, 1, 1, 1, 1};
    // A valid dim may equal the inputs' ndim, which appends the new dimension, so for {4} dim 1 is
    // accepted and dim 2 is the first one refused. In the last row each input fits by itself, but
    // 4 * 2^62 = 2^64 is one more than a u64 can hold.
    const std::vector<Row> rows = {
        {{}, {}, 0, ErrorKind::InvalidShapeOperation, "cannot stack zero arrays"},
        {{{4}, {4}, {4}},
         {ScalarKind::U8, ScalarKind::U8, ScalarKind::U8},
         2,
         ErrorKind::InvalidShapeOperation,
         "dim out of bounds: dim 2 >= array ndim 1"},
        {{d8, d8}, {ScalarKind::U8, ScalarKind::U8}, 0, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {{{2, 3}, {3, 2}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [3, 2]"},
        {{{2, 3}, {2, 3, 1}},
         {ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "cannot stack arrays of different shapes: [2, 3] != [2, 3, 1]"},
        {{{2, 3}, {2, 3}},
         {ScalarKind::I32, ScalarKind::F64},
         0,
         ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: i32 != f64"},
        // The arrays are examined before the dim.
        {{{2, 3}, {2, 3}},
         {ScalarKind::I32, ScalarKind::F64},
         9,
         ErrorKind::UnsupportedDtype,
         "cannot stack arrays of different dtypes: i32 != f64"},
        {{{1ull << 62}, {1ull << 62}, {1ull << 62}, {1ull << 62}},
         {ScalarKind::U8, ScalarKind::U8, ScalarKind::U8, ScalarKind::U8},
         0,
         ErrorKind::InvalidShapeOperation,
         "shape has overflowed u64 product with itemsize 1: [4, 4611686018427387904]"},
    };
    for (const Row& row : rows) {
        std::vector<CoreArray> arrays;
        std::vector<std::shared_ptr<NodeStats>> stats;
        for (std::size_t i = 0; i < row.shapes.size(); ++i) {
            stats.push_back(std::make_shared<NodeStats>());
            // The test keeps its own share of each stats record, so the record can still be read
            // after the node is gone.
            arrays.emplace_back(shape_only(row.shapes[i], scalar(row.kinds[i]), stats.back()));
        }
        auto made = Stack::create(std::move(arrays), row.dim);
        // The error is read below, so a stack that was wrongly accepted has to end the test here.
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), row.kind);
        EXPECT_EQ(made.error().message(), row.message);
        // The arrays were moved into `create`, so a refusal has to release them. Exactly one
        // destruction rules out both a leaked node and a double release.
        for (const auto& s : stats) EXPECT_EQ(s->destroyed, 1);
    }
}

TEST(Stack, HintsGiveTheNewDimensionNothing) {
    SourceOptions first;
    // The two inputs differ in block shape, cost, weights and layout order, so the merged hints
    // show which input each part came from.
    first.hints = params::ArraySpecDynamic({2, 4}, qel::DimBitmap::filled(2, true), 3.0f, {100, 200}, {1, 0});
    SourceOptions second;
    second.hints = params::ArraySpecDynamic({2, 2}, qel::DimBitmap::filled(2, true), 1.0f, {300, 0}, {0, 1});
    std::vector<CoreArray> arrays;
    arrays.emplace_back(source({2, 4}, scalar(ScalarKind::U8), nullptr, first));
    arrays.emplace_back(source({2, 4}, scalar(ScalarKind::U8), nullptr, second));

    // The expected values come from the merge functions themselves, so this test pins how the
    // stack inserts its new dimension and does not fix the merge arithmetic.
    const params::ElementwiseHints select[] = {first.hints->elementwise_hints(), second.hints->elementwise_hints()};
    const double shares[] = {1.0, 1.0};
    const params::BlockLayout blocks[] = {first.hints->block_layout(), second.hints->block_layout()};
    const params::ElementwiseHintsOwned merged = params::combine_select_hints(select, shares);
    const params::BlockLayoutOwned layout = params::combine_block_layout(blocks);

    Stack view = Stack::create(std::move(arrays), 1).value();
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    // Stacking at dim 1 puts the new dimension between the two old ones. It gets block extent 1,
    // is not fixed and has weight 0, while the old entries keep their merged values around it.
    EXPECT_EQ(h.block_shape, (params::BlockShape{layout.block_shape[0], 1, layout.block_shape[1]}));
    const bool fixed[] = {layout.fixed_dims[0], false, layout.fixed_dims[1]};
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::from_bools(fixed));
    EXPECT_EQ(h.weights, (params::Weights{merged.weights[0], 0, merged.weights[1]}));
    // The extra dimension adds nothing to the merged cost.
    EXPECT_EQ(h.elementwise_cost, merged.cost);
    // The costlier first input's order [1, 0] renumbered to [2, 0], then the new dimension before the first
    // greater entry.
    EXPECT_EQ(merged.layout_order, (params::DimOrder{1, 0}));
    EXPECT_EQ(h.layout_order, (params::DimOrder{1, 2, 0}));
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    // The addresses are compared: the view has to share the first input's object, and an equal
    // copy would fail.
    EXPECT_EQ(&view.spec().shared(), &view.inputs()[0].storage().meta().spec.shared());

    const auto info = view.info();
    EXPECT_EQ(info.name, "Stack");
    ASSERT_EQ(info.children.size(), 2u);
    EXPECT_EQ(info.children[1], &view.inputs()[1].storage());
}

}  // namespace
