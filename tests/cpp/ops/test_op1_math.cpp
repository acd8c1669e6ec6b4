// The named one-input nodes and the log-with-base closure node: dtypes, shapes, display names and children,
// costs, reads through the engine (every node type of each family once, against its kernel), the fused
// logarithm read in one pass, and the caller's buffer checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/src/ops/complex.hpp"
#include "qel/src/ops/logical1.hpp"
#include "qel/src/ops/map.hpp"
#include "qel/src/ops/op1_math.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/pattern_node.hpp"

namespace {

using namespace qel_test;
using namespace qel_test::ops;
using qel::f16;
using qel_test::node_conformance::CheckOrder;
using qel_test::node_conformance::expect_request_checks;
namespace op1 = qel::ops::op1;
namespace map = qel::ops::map;

// Random bit patterns with edge values mixed in, as the level harness makes them.
template <class T>
std::vector<T> values_of(std::size_t n, std::uint64_t seed) {
    std::vector<T> v(n);
    std::mt19937_64 rng(seed);
    // The vector already has its full size, because fill writes raw bytes straight into its
    // storage.
    qel::testing::level_diff::stream_of<T>().fill(reinterpret_cast<std::byte*>(v.data()), n, rng);
    return v;
}

// A node of kernel K over a plain strided array of In, read whole: every element equals the kernel's value.
template <class K, class In>
void check_node_reads_as_kernel() {
    using Node = op1::Op1Node<K, Typed<In>>;
    using Out = typename Node::Element;
    // 37 and the total of 111 are both odd, so neither a row nor the whole array divides into
    // vectors of 2, 4, 8 or more elements, and the leftover elements are checked too.
    const qel_test::ops::Extents shape{3, 37};
    // The seed depends on the two element sizes alone, so a combination gets the same inputs on
    // each run: an 8-byte input with an 8-byte result uses 8008.
    const std::vector<In> values = values_of<In>(3 * 37, sizeof(In) * 1000 + sizeof(Out));
    // Every second element of a wider buffer: the strided loops; a contiguous copy: the level build.
    for (std::size_t spread : {1u, 2u}) {
        const Node node = Node::create(typed<In>(plain_of(values, shape, spread))).value();
        EXPECT_EQ(node.dtype(), dtype_of<Out>());
        ReadContext ctx = make_ctx();
        const auto got = node.read_data(whole(node.shape()), ctx, nullptr).value();
        const K kernel;
        // The flat position n selects both the input value and, through index_of, the element read
        // back, so the two must follow the same order as the layout made by plain_of.
        for (std::uint64_t n = 0; n < values.size(); ++n) {
            const Out want = kernel(values[n]);
            const Out have = element_at<Out>(got, index_of(n, shape));
            // Which NaN a product of two NaNs keeps (the complex square) is the compiler's choice.
            const auto* h = reinterpret_cast<const std::byte*>(&have);
            const auto* w = reinterpret_cast<const std::byte*>(&want);
            // Outside the complex square the comparison is by bits: a changed NaN payload or a
            // zero with the wrong sign counts as a failure.
            const bool same = std::is_same_v<K, op1::SquareKernel> && qel::element_type::is_complex_v<Out>
                                  ? qel::testing::level_diff::same_up_to_nan_choice<Out>(h, w)
                                  : same_bits(have, want);
            ASSERT_TRUE(same) << K::NAME << " over " << dtype_of<In>().to_string() << " element " << n;
        }
    }
}

using Check = void (*)();
// Taking the address of each instantiation gives all combinations one function type, so a braced
// list can hold them. The trailing comma belongs to the entry, which lets two lists stand side by
// side with no separator.
#define QEL_TEST_NODE_(K, In) &check_node_reads_as_kernel<K, In>,

TEST(UnaryNodes, EveryMathNodeReadsAsItsKernel) {
    for (Check check : {QEL_FOR_EACH_OP1_COMBINATION(QEL_TEST_NODE_)}) check();
}
TEST(UnaryNodes, EveryPredicateAndComplexPartNodeReadsAsItsKernel) {
    for (Check check :
         {QEL_FOR_EACH_LOGICAL1_COMBINATION(QEL_TEST_NODE_) QEL_FOR_EACH_COMPLEX_PART_COMBINATION(QEL_TEST_NODE_)}) {
        // A failed ASSERT leaves the called check alone, so the remaining combinations still run.
        check();
    }
}
#undef QEL_TEST_NODE_

TEST(UnaryNodes, DtypeShapeNameAndChildren) {
    ArrayStorageAny c = plain_of(std::vector<qel::c64>(6, qel::c64{3, 4}), {2, 3});
    // The magnitude of a complex input has the type of its parts, so the node's dtype is f64;
    // negation further down keeps the complex dtype.
    const auto abs = op1::Abs<Typed<qel::c64>>::create(typed<qel::c64>(c)).value();
    EXPECT_EQ(abs.dtype().to_string(), "f64");
    EXPECT_EQ(std::vector<std::uint64_t>(abs.shape().begin(), abs.shape().end()), (Extents{2, 3}));
    EXPECT_EQ(abs.info().name, "Abs");
    ASSERT_EQ(abs.info().children.size(), 1u);
    EXPECT_EQ(abs.info().children[0]->info().name, "IntoType");
    // The node offers no compact form, even though its source is a small contiguous array.
    EXPECT_FALSE(abs.as_compact().has_value());

    const auto real = qel::ops::complex::Real<Typed<qel::c64>, double>::create(typed<qel::c64>(c)).value();
    EXPECT_EQ(real.info().name, "Real");
    EXPECT_EQ(real.dtype().to_string(), "f64");
    const auto neg = op1::Neg<Typed<qel::c64>>::create(typed<qel::c64>(c)).value();
    EXPECT_EQ(neg.dtype().to_string(), "Complex<f64>");

    ArrayStorageAny f = plain_of(std::vector<double>(6, 0.5), {6});
    const auto cos = op1::Cos<Typed<double>>::create(typed<double>(f)).value();
    EXPECT_EQ(cos.info().name, "Cos");
    EXPECT_EQ(cos.info().children[0]->info().name, "IntoType");
    const auto nan = qel::ops::logical1::IsNan<Typed<double>>::create(typed<double>(f)).value();
    EXPECT_EQ(nan.dtype().to_string(), "bool");
    EXPECT_EQ(nan.info().name, "IsNan");
    // Each node adds one unit of element-wise cost.
    const auto sqrt = op1::Sqrt<Typed<double>>::create(typed<double>(f)).value();
    // Exact equality works because the same float addition is made on both sides. The typed layer
    // between the source and the node must add no cost, or the difference would exceed 1.
    EXPECT_EQ(sqrt.spec().dynamic().elementwise_cost, f.spec().dynamic().elementwise_cost + 1.0f);
    // Comparing addresses shows that the node refers to the very same shared part of the spec as
    // its source, not to an equal copy.
    EXPECT_EQ(&sqrt.spec().shared(), &f.spec().shared());
}

TEST(UnaryNodes, SignOfU8GivesOnlyZeroAndOne) {
    std::vector<std::uint8_t> values(256);
    // The loop index is wider than the element type, since an eight-bit index would wrap before it
    // reached 256.
    for (std::size_t i = 0; i < 256; ++i) values[i] = static_cast<std::uint8_t>(i);
    const auto node = op1::Sign<Typed<std::uint8_t>>::create(typed<std::uint8_t>(plain_of(values, {256}))).value();
    ReadContext ctx = make_ctx();
    const auto got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    // Inputs from 128 up would count as negative in a signed comparison, and -1 stored in a u8
    // would read as 255 instead of 1.
    for (std::uint64_t i = 0; i < 256; ++i) EXPECT_EQ(element_at<std::uint8_t>(got, Extents{i}), i == 0 ? 0 : 1);
}

// The log-with-base node: the tree "Map", "Op1", "Ln", "IntoType", "Any"; cost two units above its input.
TEST(LogBaseNode, NamesCostAndShape) {
    ArrayStorageAny source = plain_of(std::vector<float>{1, 2, 8, 1024}, {2, 2});
    // The factor is narrowed by the caller before the node is built; log_base takes it in the
    // element type.
    const auto node = map::log_base<float>(typed<float>(source), map::log_factor_as<float>(1.0 / std::log(2.0)));
    EXPECT_EQ(node.info().name, "Map");
    ASSERT_EQ(node.info().children.size(), 1u);
    const auto op1_info = node.info().children[0]->info();
    EXPECT_EQ(op1_info.name, "Op1");
    ASSERT_EQ(op1_info.children.size(), 1u);
    const auto ln_info = op1_info.children[0]->info();
    EXPECT_EQ(ln_info.name, "Ln");
    const auto typed_info = ln_info.children[0]->info();
    EXPECT_EQ(typed_info.name, "IntoType");
    EXPECT_EQ(typed_info.children[0]->info().name, "Any");
    // The last link is compared by address: the tree ends at the source's own storage object, not
    // at a copy of it.
    EXPECT_EQ(typed_info.children[0]->info().children[0], &source.storage());

    // One unit is for the logarithm and one for the multiplication; the type and erasure layers in
    // the tree add nothing.
    EXPECT_EQ(node.spec().dynamic().elementwise_cost, source.spec().dynamic().elementwise_cost + 2.0f);
    EXPECT_EQ(node.spec().tag(), qel::storage::params::SPEC_TAG_DERIVED);
    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), (Extents{2, 2}));
    EXPECT_EQ(node.dtype().to_string(), "f32");
    EXPECT_FALSE(node.as_compact().has_value());

    ReadContext ctx = make_ctx();
    const auto got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    // The inputs 1, 2, 8 and 1024 have base-2 logarithms 0, 1, 3 and 10, and for these the f32
    // product rounds to the exact integer.
    EXPECT_EQ(element_at<float>(got, Extents{0, 0}), 0.0f);
    EXPECT_EQ(element_at<float>(got, Extents{0, 1}), 1.0f);
    EXPECT_EQ(element_at<float>(got, Extents{1, 0}), 3.0f);
    EXPECT_EQ(element_at<float>(got, Extents{1, 1}), 10.0f);
    // The nested Ln node, reached through the tree, reads the natural logarithm alone.
    const auto ln = op1_info.children[0]->read_data(whole(node.shape()), ctx, nullptr).value();
    // No factor is applied at this level: the result for 2 is about 0.693, where the outer node
    // gave 1.
    EXPECT_EQ(element_at<float>(ln, Extents{0, 1}), std::log(2.0f));
}

TEST(LogBaseNode, ReadsItsInputOnceAndRunsBothStagesPerElement) {
    qel_test::PatternNode pattern(qel::DimDyn(Extents{4, 33}), Dtype::scalar(ScalarKind::F16));
    // The counter handle is copied before the pattern is moved into the source, as the moved-from
    // object can no longer be relied on for it.
    auto stats = pattern.stats;
    ArrayStorageAny source = ArrayStorageAny::create(std::move(pattern));
    const double factor64 = 1.0 / std::log(10.0);
    const auto node = map::log_base<f16>(typed<f16>(source), map::log_factor_as<f16>(factor64));
    ReadContext ctx = make_ctx();
    const auto got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    // The count is checked at this point because the separate logarithm read below goes to the
    // same source and would raise it.
    EXPECT_EQ(stats->reads, 1);
    // The plain Ln read of the same input, then the step applied to each element.
    const auto ln_node = op1::Ln<Typed<f16>>::create(typed<f16>(source)).value();
    const auto ln = ln_node.read_data(whole(node.shape()), ctx, nullptr).value();
    // The step receives the logarithm already rounded to f16, so the fused loop must round between
    // its stages as well; carrying f32 through both could change the last bit.
    const map::LogBaseFn<f16> step{map::log_factor_as<f16>(factor64)};
    for (std::uint64_t n = 0; n < 4 * 33; ++n) {
        const Extents idx = index_of(n, node.shape());
        // The factor is finite, so a product has at most one NaN operand and there is no choice
        // between two payloads; the bits can be compared directly.
        EXPECT_EQ(element_at<f16>(got, idx).bits, step(element_at<f16>(ln, idx)).bits) << n;
    }
}

TEST(LogBaseNode, ARefusedCallerBufferFailsBeforeTheInputIsRead) {
    qel_test::PatternNode pattern(qel::DimDyn(Extents{2, 3}), Dtype::scalar(ScalarKind::F64));
    auto stats = pattern.stats;
    const auto node = map::log_base<double>(typed<double>(ArrayStorageAny::create(std::move(pattern))), 0.5);
    ReadContext ctx = make_ctx();
    // The expected order of the checks is passed in explicitly. The read count is tested after all
    // of these requests, so a single one that reached the input would show up.
    expect_request_checks(node, ctx, CheckOrder::DestinationRanksRanges);
    EXPECT_EQ(stats->reads, 0);
}

}  // namespace
