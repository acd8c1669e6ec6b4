// The remove-dimension view: shapes and dimension maps, refusals, layout hints, and re-striding reads.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/remove_dim.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::remove_dim::RemoveDim;
using qel::storage::ReadContext;

using Dims = std::vector<std::size_t>;

// Unlike the helpers for the other two re-striding views, this one also accepts counters, because
// one read test inspects the box that reaches the input.
RemoveDim make(DimDyn shape, const Dims& dims, Dtype dtype = scalar(ScalarKind::I16), SourceOptions options = {},
               std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<RemoveDim>(shape, std::move(dtype), std::move(options), std::move(stats), dims);
}

// The source index shown at a view index: 0 at every removed dimension.
std::function<Index(const Index&)> with_removed(const RemoveDim& view) {
    return [&view](const Index& i) {
        // The index starts as zeros in the input's rank, and only kept dimensions are overwritten.
        // With {4, 1, 5} and dimension 1 removed, view index [3, 2] becomes [3, 0, 2]. The view is
        // held by reference and must outlive the function.
        Index s(view.input().meta().shape.ndim(), 0);
        for (std::size_t k = 0; k < i.size(); ++k) s[view.kept_dims()[k]] = i[k];
        return s;
    };
}

TEST(RemoveDim, ShapesAndReads) {
    struct Row {
        DimDyn input;
        Dims dims;
        std::vector<std::uint64_t> shape;
        // Entry k is the input dimension shown at view dimension k, in ascending order whatever
        // the order of dims.
        std::vector<std::uint8_t> kept;
    };
    // {0, 2} and {2, 0} must give the same view. Removing nothing is allowed, removing the sole
    // dimension leaves a zero-dimensional view, and the last row removes seven of the maximum
    // eight.
    const std::vector<Row> rows = {
        {{1, 3}, {0}, {3}, {1}},
        {{1, 2, 1}, {0, 2}, {2}, {1}},
        {{1, 2, 1}, {2, 0}, {2}, {1}},
        {{2, 3}, {}, {2, 3}, {0, 1}},
        {{1}, {0}, {}, {}},
        {{4, 1, 5}, {1}, {4, 5}, {0, 2}},
        {{1, 1, 1, 1, 1, 1, 1, 3}, {0, 1, 2, 3, 4, 5, 6}, {3}, {7}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} dims [{}] {} pooled {}", row.input, fmt::join(row.dims, ", "), dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                RemoveDim view = make(row.input, row.dims, dtype, options);
                EXPECT_EQ(vec(view.shape()), row.shape);
                EXPECT_EQ(std::vector<std::uint8_t>(view.kept_dims().begin(), view.kept_dims().end()), row.kept);
                // The boxes have the view's rank. The read must widen them to the input's rank
                // before passing them on.
                for (const auto& box : sample_boxes(view.shape(), 30)) {
                    check_reads(view, box, source_of(view.input()), with_removed(view), ctx);
                }
            }
        }
    }
}

TEST(RemoveDim, ReadsRestrideTheInputsMemory) {
    ReadContext ctx = make_ctx();
    RemoveDim view = make({1, 3, 1, 4}, {2, 0}, scalar(ScalarKind::F32));
    auto read = view.read_data(full_box(view.shape()), ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->is_read_only());
    EXPECT_EQ(read->data().data(), source_of(view.input()).bytes().data());
    // The input's row-major strides are 48, 16, 16 and 4. Keeping dimensions 1 and 3 leaves 16 and
    // 4.
    EXPECT_EQ(read->strides(), (Strides{16, 4}));

    // Into a caller's buffer the removed dimensions get stride 0 in the view the input receives.
    auto stats = std::make_shared<NodeStats>();
    // The counters go to the source node, which records the ranges of every read it receives.
    RemoveDim counted = make({1, 3, 1, 4}, {0, 2}, scalar(ScalarKind::F32), {}, stats);
    const std::uint64_t extents[] = {3, 4};
    CallerBuf caller(extents, 4, {1, 0}, 2);
    StridedBuf out = caller.view();
    auto into = counted.read_data(full_box(counted.shape()), ctx, &out);
    ASSERT_TRUE(into.has_value());
    // The caller's two strides come back as given, without the entries added for the input's four
    // dimensions.
    EXPECT_EQ(into->strides(), caller.strides);
    // The range 0..1 is put back at each removed dimension, so the input sees a box of its own
    // rank.
    EXPECT_EQ(stats->requests.back(), (std::vector<Range>{{0, 1}, {0, 3}, {0, 1}, {0, 4}}));
}

TEST(RemoveDim, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn input;
        Dims dims;
        const char* message;
    };
    // The upper bound in the messages is exclusive: removing needs an existing dimension, whereas
    // a gap for InsertDim may equal ndim. In {2, 3, 0} the 3 is reported before the 0 of extent 2
    // is reached, and in {1, 0, 1} the 0 is reported before the repeated 1.
    const std::vector<Row> rows = {
        {{1, 3}, {1}, "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"},
        {{1, 3}, {0, 0}, "duplicate dim 0"},
        {{1, 3}, {2}, "dim 2 out of bounds for array of ndim 2 (dim indices must be in 0..2)"},
        // Per dimension: range, then repetition, then extent; the first offending dimension decides.
        {{2, 1, 1}, {2, 3, 0}, "dim 3 out of bounds for array of ndim 3 (dim indices must be in 0..3)"},
        {{2, 1, 1}, {1, 0, 1}, "cannot remove dim 0 with size 2 (only size-1 dims can be removed)"},
        {{}, {0}, "dim 0 out of bounds for array of ndim 0 (dim indices must be in 0..0)"},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        auto made = RemoveDim::create(source(row.input, scalar(ScalarKind::U8), stats), row.dims);
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(made.error().message(), row.message);
        EXPECT_EQ(stats->destroyed, 1);
    }
    // More than 8 dims is the caller's fault.
    const Dims nine(9, 0);
    EXPECT_EQ(panic_message([&] { (void)RemoveDim::create(source({1}, scalar(ScalarKind::U8)), nine); }),
              "assertion failed: ndim <= NDIM_MAX");
}

TEST(RemoveDim, HintsKeepTheKeptDimensions) {
    SourceOptions options;
    const bool fixed[] = {true, false, true};
    options.hints =
        params::ArraySpecDynamic({1, 2, 1}, qel::DimBitmap::from_bools(fixed), 4.0f, {10, 20, 30}, {2, 0, 1});
    // Only input dimension 1 remains. Its number becomes 0, so the layout order {2, 0, 1} shrinks
    // to {1} and is then renumbered to {0}.
    RemoveDim view = make({1, 2, 1}, {0, 2}, scalar(ScalarKind::U8), options);
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    EXPECT_EQ(h.block_shape, (params::BlockShape{2}));
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::filled(1, false));
    EXPECT_EQ(h.weights, (params::Weights{20}));
    EXPECT_EQ(h.layout_order, (params::DimOrder{0}));
    EXPECT_EQ(h.elementwise_cost, 4.0f);

    // The same options object can be reused because make takes it by value. The fixed flags are
    // the same array as above, here with both kept dimensions marked true.
    options.hints = params::ArraySpecDynamic({3, 1, 5}, qel::DimBitmap::from_bools(fixed), 1.0f, {1, 2, 3}, {2, 1, 0});
    RemoveDim middle = make({4, 1, 5}, {1}, scalar(ScalarKind::U8), options);
    EXPECT_EQ(middle.hints().block_shape, (params::BlockShape{3, 5}));
    const bool fixed_out[] = {true, true};
    EXPECT_EQ(middle.hints().fixed_dims, qel::DimBitmap::from_bools(fixed_out));
    // Dropping 1 from {2, 1, 0} leaves {2, 0}. Input 2 is now output 1, so the order becomes {1,
    // 0}, and the relative order survives the renumbering.
    EXPECT_EQ(middle.hints().layout_order, (params::DimOrder{1, 0}));
    // The kept weights are 1 and 3, and the expected order runs from the lighter to the heavier.
    EXPECT_EQ(middle.hints().scale_order, (params::DimOrder{0, 1}));
}

TEST(RemoveDim, SpecInfoAndKindByte) {
    // Removing a dimension maps the tags as inserting one does: 0 and 1 give 0, 2 and 3 give 2.
    const std::pair<std::uint8_t, std::uint8_t> tags[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}};
    for (auto [in_tag, out_tag] : tags) {
        SourceOptions options;
        options.tag = in_tag;
        RemoveDim view = make({1, 3}, {0}, scalar(ScalarKind::U8), options);
        EXPECT_EQ(view.spec().tag(), out_tag) << int(in_tag);
    }
    RemoveDim view = make({1, 3}, {0});
    EXPECT_EQ(view.info().name, "RemoveDim");
    ASSERT_EQ(view.info().children.size(), 1u);
    EXPECT_EQ(view.info().children[0], &view.input());
    // The shared part is the input's own object, checked by address, so equal contents would not
    // be enough.
    EXPECT_EQ(&view.spec().shared(), &view.input().meta().spec.shared());
}

TEST(RemoveDim, RangesAreCheckedByTheInput) {
    ReadContext ctx = make_ctx();
    // Removing dimension 0 of {1, 5} leaves a view of shape {5} whose dimension 0 is the input's
    // dimension 1.
    RemoveDim view = make({1, 5}, {0});
    std::vector<std::uint8_t> mem(64);
    // Both destinations have the one stride this view needs, so they differ only in being
    // writable. A refusal of this one therefore cannot come from its rank.
    StridedBuf read_only = StridedBuf::read_only(mem.data(), mem.size(), Strides{2});
    StridedBuf good = StridedBuf::writable(mem.data(), mem.size(), Strides{2});
    const std::vector<Refusal> rows = {
        // The destination is checked before the number of ranges.
        {{}, &read_only, "out buffer must be a writable destination, not a read-only view"},
        {{}, &good, "Index has different number of dimensions 0 than shape 1"},
        // The input's message names the input's dimension.
        {{{0, 7}}, nullptr, "Index range 0..7 out of bounds for shape dimension 1 with size 5"},
        {{{0, 7}}, &good, "Index range 0..7 out of bounds for shape dimension 1 with size 5"},
    };
    expect_refusals(view, ctx, rows);
}

}  // namespace
