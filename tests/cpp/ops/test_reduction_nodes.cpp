// Reduction nodes: the checks of their constructors and the order of their errors, the output shape, element
// type and layout hints derived from the input's cached metadata, and the node interface's other slots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qel/src/ops/reduction_sum.hpp"
#include "tests/cpp/ops/reduction_support.hpp"

namespace {

using namespace qel_test::reduction;
using qel::ops::reduction::reduction_geometry;
using Dims = std::vector<std::size_t>;

// Builds Sum, Mean and Product nodes over small in-memory sources and checks what construction
// settles: error text, output shape, element type, cost and layout hints. The reduced values
// themselves are never read, so the sources hold zeros or fillers. Node tests go through create,
// whose failures come back as results that error_of turns into text. Hint tests call
// reduction_geometry directly with a hand-written spec, which lets them set each hint freely;
// there, inconsistent hints panic instead of returning an error.
Source<float> zeros(U64s shape) {
    std::uint64_t n = 1;
    // Starting from 1 gives the empty shape one element, as a zero-dimensional array has, while an
    // extent of 0 anywhere gives none.
    for (std::uint64_t e : shape) n *= e;
    return Source<float>(shape, std::vector<float>(n, 0.0f));
}

// The error text of a failed construction, or "" on success.
template <class Node>
std::string error_of(const qel::Result<Node>& node) {
    if (node) return "";
    // The kind is checked here for every failed construction, so callers only compare the message.
    EXPECT_EQ(node.error().kind(), qel::ErrorKind::InvalidArgument);
    return node.error().message();
}

TEST(ReductionNode, DimensionChecksInOrder) {
    struct Row {
        U64s shape;
        Dims dims;
        bool mean;  // refuses a reduced dimension of extent 0
        std::string error;
        U64s out_shape;
    };
    // The expected error is the first one met in the order of the dims: {5, 0, 0} reports 5 before
    // the repeated 0, and {0, 2, 0, 7} reports the repeated 0 before 7. A mean over {0, 0} of
    // shape {0, 3} reports the duplicate, not the empty dimension. An extent of 0 is refused only
    // where a mean reduces it: shape {0, 3} over dimension 1 is accepted and gives {0}.
    const Row rows[] = {
        {{2, 3}, {}, false, "", {2, 3}},
        {{2, 3}, {1, 0}, false, "", {}},
        {{4, 0, 5}, {1}, false, "", {4, 5}},
        {{4, 0, 5}, {1}, true, "reduction on empty dimension not supported", {}},
        {{0, 3}, {1}, true, "", {0}},
        {{0, 3}, {0, 0}, true, "duplicate dim 0", {}},
        {{2, 3, 4}, {5, 0, 0}, false, "dim 5 out of bounds for array of ndim 3", {}},
        {{2, 3, 4}, {0, 2, 0, 7}, false, "duplicate dim 0", {}},
        {{3}, {1}, true, "dim 1 out of bounds for array of ndim 1", {}},
        {{0}, {0}, true, "reduction on empty dimension not supported", {}},
        {{}, {0}, false, "dim 0 out of bounds for array of ndim 0", {}},
        {{}, {}, true, "", {}},
        {{2, 2}, {0, 1, 1}, false, "duplicate dim 1", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "shape rank " << r.shape.size() << ", " << r.dims.size() << " dims");
        std::string error;
        U64s out;
        // The two node types differ, so each branch copies its outcome into the common error and
        // out.
        if (r.mean) {
            auto node = Mean<Typed<float>>::create(typed(zeros(r.shape)), r.dims);
            error = error_of(node);
            if (node) out.assign(node->shape().begin(), node->shape().end());
        } else {
            auto node = Sum<Typed<float>>::create(typed(zeros(r.shape)), r.dims);
            error = error_of(node);
            if (node) out.assign(node->shape().begin(), node->shape().end());
        }
        EXPECT_EQ(error, r.error);
        // Rows that expect an error leave out_shape empty as a filler, so the shape is compared
        // only for rows that succeed.
        if (r.error.empty()) { EXPECT_EQ(out, r.out_shape); }
    }
}

TEST(ReductionNode, SingleDimForm) {
    // The one-dimension form of the index reductions, checked the same way.
    auto out_of_bounds = Mean<Typed<float>>::create(typed(zeros({3})), std::size_t{1});
    EXPECT_EQ(error_of(out_of_bounds), "dim 1 out of bounds for array of ndim 1");
    auto empty = Mean<Typed<float>>::create(typed(zeros({0})), std::size_t{0});
    EXPECT_EQ(error_of(empty), "reduction on empty dimension not supported");
    auto ok = Mean<Typed<float>>::create(typed(zeros({2, 5})), std::size_t{1});
    ASSERT_TRUE(ok);
    EXPECT_EQ(U64s(ok->shape().begin(), ok->shape().end()), U64s{2});
}

TEST(ReductionNode, FailedConstructionReleasesTheInput) {
    auto stats = std::make_shared<SourceStats>();
    {
        Source<float> source({2, 3}, std::vector<float>(6), {}, stats);
        auto node = Sum<Typed<float>>::create(typed(std::move(source)), Dims{0, 0});
        EXPECT_FALSE(node);
        // Read while the failed result is still in scope: create itself must have let go of the
        // input, not the end of the block.
        EXPECT_EQ(stats->destroyed, 1);
    }
    auto kept = std::make_shared<SourceStats>();
    {
        auto node = Sum<Typed<float>>::create(typed(Source<float>({2, 3}, std::vector<float>(6), {}, kept)), Dims{1});
        ASSERT_TRUE(node);
        EXPECT_EQ(kept->destroyed, 0);  // the node holds its input
    }
    // The node ended with the block and must have destroyed its input exactly once.
    EXPECT_EQ(kept->destroyed, 1);
}

TEST(ReductionNode, LayoutHintsOfTheKeptDimensions) {
    const bool fixed[] = {true, false, false, true};
    // Each dimension has its own block extent and weight, so a hint taken from the wrong dimension
    // shows up in the comparisons below.
    const params::ArraySpecDynamic in(params::BlockShape{11, 12, 13, 14}, qel::DimBitmap::from_bools(fixed), 1.0f,
                                      params::Weights{100, 200, 300, 400}, params::DimOrder{3, 1, 0, 2});

    auto one = reduction_geometry(U64s{2, 3, 4, 5}, in, Dims{1}, false);
    ASSERT_TRUE(one);
    // Dropping dimension 1 from {3, 1, 0, 2} leaves {3, 0, 2}; the kept dimensions 0, 2, 3 are
    // renumbered 0, 1, 2, which gives {2, 0, 1}. The other hints just lose their entry for
    // dimension 1.
    EXPECT_EQ(one->out_spec.layout_order, (params::DimOrder{2, 0, 1}));
    EXPECT_EQ(one->out_spec.block_shape, (params::BlockShape{11, 13, 14}));
    EXPECT_EQ(one->out_spec.weights, (params::Weights{100, 300, 400}));
    const bool kept_fixed[] = {true, false, true};
    EXPECT_EQ(one->out_spec.fixed_dims, qel::DimBitmap::from_bools(kept_fixed));
    EXPECT_FLOAT_EQ(one->out_spec.elementwise_cost, 7.0f);  // (3 + 4) x 1.0

    // The reduced dimensions are listed out of order on purpose. Dimensions 0 and 2 remain, so the
    // order {3, 1, 0, 2} shrinks to {0, 2} and is renumbered {0, 1}.
    auto two = reduction_geometry(U64s{2, 3, 4, 5}, in, Dims{3, 1}, false);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->out_spec.layout_order, (params::DimOrder{0, 1}));
    EXPECT_EQ(two->out_spec.weights, (params::Weights{100, 300}));
    EXPECT_EQ(two->out_spec.block_shape, (params::BlockShape{11, 13}));
    const bool two_fixed[] = {true, false};
    EXPECT_EQ(two->out_spec.fixed_dims, qel::DimBitmap::from_bools(two_fixed));
    // The scale order is derived again from the new weights and layout order.
    EXPECT_EQ(two->out_spec.scale_order,
              qel::storage::params::scale_order_from_weights(two->out_spec.weights, two->out_spec.layout_order));
}

TEST(ReductionNode, CostGrowsByTheReducedCountPlusFour) {
    struct Row {
        U64s shape;
        Dims dims;
        float in_cost;
        float cost;
    };
    // The cost is the input's cost times the product of the reduced extents plus 4. Reducing {0,
    // 1} of {3, 4, 2} gives 12 + 4 = 16; reducing nothing has an empty product of 1, hence 5; an
    // extent of 0 gives (0 + 4) x 1.5 = 6. The last row expects the product to be taken in double
    // and rounded to float once.
    const Row rows[] = {
        {{3, 4, 2}, {}, 1.0f, 5.0f},    // nothing reduced
        {{}, {}, 2.0f, 10.0f},          // zero-dimensional input
        {{2, 3}, {0, 1}, 1.0f, 10.0f},  // 6 + 4
        {{3, 4, 2}, {0, 1}, 1.0f, 16.0f},
        {{3, 0, 2}, {1}, 1.5f, 6.0f},  // an empty reduced dimension
        {{1000003}, {0}, 0.1f, static_cast<float>(static_cast<double>(0.1f) * 1000007.0)},
    };
    for (const Row& r : rows) {
        params::ArraySpecDynamic in;
        // reduction_geometry asserts one block extent per dimension and a layout order naming the
        // array's own dimensions, so the spec needs an entry for each dimension before the call.
        for (std::size_t d = 0; d < r.shape.size(); ++d) {
            in.block_shape.push(1);
            in.weights.push(0);
            in.layout_order.push(static_cast<std::uint8_t>(d));
        }
        in.elementwise_cost = r.in_cost;
        auto g = reduction_geometry(r.shape, in, r.dims, false);
        ASSERT_TRUE(g);
        // Compared exactly, not within a tolerance, so the rounding of the last row counts too.
        EXPECT_EQ(g->out_spec.elementwise_cost, r.cost);
        // With every dimension reduced, no hint may keep an entry; the zero-dimensional row meets
        // this condition as well.
        if (r.dims.size() == r.shape.size()) {
            EXPECT_TRUE(g->out_spec.block_shape.empty() && g->out_spec.weights.empty() &&
                        g->out_spec.layout_order.empty() && g->out_spec.fixed_dims.len() == 0);
        }
    }
}

TEST(ReductionNode, InconsistentInputHintsAreFatal) {
    // One block extent for two dimensions breaks the first assertion; the remaining hints have the
    // right length.
    params::ArraySpecDynamic in(params::BlockShape{4}, qel::DimBitmap::filled(2, false), 1.0f, params::Weights{0, 0},
                                params::DimOrder{0, 1});
    EXPECT_EQ(qel_test::panic_message([&] { (void)reduction_geometry(U64s{2, 3}, in, Dims{0}, false); }),
              "assertion failed: one block extent per dimension");
    // The block shape is made valid so that the second call gets past the first assertion and
    // reaches the layout order, which names dimension 2 in an array of rank 2.
    in.block_shape = params::BlockShape{4, 4};
    in.layout_order = params::DimOrder{0, 2};
    EXPECT_EQ(qel_test::panic_message([&] { (void)reduction_geometry(U64s{2, 3}, in, Dims{0}, false); }),
              "assertion failed: layout order lists the array's dimensions");
}

template <class Node>
void expect_output(const Node& node, qel::ScalarKind kind) {
    EXPECT_EQ(node.dtype(), qel::Dtype::scalar(kind));
    // One shared constant per scalar kind.
    EXPECT_EQ(&node.dtype(), &qel::element_type::dtype_of<typename Node::Output>());
}

TEST(ReductionNode, OutputElementTypes) {
    using K = qel::ScalarKind;
#define QEL_TEST_SUM_OUT_(T, kind)                                                            \
    {                                                                                         \
        auto node = Sum<Typed<T>>::create(typed(Source<T>({2}, std::vector<T>(2))), Dims{0}); \
        ASSERT_TRUE(node);                                                                    \
        expect_output(*node, kind);                                                           \
    }
    // Integer sums widen to 64 bits and keep their signedness, and Bool sums to U64; f16 and
    // complex sums keep the input's type.
    QEL_TEST_SUM_OUT_(qel::Bool, K::U64)
    QEL_TEST_SUM_OUT_(std::int8_t, K::I64)
    QEL_TEST_SUM_OUT_(std::uint16_t, K::U64)
    QEL_TEST_SUM_OUT_(std::int32_t, K::I64)
    QEL_TEST_SUM_OUT_(qel::f16, K::F16)
    QEL_TEST_SUM_OUT_(qel::c32, K::ComplexF32)
#undef QEL_TEST_SUM_OUT_
    auto mean_i32 = Mean<Typed<std::int32_t>>::create(typed(Source<std::int32_t>({2}, {1, 2})), Dims{0});
    expect_output(*mean_i32, K::F64);
    // Even with no dimension reduced, the mean of Bool has the element type F64.
    auto mean_bool = Mean<Typed<qel::Bool>>::create(typed(Source<qel::Bool>({1}, {qel::Bool{1}})), Dims{});
    expect_output(*mean_bool, K::F64);
    auto mean_f16 = Mean<Typed<qel::f16>>::create(typed(Source<qel::f16>({1}, {qel::f16{}})), Dims{0});
    expect_output(*mean_f16, K::F16);
    auto mean_c64 = Mean<Typed<qel::c64>>::create(typed(Source<qel::c64>({1}, {qel::c64{}})), Dims{0});
    expect_output(*mean_c64, K::ComplexF64);
    auto product_u8 = Product<Typed<std::uint8_t>>::create(typed(Source<std::uint8_t>({1}, {3})), Dims{0});
    expect_output(*product_u8, K::U64);
    auto product_i16 = Product<Typed<std::int16_t>>::create(typed(Source<std::int16_t>({1}, {3})), Dims{0});
    expect_output(*product_i16, K::I64);
}

TEST(ReductionNode, InfoSpecAndCompact) {
    Source<double> source({4, 6}, std::vector<double>(24));
    source.hints().elementwise_cost = 2.0f;
    auto input = typed(std::move(source));
    // Taken before the input moves into the node, to check below that the node's spec holds this
    // very object and not an equal copy.
    const auto* shared = input.handle().meta().spec.shared().get();
    auto node = Mean<Typed<double>>::create(std::move(input), Dims{1});
    ASSERT_TRUE(node);
    const auto info = node->info();
    EXPECT_EQ(info.name, "Mean");
    ASSERT_EQ(info.children.size(), 1u);
    // The child is the wrapper that typed put around the source, not the source itself.
    EXPECT_EQ(info.children[0]->info().name, "IntoType");
    EXPECT_FALSE(node->as_compact().has_value());
    const params::ArraySpec spec = node->spec();
    // A derived spec pairs the input's shared part with a dynamic part of the node's own.
    EXPECT_EQ(spec.tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(spec.shared().get(), shared);
    EXPECT_EQ(spec.dynamic().elementwise_cost, 20.0f);  // (6 + 4) x 2.0
    // Same address: the spec refers to the op's out_spec instead of copying it.
    EXPECT_EQ(&spec.dynamic(), &node->op().out_spec());

    auto sum = Sum<Typed<float>>::create(typed(zeros({2})), Dims{0});
    EXPECT_EQ(sum->info().name, "Sum");
    auto product = Product<Typed<float>>::create(typed(zeros({2})), Dims{0});
    EXPECT_EQ(product->info().name, "Product");
    // Through the shared handle, as every other layer sees it.
    ArrayStorageAny wrapped = ArrayStorageAny::create(std::move(*product));
    EXPECT_EQ(wrapped.meta().dtype, qel::Dtype::scalar(qel::ScalarKind::F32));
    // The only dimension was reduced, so the handle's cached shape is that of a zero-dimensional
    // array.
    EXPECT_TRUE(wrapped.meta().shape.empty());
}

}  // namespace
