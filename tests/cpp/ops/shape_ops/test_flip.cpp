// The flip view: refusals, reads against the reversed source indices with and without a caller's buffer,
// and what it answers of its input.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/flip.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::flip::Flip;
using qel::storage::ReadContext;

using Dims = std::vector<std::size_t>;

// The I32 default matters to the worked examples, which read their results through values_i32.
// Stats come last and may be left null when a test does not look at requests.
Flip make(DimDyn shape, const Dims& dims, Dtype dtype = scalar(ScalarKind::I32), SourceOptions options = {},
          std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<Flip>(shape, std::move(dtype), std::move(options), std::move(stats), dims);
}

// Index j of a reversed dimension of extent E shows source index E - 1 - j.
std::function<Index(const Index&)> reversed(const Flip& view) {
    // The view is captured by reference and must outlive the returned function. Indices count from
    // the start of the view, not of the box, and must lie below the extent, or the unsigned
    // subtraction wraps. With extent 4, index 0 shows source index 3.
    return [&view](const Index& i) {
        Index s = i;
        for (std::size_t d = 0; d < s.size(); ++d) {
            if (view.flipped()[d]) s[d] = view.shape()[d] - 1 - i[d];
        }
        return s;
    };
}

TEST(Flip, WorkedExamples) {
    ReadContext ctx = make_ctx();
    struct Row {
        DimDyn shape;
        Dims dims;
        std::vector<Range> box;
        std::vector<std::int32_t> values;
    };
    // The source counts from 1 in row-major order, so a (2, 3) input is 1 2 3 over 4 5 6, and
    // flipping dim 0 swaps the two rows. In the partial row, view indices 1 and 2 show source
    // indices 2 and 1, hence 3, 2.
    const std::vector<Row> rows = {
        {{4}, {0}, {{0, 4}}, {4, 3, 2, 1}},
        {{2, 3}, {0}, {{0, 2}, {0, 3}}, {4, 5, 6, 1, 2, 3}},
        {{2, 3}, {1}, {{0, 2}, {0, 3}}, {3, 2, 1, 6, 5, 4}},
        {{2, 3}, {1, 0}, {{0, 2}, {0, 3}}, {6, 5, 4, 3, 2, 1}},
        // A partial box of a reversed dimension reads the mirrored input positions: [1, 3) of 10 20 30 40.
        {{4}, {0}, {{1, 3}}, {3, 2}},
        {{2, 3}, {}, {{0, 2}, {1, 3}}, {2, 3, 5, 6}},
        {{}, {}, {}, {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} dims [{}]", row.shape, fmt::join(row.dims, ", ")));
        Flip view = make(row.shape, row.dims);
        auto read = view.read_data(row.box, ctx, nullptr);
        ASSERT_TRUE(read.has_value()) << read.error().message();
        // The rows without dims and of rank 0 reverse nothing, so the input's memory would already
        // be right. They too must come back owned.
        EXPECT_EQ(values_i32(*read, row.box), row.values);
        // Never the input's own memory.
        EXPECT_TRUE(read->is_owned());
    }
}

TEST(Flip, ReadsMatchTheReversedSource) {
    struct Row {
        DimDyn shape;
        Dims dims;
    };
    // Flipping an extent of 1 changes nothing, and an extent of 0 has no element to mirror, but
    // both must be accepted. The last row uses eight dimensions and flips neighbours as well as
    // separate ones.
    const std::vector<Row> rows = {
        {{5}, {0}},          {{3, 4}, {0}},    {{3, 4}, {1}},
        {{2, 3, 4}, {2, 0}}, {{2, 3, 4}, {1}}, {{2, 3, 4}, {}},
        {{3, 1, 2}, {1}},    {{0, 3}, {0, 1}}, {{2, 1, 2, 1, 2, 1, 2, 1}, {0, 3, 6, 7}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} dims [{}] {} pooled {}", row.shape, fmt::join(row.dims, ", "), dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                Flip view = make(row.shape, row.dims, dtype, options);
                for (const auto& box : sample_boxes(view.shape(), 40)) {
                    check_reads(view, box, source_of(view.input()), reversed(view), ctx);
                }
            }
        }
    }
}

TEST(Flip, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn shape;
        Dims dims;
        const char* message;
    };
    // Dims are checked in the order given, and for each one the range comes before the duplicate.
    // In 1, 5, 1 the 5 is met before the second 1, while in 1, 1, 5 the duplicate is met first.
    const std::vector<Row> rows = {
        {{2, 3}, {0, 0}, "duplicate dim 0 in flip"},
        {{2, 3}, {2}, "flip dim 2 is out of bounds for array with ndim 2"},
        // The first offending dimension decides; a repeated out-of-range dimension reports the range.
        {{2, 3}, {1, 5, 1}, "flip dim 5 is out of bounds for array with ndim 2"},
        {{2, 3}, {1, 1, 5}, "duplicate dim 1 in flip"},
        {{2, 3}, {7, 7}, "flip dim 7 is out of bounds for array with ndim 2"},
        {{}, {0}, "flip dim 0 is out of bounds for array with ndim 0"},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        auto made = Flip::create(source(row.shape, scalar(ScalarKind::U8), stats), row.dims);
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(made.error().message(), row.message);
        // The input is handed over before the dims are checked, so create must release it on
        // refusal.
        EXPECT_EQ(stats->destroyed, 1);
    }
}

TEST(Flip, AnswersItsInputsShapeDtypeAndHints) {
    SourceOptions options;
    options.hints = params::ArraySpecDynamic({2, 4}, qel::DimBitmap::filled(2, true), 2.5f, {7, 9}, {1, 0});
    Flip view = make({3, 4}, {1}, scalar(ScalarKind::F64), options);
    EXPECT_EQ(vec(view.shape()), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(view.dtype(), scalar(ScalarKind::F64));
    // Flipping changes neither extents nor costs, so the hints pass through whole, unlike in a
    // broadcast, which reweights its stretched dimensions.
    EXPECT_EQ(view.spec().dynamic(), *options.hints);
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(&view.spec().shared(), &view.input().meta().spec.shared());
    EXPECT_EQ(view.info().name, "Flip");
    ASSERT_EQ(view.info().children.size(), 1u);
    EXPECT_EQ(view.info().children[0], &view.input());
    EXPECT_FALSE(view.as_compact().has_value());

    // A new pool destination follows the input's layout order: here column-major.
    ReadContext ctx = make_ctx();
    auto read = view.read_data(full_box(view.shape()), ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    // Column-major for (3, 4) with 8-byte items: dim 0 steps by 8 and dim 1 by 3 * 8 = 24.
    // Row-major would have given 32, 8.
    EXPECT_EQ(read->strides(), (Strides{8, 24}));
}

TEST(Flip, EmptyBoxesStillAskTheInput) {
    ReadContext ctx = make_ctx();
    auto stats = std::make_shared<NodeStats>();
    Flip view = make({2, 3}, {0}, scalar(ScalarKind::I32), {}, stats);
    const std::vector<Range> box = {{1, 1}, {0, 3}};
    auto read = view.read_data(box, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    // The result has no elements, but it keeps the rank of the box.
    EXPECT_EQ(read->ndim(), 2u);
    EXPECT_EQ(stats->reads, 1);
    ASSERT_EQ(stats->requests.size(), 1u);
    // A range [b, e) of a reversed dimension of extent E is mirrored to [E - e, E - b). Here [1,
    // 1) of 2 becomes [2 - 1, 2 - 1), the same empty range.
    EXPECT_EQ(stats->requests[0], (std::vector<Range>{{1, 1}, {0, 3}}));
}

TEST(Flip, ReadRefusals) {
    ReadContext ctx = make_ctx();
    auto stats = std::make_shared<NodeStats>();
    Flip view = make({2, 3}, {0}, scalar(ScalarKind::U8), {}, stats);
    expect_request_checks(view, ctx);
    // Refusals must come before the input is touched, so not one of the requests above may have
    // reached it.
    EXPECT_EQ(stats->reads, 0);
}

}  // namespace
