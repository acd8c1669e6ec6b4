// The insert-dimension view: shapes and dimension maps, refusals, layout hints, and re-striding reads
// against the source elements.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::insert_dim::InsertDim;
using qel::storage::ReadContext;

using Gaps = std::vector<std::size_t>;

// Builds the source and the view in one step and returns the view itself, so it serves the cases
// where construction succeeds. The refusal tests call InsertDim::create directly because they need
// the error.
InsertDim make(DimDyn shape, const Gaps& gaps, Dtype dtype = scalar(ScalarKind::I16), SourceOptions options = {}) {
    return view_over<InsertDim>(shape, std::move(dtype), std::move(options), nullptr, gaps);
}

// The source index shown at a view index: the new dimensions dropped.
std::function<Index(const Index&)> drop_new_dims(const InsertDim& view) {
    // Entry k of the result comes from view dimension positions[k]. With gaps {2, 0} over a
    // two-dimensional input the positions are [1, 2], so view index [0, 3, 4, 0] becomes source
    // index [3, 4].
    return [positions = view.input_positions()](const Index& i) {
        Index s;
        for (std::uint8_t p : positions) s.push_back(i[p]);
        return s;
    };
}

TEST(InsertDim, ShapesAndDimensionMaps) {
    struct Row {
        DimDyn input;
        // A gap g puts a new dimension of extent 1 before input dimension g, and g equal to the
        // input's ndim appends one at the end. Gaps are numbered against the input, not against
        // the growing output.
        Gaps gaps;
        std::vector<std::uint64_t> shape;
        // Entry k is the output dimension that shows input dimension k.
        std::vector<std::uint8_t> positions;
    };
    // The rows cover repeated gaps, which stack: {1, 1} on {2, 3} gives {2, 1, 1, 3}. The order of
    // the gaps has no effect, so {2, 0} gives one dimension at each end. No gaps leaves the shape
    // alone, a zero-dimensional input has no positions, and the last row reaches exactly 8
    // dimensions.
    const std::vector<Row> rows = {
        {{3}, {0}, {1, 3}, {1}},
        {{3}, {1}, {3, 1}, {0}},
        {{2, 3}, {0, 1}, {1, 2, 1, 3}, {1, 3}},
        {{2, 3}, {1, 1}, {2, 1, 1, 3}, {0, 3}},
        {{5}, {0, 0, 0}, {1, 1, 1, 5}, {3}},
        {{3, 4}, {2, 0}, {1, 3, 4, 1}, {1, 2}},
        {{2, 3, 4}, {3}, {2, 3, 4, 1}, {0, 1, 2}},
        {{2, 3}, {}, {2, 3}, {0, 1}},
        {{}, {0}, {1}, {}},
        {{2, 2, 2, 2, 2, 2, 2}, {7}, {2, 2, 2, 2, 2, 2, 2, 1}, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} gaps [{}]", row.input, fmt::join(row.gaps, ", ")));
        InsertDim view = make(row.input, row.gaps);
        EXPECT_EQ(vec(view.shape()), row.shape);
        EXPECT_EQ(std::vector<std::uint8_t>(view.input_positions().begin(), view.input_positions().end()),
                  row.positions);
        EXPECT_EQ(view.dtype(), scalar(ScalarKind::I16));
    }

    // The one-gap form.
    auto one = InsertDim::create(source({2, 3}, scalar(ScalarKind::U8)), std::size_t{1});
    // The check must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(vec(one->shape()), (std::vector<std::uint64_t>{2, 1, 3}));
}

// Construction takes over the source. When it fails, the source has to be destroyed with it,
// exactly once, and the error has to name the first problem found.
TEST(InsertDim, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn input;
        Gaps gaps;
        ErrorKind kind;
        const char* message;
    };
    // Eight dimensions is the maximum, so one gap is already too many here. With six, it takes
    // three gaps to reach the same 9.
    const DimDyn d8{1, 1, 1, 1, 1, 1, 1, 1};
    const DimDyn d6{1, 1, 1, 1, 1, 1};
    // The allowed gap range includes ndim itself, as the ..= in the messages shows. With several
    // bad gaps the first in list order is reported: {0, 5, 7} names 5, not 7.
    const std::vector<Row> rows = {
        {d8, {0}, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {d6, {0, 0, 0}, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        // The count is checked before the gaps.
        {d6, {9, 9, 9}, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {{2, 3, 4},
         {4},
         ErrorKind::InvalidShapeOperation,
         "dim 4 out of bounds for array of ndim 3 (gap indices must be in 0..=3)"},
        {{2, 3},
         {0, 5, 7},
         ErrorKind::InvalidShapeOperation,
         "dim 5 out of bounds for array of ndim 2 (gap indices must be in 0..=2)"},
        {{},
         {1},
         ErrorKind::InvalidShapeOperation,
         "dim 1 out of bounds for array of ndim 0 (gap indices must be in 0..=0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // The counters are shared with the test so that they can still be read after the source is
        // gone.
        auto stats = std::make_shared<NodeStats>();
        auto made = InsertDim::create(source(row.input, scalar(ScalarKind::U8), stats), row.gaps);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), row.kind);
        EXPECT_EQ(made.error().message(), row.message);
        EXPECT_EQ(stats->destroyed, 1);
    }
    // The single-gap overload has to enforce the same limit as the list form.
    auto one = InsertDim::create(source(d8, scalar(ScalarKind::U8)), std::size_t{0});
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().message(), "Too many dimensions: 9 (max=8)");
}

TEST(InsertDim, HintsFollowTheDimensionMap) {
    SourceOptions options;
    const bool fixed[] = {true, false};
    options.hints = params::ArraySpecDynamic({2, 4}, qel::DimBitmap::from_bools(fixed), 3.5f, {100, 200}, {0, 1});
    // Gaps {2, 0} place the two input dimensions at outputs 1 and 2 and the new ones at 0 and 3.
    // The expectations below follow that map: a new dimension gets block extent 1, is not fixed
    // and has weight 0.
    InsertDim view = make({3, 4}, {2, 0}, scalar(ScalarKind::F32), options);
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    EXPECT_EQ(h.block_shape, (params::BlockShape{1, 2, 4, 1}));
    const bool fixed_out[] = {false, true, false, false};
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::from_bools(fixed_out));
    EXPECT_EQ(h.weights, (params::Weights{0, 100, 200, 0}));
    // The input order [0, 1] is renumbered to [1, 2]. New dimension 0 goes in front of 1, and new
    // dimension 3 finds no greater entry and goes last.
    EXPECT_EQ(h.layout_order, (params::DimOrder{0, 1, 2, 3}));
    // The expected order runs by rising weight, with equal weights in dimension order: 0 and 3
    // have weight 0, then come 100 and 200.
    EXPECT_EQ(h.scale_order, (params::DimOrder{0, 3, 1, 2}));
    EXPECT_EQ(h.elementwise_cost, 3.5f);

    // A new dimension enters the layout order before the first greater entry: [1, 0] -> [2, 0] -> [1, 2, 0].
    SourceOptions column_major;
    column_major.hints = params::ArraySpecDynamic({1, 1}, qel::DimBitmap::filled(2, false), 1.0f, {0, 0}, {1, 0});
    InsertDim column = make({3, 4}, {1}, scalar(ScalarKind::F32), column_major);
    EXPECT_EQ(column.spec().dynamic().layout_order, (params::DimOrder{1, 2, 0}));
    // Both ways of asking for the hints must give the same answer.
    EXPECT_EQ(column.hints(), column.spec().dynamic());
}

TEST(InsertDim, SpecInfoAndKindByte) {
    // Pairs of input tag and view tag: 0 and 1 both become 0, while 2 and 3 both become 2.
    const std::pair<std::uint8_t, std::uint8_t> tags[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}};
    for (auto [in_tag, out_tag] : tags) {
        SourceOptions options;
        options.tag = in_tag;
        InsertDim view = make({2, 3}, {0}, scalar(ScalarKind::U8), options);
        // The cast makes a failure print a number, because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(view.spec().tag(), out_tag) << int(in_tag);
        // Comparing addresses shows that the view refers to the input's shared part itself instead
        // of holding an equal copy.
        EXPECT_EQ(&view.spec().shared(), &view.input().meta().spec.shared());
    }
    InsertDim view = make({2, 3}, {0});
    const auto info = view.info();
    EXPECT_EQ(info.name, "InsertDim");
    ASSERT_EQ(info.children.size(), 1u);
    EXPECT_EQ(info.children[0], &view.input());
    EXPECT_FALSE(view.as_compact().has_value());

    // Wrapped, the handle caches the view's answers.
    ArrayStorageAny handle = ArrayStorageAny::create(std::move(view));
    EXPECT_EQ(vec(handle.meta().shape.extents()), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(handle.meta().spec.tag(), params::SPEC_TAG_LEAF);
}

// Reads each box from a source that returns its own memory and from a pooled one, and compares the
// elements through the dropped-dimension map. It then checks ownership, strides and, without a
// pool, the exact address.
TEST(InsertDim, ReadsRestrideTheInputsResult) {
    struct Row {
        DimDyn input;
        Gaps gaps;
        std::vector<Range> box;
    };
    const std::vector<Row> rows = {
        {{2, 3}, {0}, {{0, 1}, {0, 2}, {0, 3}}},
        {{2, 3}, {1, 1}, {{1, 2}, {0, 1}, {0, 1}, {1, 3}}},
        {{4, 5}, {2, 0}, {{0, 1}, {1, 3}, {2, 5}, {0, 1}}},
        {{4, 5}, {}, {{1, 4}, {0, 5}}},
        {{3}, {0, 1}, {{0, 1}, {1, 3}, {0, 1}}},
        {{}, {0, 0}, {{0, 1}, {0, 1}}},
    };
    ReadContext ctx = make_ctx();
    for (ScalarKind kind : {ScalarKind::U8, ScalarKind::I32, ScalarKind::ComplexF64}) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} gaps [{}] {} pooled {}", row.input, fmt::join(row.gaps, ", "), kind, pooled));
                SourceOptions options;
                options.pooled = pooled;
                InsertDim view = make(row.input, row.gaps, scalar(kind), options);
                // The null destination leaves it to the read to supply the memory.
                auto read = view.read_data(row.box, ctx, nullptr);
                ASSERT_TRUE(read.has_value()) << read.error().message();
                expect_box(*read, row.box, source_of(view.input()), drop_new_dims(view));
                // Ownership passes through from the input's result: a pooled buffer stays owned, a
                // window into the source's memory does not.
                EXPECT_EQ(read->is_owned(), pooled);
                for (std::size_t d = 0; d < view.shape().size(); ++d) {
                    const auto& pos = view.input_positions();
                    // Stride 0 is enough for a new dimension: its extent is 1, so its index is 0
                    // wherever an element exists.
                    if (std::find(pos.begin(), pos.end(), d) == pos.end()) { EXPECT_EQ(read->strides()[d], 0); }
                }
                if (!pooled) {
                    // The input's own memory, from the box's first element.
                    Index first;
                    for (std::uint8_t p : view.input_positions()) first.push_back(row.box[p].start);
                    const SourceNode& src = source_of(view.input());
                    // Recomputes the byte offset of the first element in a row-major source. For
                    // {4, 5} of I32 and a box starting at [1, 2] the strides are 20 and 4, so the
                    // offset is 20 + 8 = 28.
                    std::size_t off = 0;
                    for (std::size_t d = 0; d < first.size(); ++d) {
                        std::size_t stride = src.dtype().itemsize();
                        for (std::size_t e = d + 1; e < first.size(); ++e) stride *= src.shape()[e];
                        off += first[d] * stride;
                    }
                    // Equal pointers show that nothing was copied and that the start of the box is
                    // already folded into the data pointer.
                    EXPECT_EQ(read->data().data(), src.bytes().data() + off);
                }
            }
        }
    }
}

TEST(InsertDim, ReadsIntoTheCallersMemoryThroughItsStrides) {
    ReadContext ctx = make_ctx();
    InsertDim view = make({4, 5}, {2, 0}, scalar(ScalarKind::F64));
    const std::vector<Range> box = {{0, 1}, {1, 4}, {2, 5}, {0, 1}};
    const std::uint64_t extents[] = {1, 3, 3, 1};
    CallerBuf caller(extents, 8, {2, 1, 0, 3}, 2);
    // The strides of the new dimensions are never used.
    caller.strides[0] = 1 << 20;
    caller.strides[3] = -(1 << 20);
    // The view is taken after the strides are changed, so the read is handed the changed values.
    StridedBuf out = caller.view();
    auto read = view.read_data(box, ctx, &out);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_FALSE(read->is_read_only());
    EXPECT_FALSE(read->is_owned());
    EXPECT_EQ(read->data().data(), caller.mem.data());
    // The caller gets its own strides back, the two oversized ones included, not zeros in their
    // place.
    EXPECT_EQ(read->strides(), caller.strides);
    expect_box(*read, box, source_of(view.input()), drop_new_dims(view));

    // A pooled caller buffer is written from its start offset.
    auto pooled = ctx.pool().get(4096, qel::Alignment::of(8));
    // The pointer is saved before the buffer is moved into the destination, so that the result's
    // address can be compared with it.
    std::uint8_t* base = pooled.data();
    // Rows are 72 bytes apart although three F64 elements fill 24, so the destination has gaps.
    // The last element starts at 64 + 2 * 72 + 2 * 8 = 224, well within the 4096 bytes requested.
    StridedBuf pool_out = StridedBuf::owned(64, std::move(pooled), Strides{0, 72, 8, 0});
    auto into_pool = view.read_data(box, ctx, &pool_out);
    ASSERT_TRUE(into_pool.has_value());
    EXPECT_EQ(into_pool->data().data(), base + 64);
    expect_box(*into_pool, box, source_of(view.input()), drop_new_dims(view));
}

TEST(InsertDim, EmptyBoxSkipsTheInput) {
    ReadContext ctx = make_ctx();
    auto stats = std::make_shared<NodeStats>();
    InsertDim view = InsertDim::create(source({2, 3}, scalar(ScalarKind::I32), stats), Gaps{0}).value();
    // The first box is empty along an input dimension, the second along the new one. The second
    // matters because dropping the new dimension would leave {0, 2}, {0, 3}, which is not empty,
    // so emptiness must be judged on the view's own box.
    for (const std::vector<Range>& box :
         {std::vector<Range>{{0, 1}, {1, 1}, {0, 3}}, std::vector<Range>{{0, 0}, {0, 2}, {0, 3}}}) {
        auto read = view.read_data(box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->is_owned());
        // An empty result still carries the rank of the view.
        EXPECT_EQ(read->ndim(), 3u);

        // The buffer is sized for the whole view. With nothing to write, its pointer and strides
        // must still come back unchanged.
        const std::uint64_t extents[] = {1, 2, 3};
        CallerBuf caller(extents, 4, {0, 1, 2});
        StridedBuf out = caller.view();
        auto into = view.read_data(box, ctx, &out);
        ASSERT_TRUE(into.has_value());
        EXPECT_EQ(into->data().data(), caller.mem.data());
        EXPECT_EQ(into->strides(), caller.strides);
    }
    // The count covers both boxes, with and without a destination.
    EXPECT_EQ(stats->reads, 0);
}

TEST(InsertDim, ReadChecksTheCallersBufferFirst) {
    ReadContext ctx = make_ctx();
    InsertDim view = make({2, 3}, {0});
    // The order of checks is an argument because the views differ in it: PermuteDims looks at the
    // number of ranges before the destination, RemoveDim does the reverse.
    expect_request_checks(view, ctx, CheckOrder::DestinationRanksRanges);
}

}  // namespace
