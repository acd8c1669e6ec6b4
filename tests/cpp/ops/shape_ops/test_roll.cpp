// The roll view: the reduced shift, refusals, and one-box and two-part reads against the rolled source.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/roll.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::roll::Roll;
using qel::storage::ReadContext;

// The trailing `shift` and `dim` are forwarded by `view_over` to the view over a freshly built
// source. Tests that inspect the source's requests pass their own `stats`; the others leave it
// null.
Roll make(DimDyn shape, std::int64_t shift, std::size_t dim, Dtype dtype = scalar(ScalarKind::I32),
          SourceOptions options = {}, std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<Roll>(shape, std::move(dtype), std::move(options), std::move(stats), shift, dim);
}

// Output index i along the rolled dimension shows input index (i - shift) mod n.
std::function<Index(const Index&)> rolled(const Roll& view) {
    // The lambda holds the view by reference, so the view has to outlive the returned function.
    // The callers here keep both within one loop iteration.
    return [&view](const Index& i) {
        Index s = i;
        const std::uint64_t n = view.shape()[view.dim()];
        // The indices are unsigned, so `n` is added before the shift is taken off; `i - shift`
        // alone would wrap below zero for the first outputs. With n = 5 and shift 2, output 0
        // gives (0 + 5 - 2) % 5 = 3. The mapping needs a valid index, which an extent of 0 doesn't
        // have.
        s[view.dim()] = (i[view.dim()] + n - view.shift()) % n;
        return s;
    };
}

TEST(Roll, ReducesTheShift) {
    struct Row {
        std::uint64_t n;
        std::int64_t shift;
        std::uint64_t stored;
    };
    // The stored shift is the non-negative remainder: -7 leaves -2 under C++ `%`, and adding 5
    // gives 3. INT64_MIN leaves -3, hence 2; it can't be negated in 64 bits, so reducing by
    // magnitude would overflow. An extent of 0 must store 0 without taking a remainder by zero.
    const std::vector<Row> rows = {
        {5, 2, 2},  {5, -1, 4},  {5, 7, 2}, {5, -7, 3},        {5, 0, 0},
        {5, 10, 0}, {5, -10, 0}, {0, 3, 0}, {5, INT64_MIN, 2}, {5, INT64_MAX, 2},
    };
    for (const Row& row : rows) {
        // The rolled dimension is the second one, behind an extent of 2, so reducing by the wrong
        // extent shows up: 7 mod 5 is 2 but 7 mod 2 is 1.
        Roll view = make({2, row.n}, row.shift, 1);
        EXPECT_EQ(view.shift(), row.stored) << row.n << " " << row.shift;
    }
}

TEST(Roll, WorkedExamples) {
    ReadContext ctx = make_ctx();
    struct Row {
        std::int64_t shift;
        std::vector<Range> box;
        std::vector<std::int32_t> values;
    };
    // The source counts 1 to 5. With shift 2 the wrap point is output 2: [0, 2) and [2, 5) lie on
    // either side of it, while [1, 3) straddles it and joins the last source element to the first.
    const std::vector<Row> rows = {
        {2, {{0, 5}}, {4, 5, 1, 2, 3}}, {-1, {{0, 5}}, {2, 3, 4, 5, 1}}, {2, {{0, 2}}, {4, 5}},
        {2, {{2, 5}}, {1, 2, 3}},       {2, {{1, 3}}, {5, 1}},
    };
    for (const Row& row : rows) {
        Roll view = make({5}, row.shift, 0);
        auto read = view.read_data(row.box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(values_i32(*read, row.box), row.values) << row.shift;
    }
}

TEST(Roll, ReadsMatchTheRolledSource) {
    struct Row {
        DimDyn shape;
        std::int64_t shift;
        std::size_t dim;
    };
    // Besides plain rolls in both directions, the rows cover a stored shift of 0, an empty rolled
    // dimension, an empty dimension beside the rolled one, and a roll of the last of 8 dimensions.
    const std::vector<Row> rows = {
        {{5}, 2, 0},    {{5}, -1, 0},       {{3, 4}, 1, 0},
        {{3, 4}, 3, 1}, {{2, 3, 4}, -2, 2}, {{2, 3, 4}, 0, 1},
        {{0, 3}, 5, 0}, {{4, 0}, 1, 0},     {{2, 1, 2, 1, 2, 1, 2, 3}, 1, 7},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} shift {} dim {} {} pooled {}", row.shape, row.shift, row.dim, dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                Roll view = make(row.shape, row.shift, row.dim, dtype, options);
                // The expected values come from the index formula in `rolled`, not from how the
                // view splits a box, so one-box and two-part reads are held to the same answer.
                for (const auto& box : sample_boxes(view.shape(), 60)) {
                    check_reads(view, box, source_of(view.input()), rolled(view), ctx);
                }
            }
        }
    }
}

TEST(Roll, ReadStrategies) {
    ReadContext ctx = make_ctx();
    struct Row {
        std::vector<Range> box;
        std::vector<std::vector<Range>> requests;
        // True when the input's own read-only result is returned as it is; a result assembled from
        // two parts is a buffer the view filled itself, and that one is writable.
        bool passed_through;
    };
    // n = 5, s = 2.
    const std::vector<Row> rows = {
        // Wholly after the wrap point: shifted by -s; wholly before it: by n - s.
        {{{0, 2}, {2, 5}}, {{{0, 2}, {0, 3}}}, true},
        {{{0, 2}, {0, 2}}, {{{0, 2}, {3, 5}}}, true},
        // Empty ranges of the rolled dimension are passed on too.
        {{{0, 2}, {3, 3}}, {{{0, 2}, {1, 1}}}, true},
        {{{0, 2}, {1, 1}}, {{{0, 2}, {4, 4}}}, true},
        // Across the wrap point: two parts, the first from the end of the input.
        {{{0, 2}, {0, 5}}, {{{0, 2}, {3, 5}}, {{0, 2}, {0, 3}}}, false},
        // An empty range in another dimension on the two-part path reads nothing.
        {{{1, 1}, {1, 4}}, {}, false},
    };
    for (const Row& row : rows) {
        // Fresh stats for each row, so the recorded requests belong to this row's view alone.
        auto stats = std::make_shared<NodeStats>();
        Roll view = make({2, 5}, 2, 1, scalar(ScalarKind::I32), {}, stats);
        auto read = view.read_data(row.box, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        // This compares the number and the order of the requests as well as their ranges. It has
        // to come before the second read below, which goes through the same source and would add
        // its own requests to the list.
        EXPECT_EQ(stats->requests, row.requests);
        EXPECT_EQ(read->is_read_only(), row.passed_through);

        // The one-box path hands the caller's buffer to the input unchanged.
        std::vector<std::uint64_t> extents;
        // The destination has the extents of the requested box, not of the whole view; a box such
        // as {1, 1} gives an extent of 0.
        for (const Range& r : row.box) extents.push_back(r.len());
        CallerBuf caller(extents, 4, {1, 0}, 1);
        StridedBuf out = caller.view();
        auto into = view.read_data(row.box, ctx, &out);
        ASSERT_TRUE(into.has_value());
        // The same address and the same strides show that the answer sits in the caller's memory
        // in the caller's layout. This runs for the two-part and empty rows too, so those paths
        // must honour the buffer as well.
        EXPECT_EQ(into->data().data(), caller.mem.data());
        EXPECT_EQ(into->strides(), caller.strides);
    }
}

TEST(Roll, RefusalsAndAnswers) {
    auto stats = std::make_shared<NodeStats>();
    // Dimension 2 is the first invalid one for two dimensions, which pins the boundary of the
    // check.
    auto made = Roll::create(source({2, 3}, scalar(ScalarKind::U8), stats), 1, 2);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(made.error().message(), "roll dim 2 is out of bounds for array with ndim 2");
    // The source is handed over to `create`, so a refusal has to destroy it exactly once.
    EXPECT_EQ(stats->destroyed, 1);
    // An array without dimensions has nothing to roll, so even dimension 0 is refused.
    auto scalar0 = Roll::create(source({}, scalar(ScalarKind::U8)), 1, 0);
    ASSERT_FALSE(scalar0.has_value());
    EXPECT_EQ(scalar0.error().message(), "roll dim 0 is out of bounds for array with ndim 0");

    SourceOptions options;
    // Rolling changes neither extents nor strides, so these distinctive hints must come through
    // field for field; what differs is the tag, which becomes derived.
    options.hints = params::ArraySpecDynamic({2, 3}, qel::DimBitmap::filled(2, true), 2.0f, {1, 2}, {1, 0});
    Roll view = make({2, 3}, 1, 1, scalar(ScalarKind::F64), options);
    EXPECT_EQ(vec(view.shape()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(view.dtype(), scalar(ScalarKind::F64));
    EXPECT_EQ(view.spec().dynamic(), *options.hints);
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(view.info().name, "Roll");
    EXPECT_EQ(view.info().children[0], &view.input());

    ReadContext ctx = make_ctx();
    expect_request_checks(view, ctx);
}

}  // namespace
