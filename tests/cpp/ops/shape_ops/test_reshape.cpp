// The reshape view: refusals, layout hints from the construction pairing, and piecewise reads against the
// row-major reinterpretation of the source, with the number of input reads the read pairing implies.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/reshape.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::reshape::Reshape;
using qel::storage::ReadContext;

using Shape = std::vector<std::uint64_t>;

Reshape make(DimDyn input, const Shape& shape, Dtype dtype = scalar(ScalarKind::I32), SourceOptions options = {},
             std::shared_ptr<NodeStats> stats = nullptr) {
    return view_over<Reshape>(input, std::move(dtype), std::move(options), std::move(stats), shape);
}

// The source index at the same row-major position.
std::function<Index(const Index&)> row_major(std::span<const std::uint64_t> from, std::span<const std::uint64_t> to) {
    return [from = vec(from), to = vec(to)](const Index& i) {
        std::uint64_t linear = 0;
        for (std::size_t d = 0; d < from.size(); ++d) linear = linear * from[d] + i[d];
        Index s(to.size());
        for (std::size_t d = to.size(); d-- > 0;) {
            s[d] = linear % to[d];
            linear /= to[d];
        }
        return s;
    };
}

TEST(Reshape, ReadsMatchTheRowMajorReinterpretation) {
    struct Row {
        DimDyn input;
        Shape shape;
    };
    const std::vector<Row> rows = {
        {{4, 6}, {4, 2, 3}}, {{2, 1, 3}, {2, 3}}, {{6}, {2, 3}},          {{2, 3}, {3, 2}},
        {{3, 4}, {3, 1, 4}}, {{2, 3}, {6}},       {{2, 2, 3}, {4, 3}},    {{1}, {}},
        {{}, {1, 1}},        {{0, 3}, {3, 0}},    {{2, 3, 4}, {4, 3, 2}}, {{2, 2, 2, 2, 2, 2, 2, 2}, {16, 16}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} -> [{}] {} pooled {}", row.input, fmt::join(row.shape, ", "), dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                Reshape view = make(row.input, row.shape, dtype, options);
                EXPECT_EQ(vec(view.shape()), row.shape);
                for (const auto& box : sample_boxes(view.shape(), 30)) {
                    check_reads(view, box, source_of(view.input()),
                                row_major(view.shape(), view.input().meta().shape.extents()), ctx);
                }
            }
        }
    }
}

TEST(Reshape, InputReadsServeWholeRuns) {
    struct Row {
        DimDyn input;
        Shape shape;
        std::vector<Range> request;  // empty: the whole box
        int reads;
        std::vector<Range> first_request;
    };
    const std::vector<Row> rows = {
        // Output 0 pairs with input 0; the unpaired [2, 3] is one run of the input's rows.
        {{4, 6}, {4, 2, 3}, {}, 1, {{0, 4}, {0, 6}}},
        // Both pair (input 1 passed over): one read.
        {{2, 1, 3}, {2, 3}, {}, 1, {{0, 2}, {0, 1}, {0, 3}}},
        // Nothing pairs, but the whole box is one run of consecutive elements.
        {{6}, {2, 3}, {}, 1, {{0, 6}}},
        {{2, 3}, {3, 2}, {}, 1, {{0, 2}, {0, 3}}},
        {{3, 4}, {3, 1, 4}, {}, 1, {{0, 3}, {0, 4}}},
        {{4, 6}, {24}, {}, 1, {{0, 4}, {0, 6}}},
        // Elements 5..20 of a [4, 6] input: the end of row 0, rows 1 and 2, the start of row 3.
        {{4, 6}, {24}, {{5, 20}}, 3, {{0, 1}, {5, 6}}},
        // A partial inner dimension ends each run: one run per output row.
        {{2, 3}, {3, 2}, {{0, 3}, {1, 2}}, 3, {{0, 1}, {1, 2}}},
        // Rows 1..3 of [6] -> [3, 2] are elements 2..6: one read.
        {{6}, {3, 2}, {{1, 3}, {0, 2}}, 1, {{2, 6}}},
    };
    ReadContext ctx = make_ctx();
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} -> [{}]", row.input, fmt::join(row.shape, ", ")));
        auto stats = std::make_shared<NodeStats>();
        Reshape view = make(row.input, row.shape, scalar(ScalarKind::I32), {}, stats);
        const std::vector<Range> request = row.request.empty() ? full_box(view.shape()) : row.request;
        auto read = view.read_data(request, ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->is_owned());
        EXPECT_EQ(stats->reads, row.reads);
        ASSERT_FALSE(stats->requests.empty());
        EXPECT_EQ(stats->requests[0], row.first_request);
    }
}

// Runs over odd extents and 8 dimensions, into destinations laid out backwards or padded (which end runs
// early), give the row-major reinterpretation.
TEST(Reshape, RunReadsMatchElementReads) {
    struct Row {
        DimDyn input;
        Shape shape;
    };
    const std::vector<Row> rows = {
        {{3, 5, 7}, {5, 21}},
        {{105}, {3, 5, 7}},
        {{7, 15}, {3, 35}},
        {{3, 1, 2, 1, 3, 1, 2, 1}, {2, 3, 6}},
        {{36}, {1, 2, 1, 3, 1, 2, 1, 3}},
        {{5, 3}, {3, 1, 5}},
    };
    ReadContext ctx = make_ctx();
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} -> [{}]", row.input, fmt::join(row.shape, ", ")));
        Reshape view = make(row.input, row.shape, scalar(ScalarKind::U16));
        const auto map = row_major(view.shape(), view.input().meta().shape.extents());
        for (const auto& box : sample_boxes(view.shape(), 60)) {
            check_reads(view, box, source_of(view.input()), map, ctx);
        }
    }
}

TEST(Reshape, EmptyBoxesSkipTheInput) {
    ReadContext ctx = make_ctx();
    auto stats = std::make_shared<NodeStats>();
    Reshape view = make({2, 3}, {3, 2}, scalar(ScalarKind::I32), {}, stats);
    auto read = view.read_data(std::vector<Range>{{1, 3}, {1, 1}}, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->ndim(), 2u);
    EXPECT_EQ(stats->reads, 0);
}

TEST(Reshape, Refusals) {
    struct Row {
        DimDyn input;
        Shape shape;
        ErrorKind kind;
        const char* message;
    };
    const std::vector<Row> rows = {
        {{2, 3}, {7}, ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [2, 3] into shape [7]"},
        // Nine extents are refused before the counts are compared.
        {{2, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 6}, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
        {{2, 3},
         {1ull << 32, 1ull << 32, 6},
         ErrorKind::InvalidShapeOperation,
         "cannot reshape array of shape [2, 3] into shape [4294967296, 4294967296, 6]"},
        {{0, 3},
         {1ull << 32, 1ull << 32, 0},
         ErrorKind::InvalidShapeOperation,
         "cannot reshape array of shape [0, 3] into shape [4294967296, 4294967296, 0]"},
        {{}, {}, ErrorKind::InvalidShapeOperation, ""},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        auto made = Reshape::create(source(row.input, scalar(ScalarKind::U8), stats), row.shape);
        if (row.message[0] == 0) {
            EXPECT_TRUE(made.has_value());
            continue;
        }
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), row.kind);
        EXPECT_EQ(made.error().message(), row.message);
        EXPECT_EQ(stats->destroyed, 1);
    }
}

TEST(Reshape, HintsFromTheConstructionPairing) {
    struct Row {
        DimDyn input;
        Shape shape;
        params::ArraySpecDynamic in;
        params::BlockShape block;
        std::vector<bool> fixed;
        params::Weights weights;
        params::DimOrder order;
    };
    const bool both[] = {true, true};
    const std::vector<Row> rows = {
        // Output 0 pairs with input 1 (strides 1 and 1): the fixed flag goes (3 != 6).
        {{2, 3},
         {6},
         params::ArraySpecDynamic({2, 8}, qel::DimBitmap::from_bools(both), 1.0f, {11, 22}, {1, 0}),
         {6},
         {false},
         {22},
         {0}},
        {{6},
         {2, 3},
         params::ArraySpecDynamic({4}, qel::DimBitmap::filled(1, true), 1.0f, {9}, {0}),
         {1, 1},
         {false, false},
         {0, 0},
         {0, 1}},
        // Outputs 0 and 1 both pair with input 0 (strides 4, 4, 4), output 2 with input 1.
        {{3, 4},
         {3, 1, 4},
         params::ArraySpecDynamic({2, 4}, qel::DimBitmap::from_bools(both), 1.0f, {5, 6}, {1, 0}),
         {2, 1, 4},
         {true, false, true},
         {5, 5, 6},
         {0, 1, 2}},
        // One-to-one over equally many dimensions: the input's order carries over.
        {{2, 3, 4},
         {2, 3, 4},
         params::ArraySpecDynamic({2, 1, 3}, qel::DimBitmap::filled(3, true), 1.0f, {1, 2, 3}, {2, 1, 0}),
         {2, 1, 3},
         {true, true, true},
         {1, 2, 3},
         {2, 1, 0}},
        // A length-1 dimension shares its neighbour's stride: output 1 pairs with input 0 again, so the pairing
        // is not one-to-one and the order falls back to row-major.
        {{2, 1, 3},
         {2, 1, 3},
         params::ArraySpecDynamic({2, 1, 3}, qel::DimBitmap::filled(3, false), 1.0f, {1, 2, 3}, {2, 1, 0}),
         {2, 1, 3},
         {false, false, false},
         {1, 1, 3},
         {0, 1, 2}},
        // Extent 0: its block is raised to 1.
        {{0, 3},
         {3, 0},
         params::ArraySpecDynamic({1, 3}, qel::DimBitmap::filled(2, false), 1.0f, {0, 0}, {0, 1}),
         {1, 1},
         {false, false},
         {0, 0},
         {0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} -> [{}]", row.input, fmt::join(row.shape, ", ")));
        SourceOptions options;
        options.hints = row.in;
        Reshape view = make(row.input, row.shape, scalar(ScalarKind::U8), options);
        const params::ArraySpecDynamic& h = view.spec().dynamic();
        EXPECT_EQ(h.block_shape, row.block);
        std::vector<bool> fixed;
        for (std::size_t d = 0; d < h.fixed_dims.len(); ++d) fixed.push_back(h.fixed_dims[d]);
        EXPECT_EQ(fixed, row.fixed);
        EXPECT_EQ(h.weights, row.weights);
        EXPECT_EQ(h.layout_order, row.order);
        EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    }
    Reshape view = make({2, 3}, {6});
    EXPECT_EQ(view.info().name, "Reshape");
    EXPECT_EQ(view.info().children[0], &view.input());
    EXPECT_EQ(&view.spec().shared(), &view.input().meta().spec.shared());
}

TEST(Reshape, ReadRefusals) {
    ReadContext ctx = make_ctx();
    Reshape view = make({2, 3}, {3, 2});
    expect_request_checks(view, ctx);
}

}  // namespace
