// The permute-dimensions view: refusals, layout hints, and re-striding reads against the permuted source.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/ops/shape_ops/permute_dims.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::permute_dims::PermuteDims;
using qel::storage::ReadContext;

using Dims = std::vector<std::size_t>;

// Returns a finished view, so dims must be a valid permutation here. Invalid lists go to
// PermuteDims::create in the refusal test.
PermuteDims make(DimDyn shape, const Dims& dims, Dtype dtype = scalar(ScalarKind::I16), SourceOptions options = {}) {
    return view_over<PermuteDims>(shape, std::move(dtype), std::move(options), nullptr, dims);
}

// Output dimension j shows input dimension dims[j].
std::function<Index(const Index&)> permuted(const PermuteDims& view) {
    // The view is captured by reference and must outlive the returned function.
    return [&view](const Index& i) {
        Index s(i.size());
        // With dims [2, 0, 1], view index [3, 1, 2] sets s[2] = 3, s[0] = 1 and s[1] = 2, giving
        // source index [1, 2, 3]. Every slot is written because dims names each input dimension
        // once.
        for (std::size_t j = 0; j < i.size(); ++j) s[view.dims()[j]] = i[j];
        return s;
    };
}

TEST(PermuteDims, ShapesAndReads) {
    struct Row {
        DimDyn input;
        Dims dims;
        std::vector<std::uint64_t> shape;
    };
    // The three-dimensional rows matter most: {2, 0, 1} is not its own inverse, so mixing up dims
    // and its inverse shows there, while {1, 0} would hide it. The others cover the identity,
    // extents of 1, no dimensions, and all eight reversed.
    const std::vector<Row> rows = {
        {{2, 3}, {1, 0}, {3, 2}},
        {{2, 3, 4}, {2, 0, 1}, {4, 2, 3}},
        {{2, 3, 4}, {0, 1, 2}, {2, 3, 4}},
        {{2, 1, 3}, {1, 2, 0}, {1, 3, 2}},
        {{}, {}, {}},
        {{2, 1, 2, 1, 2, 1, 2, 1}, {7, 6, 5, 4, 3, 2, 1, 0}, {1, 2, 1, 2, 1, 2, 1, 2}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype : kernel_dtypes()) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} dims [{}] {} pooled {}", row.input, fmt::join(row.dims, ", "), dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                PermuteDims view = make(row.input, row.dims, dtype, options);
                EXPECT_EQ(vec(view.shape()), row.shape);
                // The inverse answers the opposite question, namely where an input dimension went.
                // For dims [2, 0, 1] it is [1, 2, 0].
                for (std::size_t j = 0; j < row.dims.size(); ++j) EXPECT_EQ(view.inverse_dims()[row.dims[j]], j);
                // The boxes are drawn from the view's shape, so their ranges are in output order
                // and the read has to reorder them for the input.
                for (const auto& box : sample_boxes(view.shape(), 30)) {
                    check_reads(view, box, source_of(view.input()), permuted(view), ctx);
                }
            }
        }
    }
}

// A permutation needs no copy: the data pointer stays at the source's first byte and only the
// strides change places.
TEST(PermuteDims, ReadsExchangeTheInputsStrides) {
    ReadContext ctx = make_ctx();
    PermuteDims view = make({2, 3}, {1, 0}, scalar(ScalarKind::F32));
    auto read = view.read_data(full_box(view.shape()), ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->is_read_only());
    EXPECT_EQ(read->data().data(), source_of(view.input()).bytes().data());
    // A row-major {2, 3} of F32 has strides 12 and 4. The view's dimension 0 is the input's
    // dimension 1, so 4 comes first.
    EXPECT_EQ(read->strides(), (Strides{4, 12}));

    // The identity serves as the control case and keeps the source's strides in their order.
    PermuteDims identity = make({2, 3}, {0, 1}, scalar(ScalarKind::F32));
    auto same = identity.read_data(full_box(identity.shape()), ctx, nullptr);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->strides(), (Strides{12, 4}));
}

TEST(PermuteDims, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn input;
        Dims dims;
        const char* message;
    };
    // Entries are checked from left to right, and the first bad one decides. In [1, 1, 5] the
    // repeated 1 is met before the 5, and in [1, 5, 1] the 5 is met before the repetition.
    const std::vector<Row> rows = {
        {{2, 3}, {0, 0}, "duplicate dim 0 in dims [0, 0]"},
        {{2, 3}, {2, 0}, "dim 2 out of bounds for array of ndim 2"},
        {{2, 3}, {0}, "dims length 1 does not match array ndim 2"},
        // The length is checked before any entry.
        {{2, 3}, {3, 3, 3}, "dims length 3 does not match array ndim 2"},
        {{2, 3, 4}, {1, 1, 5}, "duplicate dim 1 in dims [1, 1, 5]"},
        {{2, 3, 4}, {1, 5, 1}, "dim 5 out of bounds for array of ndim 3"},
    };
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        auto made = PermuteDims::create(source(row.input, scalar(ScalarKind::U8), stats), row.dims);
        ASSERT_FALSE(made.has_value()) << row.message;
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(made.error().message(), row.message);
        // A failed construction must have released the source it was given.
        EXPECT_EQ(stats->destroyed, 1);
    }
}

TEST(PermuteDims, HintsFollowThePermutation) {
    SourceOptions options;
    const bool fixed[] = {true, false, false};
    options.hints = params::ArraySpecDynamic({2, 3, 4}, qel::DimBitmap::from_bools(fixed), 1.5f, {5, 6, 7}, {0, 2, 1});
    // Output dimension j takes the hints of input dimension dims[j]. With {2, 0, 1} the weights
    // {5, 6, 7} become {7, 5, 6}, and the fixed flag moves from input 0 to output 1.
    PermuteDims view = make({2, 3, 4}, {2, 0, 1}, scalar(ScalarKind::U8), options);
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    EXPECT_EQ(h.block_shape, (params::BlockShape{4, 2, 3}));
    const bool fixed_out[] = {false, true, false};
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::from_bools(fixed_out));
    EXPECT_EQ(h.weights, (params::Weights{7, 5, 6}));
    // The same physical order under the output numbers: input [0, 2, 1] is output [1, 0, 2].
    EXPECT_EQ(h.layout_order, (params::DimOrder{1, 0, 2}));
    EXPECT_EQ(h.elementwise_cost, 1.5f);
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(view.info().name, "PermuteDims");
    EXPECT_EQ(view.info().children[0], &view.input());
}

TEST(PermuteDims, RangesAreCheckedByTheInput) {
    ReadContext ctx = make_ctx();
    // The view's shape is {3, 2}. Its dimension 0 shows input dimension 1, which is why a range of
    // 0..4 on the first dimension is reported against dimension 1 with size 3.
    PermuteDims view = make({2, 3}, {1, 0});
    std::vector<std::uint8_t> mem(64);
    // One stride for a two-dimensional view makes this destination invalid by its rank alone.
    // Paired with a wrong number of ranges, it shows which check runs first.
    StridedBuf short_out = StridedBuf::writable(mem.data(), mem.size(), Strides{2});
    const std::vector<Refusal> rows = {
        // The number of ranges is checked before the destination.
        {{{0, 3}}, &short_out, "Index has different number of dimensions 1 than shape 2"},
        {{{0, 3}, {0, 2}}, &short_out, "out buffer has 1 strides but array has 2 dimensions"},
        {{{0, 4}, {0, 2}}, nullptr, "Index range 0..4 out of bounds for shape dimension 1 with size 3"},
    };
    expect_refusals(view, ctx, rows);
}

}  // namespace
