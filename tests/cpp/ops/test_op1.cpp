// The one-input element-wise node: layout hints, spec, shape and dtype, the caller's buffer checks, reads into
// caller and pooled buffers, empty and broadcast regions, errors of the input, display names, nested nodes
// evaluated in one pass, and concurrent reads. The cast kernels serve as kernels where any kernel would do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ops/cast.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/storage/engine_kernels.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/pattern_node.hpp"

namespace {

using namespace qel_test;
using qel_test::node_conformance::CheckOrder;
using qel_test::node_conformance::expect_request_checks;
using namespace qel_test::ops;
using qel::ops::cast::CastKernel;
using qel::ops::op1::Op1;

template <class From, class To>
using CastOp1 = Op1<Typed<From>, CastKernel<To>>;

// Values stay within -500..499, which float holds exactly. They start -500, -463, -426 and wrap
// after index 27 (499, then -464). Since 37 and 1000 share no factor, the first 1000 values are
// distinct, so a misplaced element shows up.
std::vector<std::int16_t> small_values(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i * 37 % 1000) - 500;
    return v;
}

// A source whose hints the test sets: cost, weights, block layout and orders.
ArrayStorageAny hinted_source(std::vector<std::uint16_t> weights) {
    qel_test::PatternNode node(qel::DimDyn(Extents{4, 6, 8}), Dtype::scalar(ScalarKind::U8));
    // The hints are edited in place through this reference, which has to happen before the node is
    // moved into its handle at the end.
    params::ArraySpecDynamic& h = node.hints();
    h.block_shape = params::BlockShape{2, 3, 8};
    const bool fixed[] = {true, false, false};
    h.fixed_dims = qel::DimBitmap::from_bools(fixed);
    h.elementwise_cost = 1.0f;
    h.weights = params::Weights{};
    for (std::uint16_t w : weights) h.weights.push(w);
    h.layout_order = params::DimOrder{2, 0, 1};
    // The scale order is derived from the weights and the layout order, so both must be set first.
    h.scale_order = params::scale_order_from_weights(h.weights, h.layout_order);
    return ArrayStorageAny::create(std::move(node));
}

TEST(Op1Node, EachNodeAddsOneUnitOfCostAndKeepsTheBlockLayout) {
    ArrayStorageAny source = hinted_source({65535, 1, 0});
    const params::ArraySpecDynamic& in = source.spec().dynamic();

    // The weights are scaled by the old cost over the new one. The source costs 1 and this node 2,
    // so the factor is 1/2; the block shape, fixed dimensions and layout order pass through
    // unchanged.
    const CastOp1<std::uint8_t, std::int16_t> first(typed<std::uint8_t>(source), {});
    const params::ArraySpecDynamic& h = first.hints();
    EXPECT_EQ(h.elementwise_cost, 2.0f);
    // 65535 × 1/2 = 32767.5 rounds away from zero; a weight of 1 never drops to 0; 0 stays 0.
    EXPECT_EQ(h.weights, (params::Weights{32768, 1, 0}));
    EXPECT_EQ(h.block_shape, in.block_shape);
    EXPECT_EQ(h.fixed_dims, in.fixed_dims);
    EXPECT_EQ(h.layout_order, in.layout_order);
    // The scale order is not copied from the input but derived again from the scaled weights.
    EXPECT_EQ(h.scale_order, params::scale_order_from_weights(h.weights, h.layout_order));
    EXPECT_EQ(first.spec().dynamic(), h);

    // Stacking a second node on a copy of the first raises the cost from 2 to 3. After both steps
    // the largest weight is a third of the original: 65535 / 3 = 21845.
    const CastOp1<std::int16_t, std::uint8_t> second(typed<std::int16_t>(ArrayStorageAny::create(first)), {});
    EXPECT_EQ(second.hints().elementwise_cost, 3.0f);
    EXPECT_EQ(second.hints().weights, (params::Weights{21845, 1, 0}));  // 32768 × 2/3
    EXPECT_EQ(second.hints().block_shape, in.block_shape);
}

TEST(Op1Node, SpecIsTheInputsSharedPartWithItsOwnHintsAndTagZero) {
    ArrayStorageAny source = plain_of(small_values(6), {2, 3});
    // This node comes from the array's cast function, not from a direct construction; its storage
    // exposes the Op1 it holds through op1().
    const auto node = std::move(qel::array::Array<Typed<std::int16_t>>(typed<std::int16_t>(source))).cast<float>();
    const params::ArraySpec spec = node.storage().spec();
    EXPECT_EQ(spec.shared().get(), source.spec().shared().get());
    EXPECT_EQ(spec.tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(spec.dynamic(), node.storage().op1().hints());
    // The hints have to differ because the node adds to the cost, even though the shared part is
    // the same object.
    EXPECT_NE(spec.dynamic(), source.spec().dynamic());
}

TEST(Op1Node, ShapeIsTheInputsAndDtypeTheKernelsOutput) {
    // The element values do not matter here: shape and dtype are answered without a read.
    const CastOp1<std::int32_t, double> to_f64(typed<std::int32_t>(plain_of(std::vector<std::int32_t>(6), {2, 3})), {});
    EXPECT_EQ(std::vector<std::uint64_t>(to_f64.shape().begin(), to_f64.shape().end()), (Extents{2, 3}));
    EXPECT_EQ(to_f64.dtype(), Dtype::scalar(ScalarKind::F64));
    EXPECT_EQ(to_f64.dtype().to_string(), "f64");

    const CastOp1<qel::c64, Bool> to_bool(typed<qel::c64>(plain_of(std::vector<qel::c64>(4), {4, 1})), {});
    EXPECT_EQ(std::vector<std::uint64_t>(to_bool.shape().begin(), to_bool.shape().end()), (Extents{4, 1}));
    EXPECT_EQ(to_bool.dtype().to_string(), "bool");
}

TEST(Op1Node, RefusedCallerBuffersFailBeforeTheInputIsRead) {
    qel_test::PatternNode source(qel::DimDyn(Extents{2, 3}), Dtype::scalar(ScalarKind::I16));
    // The counters are held by a shared pointer, taken before the node is moved into the handle,
    // so the test can still see them afterwards.
    auto stats = source.stats;
    const CastOp1<std::int16_t, float> node(typed<std::int16_t>(ArrayStorageAny::create(std::move(source))), {});
    ReadContext ctx = make_ctx();
    // The helper sends requests that must be refused, in the order destination, ranks, ranges. The
    // read count of 0 afterwards shows that none of them reached the source.
    expect_request_checks(node, ctx, CheckOrder::DestinationRanksRanges);
    EXPECT_EQ(stats->reads, 0);
}

TEST(Op1Node, ErrorsOfTheInputComeBackUnchangedAndNothingIsWritten) {
    struct Row {
        const char* name;
        std::vector<Range> ranges;
        qel::ErrorKind kind;
        const char* message;
    };
    // The first two rows expect index errors although the source is set to fail, so bad ranges
    // must be reported ahead of the injected read error. The third row has valid ranges and gets
    // that error.
    const Row rows[] = {
        {"ranges of the wrong rank",
         {Range{0, 2}},
         qel::ErrorKind::InvalidIndex,
         "Index has different number of dimensions 1 than shape 2"},
        {"range out of bounds",
         {Range{0, 2}, Range{0, 4}},
         qel::ErrorKind::InvalidIndex,
         "Index range 0..4 out of bounds for shape dimension 1 with size 3"},
        {"failing read", {Range{0, 2}, Range{0, 3}}, qel::ErrorKind::Io, "IO error: injected"},
    };
    qel_test::PatternNode source(qel::DimDyn(Extents{2, 3}), Dtype::scalar(ScalarKind::U16));
    source.fail_at_read = 1;
    const CastOp1<std::uint16_t, double> node(typed<std::uint16_t>(ArrayStorageAny::create(std::move(source))), {});
    ReadContext ctx = make_ctx();
    // A cast from an unsigned integer cannot give -2.5, so a single written element would show.
    std::vector<double> mem(6, -2.5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two rows of three doubles: 2 × 3 × 8 = 48 bytes, with 24 bytes from row to row and 8
        // from column to column.
        StridedBuf out = StridedBuf::writable(mem.data(), 48, Strides{24, 8});
        auto got = node.read_data(row.ranges, ctx, &out);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), row.kind);
        EXPECT_EQ(got.error().message(), row.message);
        EXPECT_EQ(mem, std::vector<double>(6, -2.5));
        // A failed request must not keep a pooled buffer on loan, whichever stage it failed at.
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }
}

TEST(Op1Node, ReadsIntoTheCallersBufferAtItsStrides) {
    const std::vector<std::int16_t> values = small_values(12);
    const CastOp1<std::int16_t, float> node(typed<std::int16_t>(plain_of(values, {3, 4})), {});
    ReadContext ctx = make_ctx();
    // Column-major with room for four rows: element (i, j) of the two-row region at float i + 4 j.
    std::vector<float> mem(4 * 4, -1.0f);
    // Strides are in bytes: 4 from row to row and 16 from column to column. Element (1, 2) lies at
    // byte 4 + 32 = 36, which is float 9.
    StridedBuf out = StridedBuf::writable(mem.data(), mem.size() * 4, Strides{4, 16});
    const std::vector<Range> region = {Range{1, 3}, Range{0, 4}};
    StridedBuf got = node.read_data(region, ctx, &out).value();
    // The result is a writable view of the caller's memory: it starts at the same address, has the
    // same strides and owns nothing.
    EXPECT_FALSE(got.is_owned());
    EXPECT_FALSE(got.is_read_only());
    EXPECT_EQ(got.data().data(), reinterpret_cast<const std::uint8_t*>(mem.data()));
    EXPECT_EQ(got.strides(), (Strides{4, 16}));
    for (std::uint64_t i = 0; i < 2; ++i) {
        for (std::uint64_t j = 0; j < 4; ++j) {
            // The region starts at row 1, so row i of the output is row i + 1 of the source.
            // Output (0, 0) is values[4], which is 148 - 500 = -352.
            EXPECT_EQ(mem[i + 4 * j], static_cast<float>(values[(i + 1) * 4 + j])) << i << ", " << j;
        }
    }
    // Floats 2 and 3 of each column belong to the two rows outside the region and must keep the
    // filler. The twelve source values run from -500 to -93, so none of them equals -1.
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(mem[2 + 4 * j], -1.0f);
        EXPECT_EQ(mem[3 + 4 * j], -1.0f);
    }
}

TEST(Op1Node, WithoutACallerBufferTheResultIsPooledAndTheInputsBufferReturns) {
    // The pattern source answers with a pooled buffer of its own.
    qel_test::PatternNode source(qel::DimDyn(Extents{4, 5}), Dtype::scalar(ScalarKind::U16));
    const CastOp1<std::uint16_t, std::uint64_t> node(typed<std::uint16_t>(ArrayStorageAny::create(std::move(source))),
                                                     {});
    ReadContext ctx = make_ctx();
    {
        // The inner scope matters: while got lives, the one buffer on loan is the result, which
        // means the input's buffer has already gone back. Once got is destroyed the pool has
        // nothing lent out.
        StridedBuf got = node.read_data(whole(node.shape()), ctx, nullptr).value();
        EXPECT_TRUE(got.is_owned());
        EXPECT_EQ(ctx.pool().lent_count(), 1u);
        // The downcast is valid because this test itself put a PatternNode behind the handle.
        const qel_test::PatternNode& pattern =
            static_cast<const qel_test::PatternNode&>(node.input().handle().storage());
        for (std::uint64_t n = 0; n < 20; ++n) {
            const Extents idx = index_of(n, node.shape());
            // The expected value is put together from the pattern's bytes with the low byte first,
            // so bytes 0x34 and 0x12 make 0x1234. Widening to 64 bits must keep it unchanged.
            const std::uint16_t x = static_cast<std::uint16_t>(pattern.byte_at(n, 0) | pattern.byte_at(n, 1) << 8);
            EXPECT_EQ(element_at<std::uint64_t>(got, idx), x) << n;
        }
    }
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(Op1Node, RegionsWithAZeroExtentWriteNothing) {
    struct Row {
        const char* name;
        Extents shape;
        std::vector<Range> region;
    };
    // The two rows reach zero elements by different routes: an input that holds none, and an empty
    // range over an input that does hold data. In both the result keeps two dimensions.
    const Row rows[] = {
        {"empty input", {3, 0}, {Range{0, 3}, Range{0, 0}}},
        {"empty region of a filled input", {2, 3}, {Range{1, 1}, Range{0, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CastOp1<std::int8_t, float> node(
            typed<std::int8_t>(plain_of(std::vector<std::int8_t>(count_of(row.shape), 5), row.shape)), {});
        EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), row.shape);
        ReadContext ctx = make_ctx();
        StridedBuf pooled = node.read_data(row.region, ctx, nullptr).value();
        EXPECT_EQ(pooled.ndim(), 2u);
        // The filled input holds 5, so a 9 that is still in place cannot be the product of the
        // cast.
        float sentinel[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        StridedBuf out = StridedBuf::writable(sentinel, sizeof sentinel, Strides{8, 4});
        StridedBuf got = node.read_data(row.region, ctx, &out).value();
        EXPECT_EQ(got.ndim(), 2u);
        for (float f : sentinel) EXPECT_EQ(f, 9.0f);
    }
}

TEST(Op1Node, ABroadcastDimensionOfTheInputKeepsStrideZero) {
    // 1e30 checks that the range survives, and -0.0 needs the comparison by bits below, because ==
    // treats it as equal to 0.0.
    const std::vector<float> row = {1.5f, -2.0f, 0.25f, 1e30f, -0.0f};
    ArrayStorageAny one_row = plain_of(row, {1, 5});
    const Extents target = {4, 5};
    auto stretched = qel::ops::shape_ops::broadcast::Broadcast<ArrayStorageAny>::create(one_row, target).value();
    const CastOp1<float, double> node(typed<float>(ArrayStorageAny::create(std::move(stretched))), {});
    ReadContext ctx = make_ctx();
    StridedBuf got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    EXPECT_TRUE(got.is_owned());
    // Stride 0 along the stretched dimension means that the output stores the row of five doubles
    // once and all four rows read it, so the kernel's work is not repeated for the copies.
    EXPECT_EQ(got.strides()[0], 0);
    EXPECT_EQ(got.strides()[1], 8);
    for (std::uint64_t i = 0; i < 4; ++i) {
        for (std::uint64_t j = 0; j < 5; ++j) {
            const Extents idx = {i, j};
            EXPECT_TRUE(same_bits(element_at<double>(got, idx), static_cast<double>(row[j])));
        }
    }
}

TEST(Op1Node, InfoNamesTheNodeWithItsTypedInputAsOnlyChild) {
    ArrayStorageAny source = plain_of(small_values(6), {2, 3});
    const CastOp1<std::int16_t, float> node(typed<std::int16_t>(source), {});
    const auto info = node.info();
    EXPECT_EQ(info.name, "Op1");
    ASSERT_EQ(info.children.size(), 1u);
    // Children are compared by address: the tree must show the objects the node really holds, not
    // copies of them.
    EXPECT_EQ(info.children[0], &node.input());
    const auto typed_info = info.children[0]->info();
    EXPECT_EQ(typed_info.name, "IntoType");
    ASSERT_EQ(typed_info.children.size(), 1u);
    const auto any_info = typed_info.children[0]->info();
    EXPECT_EQ(any_info.name, "Any");
    ASSERT_EQ(any_info.children.size(), 1u);
    // The typed view took a copy of the handle, yet both handles lead to the same stored node.
    EXPECT_EQ(any_info.children[0], &source.storage());
    EXPECT_FALSE(node.as_compact().has_value());
}

// Nested nodes held by value: the input is read once and both kernels run on each element in one pass.
TEST(Op1Node, ANodeHeldByValueRunsInTheSamePass) {
    using Square = Op1<Typed<float>, qel_test::engine::SquareKernel>;
    using SquareScale = Op1<Square, qel_test::engine::ScaleKernel>;
    // The check happens at compile time: nesting the two node types must produce the very pipeline
    // type in which both kernels are already joined.
    static_assert(std::is_same_v<SquareScale::Pipeline, qel_test::engine::SquareScalePipeline>);

    std::vector<float> values(2 * 50);
    // The inputs run from -20 to 54.25 in steps of 0.75. Their squares and the products with -1.5
    // fit a float exactly, so the comparison by bits does not depend on how the steps round.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.75f - 20.0f;
    ArrayStorageAny plain = plain_of(values, {2, 50});
    const SquareScale node(Square(typed<float>(plain), {}), qel_test::engine::ScaleKernel{-1.5f});
    // Both nested nodes add their unit of cost, just as two nodes joined by a handle would.
    EXPECT_EQ(node.hints().elementwise_cost, plain.spec().dynamic().elementwise_cost + 2.0f);
    EXPECT_EQ(node.info().name, "Op1");
    ASSERT_EQ(node.info().children.size(), 1u);
    EXPECT_EQ(node.info().children[0], &node.input());
    // The inner Op1 is a direct child of the outer one with no Any level between them, because it
    // is held by value.
    EXPECT_EQ(node.info().children[0]->info().children[0]->info().name, "IntoType");

    ReadContext ctx = make_ctx();
    StridedBuf got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    for (std::uint64_t n = 0; n < values.size(); ++n) {
        const float want = values[n] * values[n] * -1.5f;
        EXPECT_TRUE(same_bits(element_at<float>(got, index_of(n, node.shape())), want)) << n;
    }
}

TEST(Op1Node, ANodeHeldByValueReadsItsInputOnce) {
    using Widen = Op1<Typed<std::uint16_t>, CastKernel<std::uint32_t>>;
    using Narrow = Op1<Widen, CastKernel<std::uint8_t>>;
    qel_test::PatternNode source(qel::DimDyn(Extents{3, 70}), Dtype::scalar(ScalarKind::U16));
    auto stats = source.stats;
    const Narrow node(Widen(typed<std::uint16_t>(ArrayStorageAny::create(std::move(source))), {}), {});
    ReadContext ctx = make_ctx();
    StridedBuf got = node.read_data(whole(node.shape()), ctx, nullptr).value();
    // One read serves both casts: the inner node adds a kernel to the pass and does not issue a
    // read of its own.
    EXPECT_EQ(stats->reads, 1);
    // The first input() gives the inner cast and the second its typed source, which holds the
    // handle.
    const qel_test::PatternNode& pattern =
        static_cast<const qel_test::PatternNode&>(node.input().input().handle().storage());
    for (std::uint64_t n = 0; n < 210; ++n) {
        // Widening to 32 bits and then cutting to 8 keeps the low byte of the source, for example
        // 0x1234 becomes 0x34, so byte 0 of the pattern is the expected value.
        EXPECT_EQ(element_at<std::uint8_t>(got, index_of(n, node.shape())), pattern.byte_at(n, 0)) << n;
    }
}

TEST(Op1Node, TwoThreadsReadingOneNodeGetTheSameResult) {
    // The seed is fixed, so each run of the test converts the same values.
    std::mt19937_64 rng(17);
    std::vector<double> values(3 * 20000);
    // A signed 64-bit integer scaled by 2^-60 lies between -8 and 8, well inside the range of f16,
    // so the results are not swamped by infinities.
    for (double& v : values) v = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), -60);
    const Extents shape = {3, 20000};
    const CastOp1<double, qel::f16> node(typed<double>(plain_of(values, shape)), {});
    std::vector<std::uint16_t> results[2];
    // Each thread makes its own read context and fills its own vector, so the node is the one
    // thing they use together. The references it captures stay valid because both threads are
    // joined before the test returns.
    auto read = [&node, &shape](std::vector<std::uint16_t>& result) {
        ReadContext ctx = make_ctx();
        StridedBuf got = node.read_data(whole(shape), ctx, nullptr).value();
        for (std::uint64_t n = 0; n < count_of(shape); ++n)
            result.push_back(element_at<qel::f16>(got, index_of(n, shape)).bits);
    };
    // std::thread copies its arguments, so std::ref is needed for the lambda to fill the test's
    // own vector.
    std::thread a(read, std::ref(results[0]));
    std::thread b(read, std::ref(results[1]));
    a.join();
    b.join();
    // The size is asserted first because the loop below indexes results[0] up to values.size().
    ASSERT_EQ(results[0].size(), values.size());
    EXPECT_EQ(results[0], results[1]);
    // Two equal results could still share one mistake, so a sample, 61 of the 60000 elements, is
    // compared with the kernel applied directly to the source value.
    for (std::size_t n = 0; n < values.size(); n += 997) {
        EXPECT_EQ(results[0][n], CastKernel<qel::f16>{}(values[n]).bits);
    }
}

}  // namespace
