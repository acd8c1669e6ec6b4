// The two-input node and the arithmetic nodes over it: construction (the shape check, layout hints, spec,
// info, dtype), reads through the engine with their errors, and integer division stopping a read with every
// pooled buffer returned.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/src/ops/op2.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/plain.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"
#include "tests/cpp/support/read.hpp"

namespace {

using namespace qel_test;
using qel_test::node_conformance::CheckOrder;
using qel_test::node_conformance::expect_request_checks;
namespace op2 = qel::ops::op2;
using qel_test::engine::for_each_index;
using qel_test::engine::result_at;
using Shape = std::vector<std::size_t>;

// Builds two-input nodes over in-memory inputs and checks what they report after construction and
// how their reads behave. A test wraps ValuesNode inputs with typed, moves them into a node's
// create, then inspects the hints, spec and info or reads regions through a ReadContext. Inputs
// count their reads in a shared NodeLog, which, with one input told to fail, reveals the order in
// which operands are read. After an error or a thrown stop, a lent_count of 0 shows that the pool
// has its buffers back. SwappedSub takes its operands in reverse, and must report what a node in
// the caller's order would.
std::vector<std::ptrdiff_t> row_major(std::span<const std::uint64_t> shape, std::size_t itemsize) {
    std::vector<std::ptrdiff_t> s(shape.size());
    std::ptrdiff_t step = static_cast<std::ptrdiff_t>(itemsize);
    for (std::size_t d = shape.size(); d-- > 0;) {
        s[d] = step;
        step *= static_cast<std::ptrdiff_t>(shape[d]);
    }
    return s;
}

// Lives outside the node because typed moves the node into a handle; the test keeps its own
// shared_ptr and can still see the count afterwards.
struct NodeLog {
    int reads = 0;
};

// An input held in memory, row-major: each read copies the region into a buffer lent by the read's pool, as
// a decoded or computed input does; it can be told to fail its reads.
template <class T>
class ValuesNode final : public ArrayStorage {
public:
    using Element = T;

    // Precondition: values holds one element per index of the shape, row-major, as read_data
    // computes positions from the shape alone. An omitted log is replaced by a fresh one, so a
    // read can count itself without a null test.
    ValuesNode(DimDyn shape, std::vector<T> values, std::shared_ptr<NodeLog> log = nullptr, params::ArrayParams p = {})
        : shape_(shape),
          values_(std::move(values)),
          spec_(p.into_spec(shape_.extents(), dtype_of<T>(), params::SPEC_TAG_LEAF).value()),
          log_(log ? std::move(log) : std::make_shared<NodeLog>()) {}

    // Must be set before the node is moved into its handle. It is tested after the count goes up,
    // so a failed read still shows in the log.
    bool fail = false;
    // Lets a test overwrite the layout hints derived by the constructor. This has to happen before
    // typed takes the node, since the two-input node merges its operands' hints when it is
    // created.
    params::ArraySpecOwned& spec_mut() { return spec_; }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        // Both checks come before the count, so a request refused here leaves the log unchanged.
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        ++log_->reads;
        if (fail) return qel::fail(ErrorKind::Io, "IO error: {}", "input failed");
        std::vector<std::uint64_t> extents;
        for (const Range& r : ranges) extents.push_back(r.end - r.start);
        // Two sets of strides are needed: these step through the packed copy of the region,
        // whole_strides through the full stored array.
        const auto strides = row_major(extents, sizeof(T));
        const auto whole_strides = row_major(shape_.extents(), sizeof(T));
        // Starting from 1 gives a zero-dimensional read its single element. An empty region makes
        // the count 0, and the request below is then raised to one element so that the pool is
        // never asked for zero bytes.
        std::size_t count = 1;
        for (std::uint64_t e : extents) count *= e;
        qel::util::buf_pool::PoolBuf buf =
            ctx.pool().get(std::max<std::size_t>(count, 1) * sizeof(T), dtype_of<T>().alignment());
        std::size_t k = 0;
        for_each_index(Shape(extents.begin(), extents.end()), [&](const Shape& idx) {
            // src is a byte offset into the stored array, turned back into an element index for
            // the copy. With shape {4, 6} of floats, region starts {1, 2} and idx {0, 3}, it is 1
            // * 24 + 5 * 4 = 44 bytes, which is element 11.
            std::ptrdiff_t src = 0;
            for (std::size_t d = 0; d < idx.size(); ++d)
                src += static_cast<std::ptrdiff_t>(idx[d] + ranges[d].start) * whole_strides[d];
            // k counts visits rather than deriving from idx, so the copy matches the row-major
            // strides only while the last index runs fastest.
            std::memcpy(buf.data() + k++ * sizeof(T), values_.data() + src / static_cast<std::ptrdiff_t>(sizeof(T)),
                        sizeof(T));
        });
        Strides s;
        for (std::ptrdiff_t x : strides) s.push(x);
        return StridedBuf::owned(0, std::move(buf), s);
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const qel::Dtype& dtype() const override { return dtype_of<T>(); }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Values"}; }

private:
    DimDyn shape_;
    std::vector<T> values_;
    params::ArraySpecOwned spec_;
    std::shared_ptr<NodeLog> log_;
};

// The overload for a node that was adjusted first, by setting fail or altering its hints; the
// other one builds a plain node and forwards here.
template <class T>
op2::Typed<T> typed(ValuesNode<T> node) {
    return op2::Typed<T>::create(ArrayStorageAny::create(std::move(node))).value();
}
template <class T>
op2::Typed<T> typed(DimDyn shape, std::vector<T> values, std::shared_ptr<NodeLog> log = nullptr) {
    return typed(ValuesNode<T>(shape, std::move(values), std::move(log)));
}
template <class T>
op2::Typed<T> zeros(DimDyn shape) {
    // The empty product is 1, so shape {} gets one zero, while {0, 3} gets none.
    std::size_t n = 1;
    for (std::uint64_t e : shape.extents()) n *= e;
    return typed(shape, std::vector<T>(n, T{}));
}

// A node storing its operands exchanged, as the greater-than nodes do.
struct SwappedSubTag {
    using Kernel = op2::SubKernel;
    static constexpr std::string_view NAME = "SwappedSub";
    // The node reports in the caller's order by this flag: when it is true, the operand stored on
    // the right is named `a` in errors, comes first in info and supplies the shared part of the
    // spec.
    static constexpr bool SWAPPED = true;
};
template <class A, class B>
using SwappedSub = op2::Op2Node<SwappedSubTag, A, B>;

// ---------------------------------------------------------------------------------------------------
// Construction

TEST(Op2, ShapesMustBeIdentical) {
    struct Row {
        DimDyn a, b;
        const char* message;
    };
    // Rows two to four pair shapes that broadcasting would accept, such as {1} with {4}. The node
    // must refuse them too: a repeated operand has to arrive already expanded to the full shape.
    const Row rows[] = {
        {{2, 3}, {3, 2}, "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]"},
        {{3}, {1, 3}, "Op2 shape mismatch between `a` [3] and `b` [1, 3]"},
        {{1}, {4}, "Op2 shape mismatch between `a` [1] and `b` [4]"},
        {{}, {1}, "Op2 shape mismatch between `a` [] and `b` [1]"},
    };
    for (const Row& row : rows) {
        auto node = op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(zeros<float>(row.a), zeros<float>(row.b));
        ASSERT_FALSE(node.has_value());
        EXPECT_EQ(node.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(node.error().message(), row.message);
        // Exchanged operands: the caller's first operand (stored on the right) is still `a`.
        auto swapped =
            SwappedSub<op2::Typed<float>, op2::Typed<float>>::create(zeros<float>(row.b), zeros<float>(row.a));
        ASSERT_FALSE(swapped.has_value());
        EXPECT_EQ(swapped.error().message(), row.message);
    }
}

TEST(Op2, AFailedConstructionReleasesBothInputs) {
    auto a = zeros<float>({2});
    auto b = zeros<float>({3});
    // These extra handles outlive the failed create. A count of 2 is the typed input plus this
    // handle, so falling to 1 proves that the moved-in input was destroyed rather than kept by the
    // error.
    const ArrayStorageAny ha = a.handle();
    const ArrayStorageAny hb = b.handle();
    ASSERT_EQ(ha.use_count(), 2u);
    // The additional parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_FALSE((op2::Add<op2::Typed<float>, op2::Typed<float>>::create(std::move(a), std::move(b)).has_value()));
    EXPECT_EQ(ha.use_count(), 1u);
    EXPECT_EQ(hb.use_count(), 1u);
}

TEST(Op2, ZeroDimensionalAndEmptyShapes) {
    ReadContext ctx = make_ctx();
    auto scalar = op2::Add<op2::Typed<std::int32_t>, op2::Typed<std::int32_t>>::create(typed<std::int32_t>({}, {40}),
                                                                                       typed<std::int32_t>({}, {2}))
                      .value();
    EXPECT_TRUE(scalar.shape().empty());
    EXPECT_EQ(read_all<std::int32_t>(scalar, ctx), std::vector<std::int32_t>{42});
    // An empty region evaluates nothing: dividing by zeros there cannot stop.
    auto empty = op2::Div<op2::Typed<std::int32_t>, op2::Typed<std::int32_t>>::create(zeros<std::int32_t>({0, 3}),
                                                                                      zeros<std::int32_t>({0, 3}))
                     .value();
    EXPECT_TRUE(read_all<std::int32_t>(empty, ctx).empty());
    // Start equals end in dimension 0, so an array that does have elements, every divisor among
    // them zero, is asked for none of them.
    const std::vector<Range> none = {{1, 1}, {0, 3}};
    auto div = op2::Div<op2::Typed<std::int32_t>, op2::Typed<std::int32_t>>::create(zeros<std::int32_t>({2, 3}),
                                                                                    zeros<std::int32_t>({2, 3}))
                   .value();
    EXPECT_TRUE(div.read_data(none, ctx, nullptr).has_value());
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// Inputs of given costs and layout orders: the merged cost, weights, order and block layout.
TEST(Op2, LayoutHintsCombineTheOperandsInTheCallersOrder) {
    // Builds a {4, 6} input and replaces its hints as a whole, before typed moves the node away.
    auto input = [](float cost, params::DimOrder order, params::Weights weights, params::BlockShape block,
                    std::array<bool, 2> fixed) {
        ValuesNode<float> node({4, 6}, std::vector<float>(24));
        params::ArraySpecDynamic& h = node.spec_mut().dynamic_mut();
        h = params::ArraySpecDynamic(block, qel::DimBitmap::from_bools(fixed), cost, weights, order);
        return typed(std::move(node));
    };
    struct Row {
        const char* name;
        float cost_a, cost_b;
        bool swapped;
        params::DimOrder order;
    };
    // With equal costs a's order (1, 0) wins, and with costs 1 and 3 b's (0, 1) does. The
    // exchanged rows must not let the stored order decide: in the second, taking the stored left
    // operand on a tie would give b's order.
    const Row rows[] = {
        {"equal costs: the first operand's order", 1, 1, false, {1, 0}},
        {"equal costs, exchanged: still the caller's first operand's", 1, 1, true, {1, 0}},
        {"the costlier operand's order", 1, 3, false, {0, 1}},
        {"the costlier operand's order, exchanged", 3, 1, true, {1, 0}},
    };
    for (const Row& row : rows) {
        // a is the caller's first operand, ordered (1, 0); b is ordered (0, 1).
        auto a = input(row.cost_a, {1, 0}, {65535, 0}, {4, 2}, {true, true});
        auto b = input(row.cost_b, {0, 1}, {0, 32768}, {4, 8}, {true, false});
        // The hints are copied out in the statement that creates the node, because hints() refers
        // to data inside a temporary that ends with that statement.
        params::ArraySpecDynamic hints;
        if (row.swapped) {
            hints = SwappedSub<op2::Typed<float>, op2::Typed<float>>::create(std::move(b), std::move(a))
                        .value()
                        .op2()
                        .hints();
        } else {
            hints = op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(std::move(a), std::move(b))
                        .value()
                        .op2()
                        .hints();
        }
        // The leading 1.0 is the subtraction's own cost, added to those of its operands: costs 1
        // and 3 give 5.
        const double cost = 1.0 + row.cost_a + row.cost_b;
        EXPECT_EQ(hints.elementwise_cost, static_cast<float>(cost)) << row.name;
        EXPECT_EQ(hints.layout_order, row.order) << row.name;
        // Each operand's weight counts by its share of the total cost, the node's own cost
        // included in the divisor. Only a weighs dimension 0 and only b dimension 1, so costs 1
        // and 3 give ratios of 1/5 and about 0.5 * 3/5 = 0.3.
        EXPECT_EQ(hints.weights[0], params::weight_from_ratio(row.cost_a / cost)) << row.name;
        EXPECT_EQ(hints.weights[1], params::weight_from_ratio(32768.0 / 65535.0 * row.cost_b / cost)) << row.name;
        // Per dimension the larger block extent; fixed where both agree and one fixes it.
        EXPECT_EQ(hints.block_shape, (params::BlockShape{4, 8})) << row.name;
        // Both inputs have extent 4 in dimension 0, so it stays fixed. In dimension 1 a fixes 2
        // but b has 8, so the merged 8 is not fixed.
        EXPECT_TRUE(hints.fixed_dims.get(0)) << row.name;
        EXPECT_FALSE(hints.fixed_dims.get(1)) << row.name;
    }
}

TEST(Op2, AnOperandThatRepeatsADimLeavesTheLayoutToTheOther) {
    // Column blocks met by a statistic per column repeated down the rows, in one block across the columns: the node
    // keeps the column blocks, in either order, so that its reads do not take every column's block at once.
    for (bool swapped : {false, true}) {
        ValuesNode<float> columns({4, 6}, std::vector<float>(24));
        columns.spec_mut().dynamic_mut() =
            params::ArraySpecDynamic({4, 1}, qel::DimBitmap::from_bools(std::array{false, true}), 1.0f, {0, 0}, {0, 1});
        ValuesNode<float> statistic({4, 6}, std::vector<float>(24));
        // The maximum weight in dimension 0 is what marks this input as repeating down the rows.
        // Its values play no part, since the test never reads.
        statistic.spec_mut().dynamic_mut() =
            params::ArraySpecDynamic({1, 6}, qel::DimBitmap::from_bools(std::array{false, false}), 1.0f,
                                     {std::numeric_limits<params::ScaleWeight>::max(), 0}, {0, 1});
        const params::ArraySpecDynamic hints = swapped ? SwappedSub<op2::Typed<float>, op2::Typed<float>>::create(
                                                             typed(std::move(statistic)), typed(std::move(columns)))
                                                             .value()
                                                             .op2()
                                                             .hints()
                                                       : op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(
                                                             typed(std::move(columns)), typed(std::move(statistic)))
                                                             .value()
                                                             .op2()
                                                             .hints();
        // Taking the larger extent per dimension, as for ordinary operands, would give {4, 6}
        // here. The 6 comes from the repeated operand, so it must be ignored, and the columns'
        // fixed extent of 1 survives.
        EXPECT_EQ(hints.block_shape, (params::BlockShape{4, 1})) << swapped;
        EXPECT_TRUE(hints.fixed_dims.get(1)) << swapped;
    }
}

TEST(Op2, SpecTakesTheSharedPartOfTheCallersFirstOperand) {
    // The inputs differ in block size alone, so the value found in the node's spec tells which
    // operand it came from.
    auto make = [](std::uint64_t block_size) {
        params::ArrayParams p;
        p.block_size(block_size);
        return typed(ValuesNode<float>({8}, std::vector<float>(8), nullptr, p));
    };
    auto sub = op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(make(1024), make(2048)).value();
    EXPECT_EQ(sub.spec().block_size(), 1024u);
    EXPECT_EQ(sub.spec().tag(), params::SPEC_TAG_DERIVED);
    // Comparing addresses shows that the spec refers to the merged hints held in the node instead
    // of a copy, so the node has to outlive a spec taken from it.
    EXPECT_EQ(&sub.spec().dynamic(), &sub.op2().hints());
    // Stored (2048, 1024): the caller gave 1024 first.
    auto swapped = SwappedSub<op2::Typed<float>, op2::Typed<float>>::create(make(2048), make(1024)).value();
    EXPECT_EQ(swapped.spec().block_size(), 1024u);
}

TEST(Op2, InfoNamesTheNodeAndListsTheTypedInputs) {
    auto a = zeros<std::int32_t>({3});
    auto b = typed<std::uint32_t>({3}, {1, 2, 3});
    auto pow =
        op2::Pow<op2::Typed<std::int32_t>, op2::Typed<std::uint32_t>>::create(std::move(a), std::move(b)).value();
    const auto info = pow.info();
    EXPECT_EQ(info.name, "Pow");
    ASSERT_EQ(info.children.size(), 2u);
    // Children are pointers to the operands inside the node, so they are compared by address and
    // stay valid only as long as pow does.
    EXPECT_EQ(info.children[0], &pow.op2().lhs());
    EXPECT_EQ(info.children[1], &pow.op2().rhs());
    // A typed input shows up as two layers: the IntoType wrapper and, beneath it, the Any handle
    // that holds the ValuesNode.
    EXPECT_EQ(info.children[0]->info().name, "IntoType");
    EXPECT_EQ(info.children[0]->info().children[0]->info().name, "Any");
    // The base's type, one static dtype shared by every node of that type.
    EXPECT_EQ(&pow.dtype(), &dtype_of<std::int32_t>());

    auto swapped =
        SwappedSub<op2::Typed<float>, op2::Typed<float>>::create(zeros<float>({2}), zeros<float>({2})).value();
    EXPECT_EQ(swapped.info().children[0], &swapped.op2().rhs());
    EXPECT_EQ(swapped.info().children[1], &swapped.op2().lhs());

    struct Row {
        std::string_view name;
        std::string_view expected;
    };
    // Each node is a temporary that is gone once its row is built. The stored views remain
    // readable because a name comes from static storage, like NAME in the tag above.
    const Row names[] = {
        {op2::Add<op2::Typed<qel::f16>, op2::Typed<qel::f16>>::create(zeros<qel::f16>({1}), zeros<qel::f16>({1}))
             .value()
             .info()
             .name,
         "Add"},
        {op2::Mul<op2::Typed<qel::c64>, op2::Typed<qel::c64>>::create(zeros<qel::c64>({1}), zeros<qel::c64>({1}))
             .value()
             .info()
             .name,
         "Mul"},
        {op2::Div<op2::Typed<double>, op2::Typed<double>>::create(zeros<double>({1}), zeros<double>({1}))
             .value()
             .info()
             .name,
         "Div"},
    };
    for (const Row& row : names) EXPECT_EQ(row.name, row.expected);
}

// ---------------------------------------------------------------------------------------------------
// Reads

// The kernel receives lhs's element first: 5 - 7 = -2, and the result follows the operands' order.
TEST(Op2, ReadsEvaluateTheKernelOnLhsThenRhs) {
    ReadContext ctx = make_ctx();
    auto sub = op2::Sub<op2::Typed<std::int32_t>, op2::Typed<std::int32_t>>::create(
                   typed<std::int32_t>({5}, {5, 6, 7, 8, 9}), typed<std::int32_t>({5}, {7, 7, 7, 7, 7}))
                   .value();
    EXPECT_EQ(read_all<std::int32_t>(sub, ctx), (std::vector<std::int32_t>{-2, -1, 0, 1, 2}));
    // The exponent has another element type than the base. The last pair, 0 to the power -1, is a
    // float 1/0: it gives infinity and does not stop the read.
    auto pow = op2::Pow<op2::Typed<float>, op2::Typed<std::int32_t>>::create(typed<float>({4}, {2, 2, 3, 0}),
                                                                             typed<std::int32_t>({4}, {-1, 10, 2, -1}))
                   .value();
    EXPECT_EQ(read_all<float>(pow, ctx), (std::vector<float>{0.5f, 1024.0f, 9.0f, INFINITY}));
    // Quotients truncate toward zero, so -7 / 2 is -3 and not -4. The -128 is paired with 1 and
    // the -1 with 127, because -128 / -1 would stop with overflow.
    auto div = op2::Div<op2::Typed<std::int8_t>, op2::Typed<std::int8_t>>::create(
                   typed<std::int8_t>({4}, {-7, 7, -128, 127}), typed<std::int8_t>({4}, {2, -2, 1, -1}))
                   .value();
    EXPECT_EQ(read_all<std::int8_t>(div, ctx), (std::vector<std::int8_t>{-3, -3, -128, -127}));
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// Whole arrays and sub-regions of a 2-d node, into pooled buffers and into a caller's strided destination.
TEST(Op2, RegionReadsMatchTheKernelPerElement) {
    ReadContext ctx = make_ctx();
    // Divisors cycle through 1 to 5 and are never zero. As the cycle does not match the 7 columns,
    // it shifts from row to row, and an element taken from a wrong place is likely to show.
    std::vector<double> va(6 * 7), vb(6 * 7);
    for (std::size_t i = 0; i < va.size(); ++i) {
        va[i] = 0.25 * static_cast<double>(i) - 3.0;
        vb[i] = 1.0 + static_cast<double>(i % 5);
    }
    auto node =
        op2::Div<op2::Typed<double>, op2::Typed<double>>::create(typed<double>({6, 7}, va), typed<double>({6, 7}, vb))
            .value();
    // In order: the whole array, an interior block, the last row alone and a single column.
    const std::vector<std::vector<Range>> regions = {
        {{0, 6}, {0, 7}}, {{2, 5}, {1, 6}}, {{5, 6}, {0, 7}}, {{0, 6}, {3, 4}}};
    for (const auto& region : regions) {
        const StridedBuf pooled = node.read_data(region, ctx, nullptr).value();
        // A caller's destination in column-major order with a gap between columns.
        const std::size_t rows = region[0].end - region[0].start, cols = region[1].end - region[1].start;
        // Each column gets one slot more than it has rows, prefilled with -1. The region {2, 5} by
        // {1, 6} has 3 rows and 5 columns, so mem holds 20 doubles, the strides are 8 and 32
        // bytes, and slot 3 of every group of 4 is the gap.
        std::vector<double> mem((rows + 1) * cols, -1.0);
        StridedBuf dest = StridedBuf::writable(mem.data(), mem.size() * sizeof(double),
                                               Strides{8, static_cast<std::ptrdiff_t>((rows + 1) * 8)});
        const StridedBuf written = node.read_data(region, ctx, &dest).value();
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                // Position in the full 7-column array: in the region starting at (2, 1), r = 1 and
                // c = 2 give 3 * 7 + 1 + 2 = 24.
                const std::size_t i = (region[0].start + r) * 7 + region[1].start + c;
                EXPECT_EQ(result_at<double>(pooled, {r, c}), va[i] / vb[i]);
                EXPECT_EQ(mem[c * (rows + 1) + r], va[i] / vb[i]);
            }
            EXPECT_EQ(result_at<double>(written, {r, 0}), va[(region[0].start + r) * 7 + region[1].start] /
                                                              vb[(region[0].start + r) * 7 + region[1].start]);
        }
        // The gap slots must keep their -1: a read that treated the destination as contiguous
        // would overwrite them.
        for (std::size_t c = 0; c < cols; ++c) EXPECT_EQ(mem[c * (rows + 1) + rows], -1.0);
    }
}

TEST(Op2, ReadErrorsComeInOrderAndReturnTheBuffers) {
    ReadContext ctx = make_ctx();
    auto log_a = std::make_shared<NodeLog>();
    auto log_b = std::make_shared<NodeLog>();
    ValuesNode<float> a({4}, {1, 2, 3, 4}, log_a);
    ValuesNode<float> b({4}, {1, 2, 3, 4}, log_b);
    b.fail = true;
    auto node =
        op2::Add<op2::Typed<float>, op2::Typed<float>>::create(typed(std::move(a)), typed(std::move(b))).value();
    const std::vector<Range> all = {{0, 4}};

    // The request is checked before either input is read.
    expect_request_checks(node, ctx, CheckOrder::DestinationRanksRanges);
    EXPECT_EQ(log_a->reads + log_b->reads, 0);

    // The rhs fails after lhs was read into a pooled buffer: that buffer is back in the pool.
    auto r = node.read_data(all, ctx, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(log_a->reads, 1);
    EXPECT_EQ(ctx.pool().lent_count(), 0u);

    // A bad range fails in the lhs read; rhs is not read.
    const std::vector<Range> beyond = {{0, 5}};
    r = node.read_data(beyond, ctx, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIndex);
    // Still the one read from the failing call above. log_a is not checked, since the input
    // refuses the range before counting it.
    EXPECT_EQ(log_b->reads, 1);
}

TEST(Op2, AnOperandThatRepeatsAlongTheRegionIsReadFirst) {
    // Broadcast along dim 0 (a statistic of each column over the rows): its read, which may compute it, comes before
    // the other operand's, so that the other's buffer is not held meanwhile. A failing repeated rhs leaves lhs unread.
    ReadContext ctx = make_ctx();
    auto log_a = std::make_shared<NodeLog>();
    auto log_b = std::make_shared<NodeLog>();
    ValuesNode<float> a({2, 2}, {1, 2, 3, 4}, log_a);
    ValuesNode<float> b({2, 2}, {1, 2, 1, 2}, log_b);
    // This weight is the only thing that tells the node of the repetition; the equal rows in b's
    // values are not examined.
    b.spec_mut().dynamic_mut().weights[0] = std::numeric_limits<params::ScaleWeight>::max();
    b.fail = true;
    auto node =
        op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(typed(std::move(a)), typed(std::move(b))).value();
    auto r = node.read_data(std::vector<Range>{{0, 2}, {0, 2}}, ctx, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(log_b->reads, 1);
    EXPECT_EQ(log_a->reads, 0);
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
    // A region of one row does not repeat it: lhs is read first again.
    r = node.read_data(std::vector<Range>{{1, 2}, {0, 2}}, ctx, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(log_a->reads, 1);
}

TEST(Op2, ARepeatedOperandReadFirstKeepsTheKernelsArgumentOrder) {
    ReadContext ctx = make_ctx();
    ValuesNode<float> a({2, 2}, {1, 2, 3, 4});
    ValuesNode<float> b({2, 2}, {10, 20, 10, 20});
    b.spec_mut().dynamic_mut().weights[0] = std::numeric_limits<params::ScaleWeight>::max();
    auto node =
        op2::Sub<op2::Typed<float>, op2::Typed<float>>::create(typed(std::move(a)), typed(std::move(b))).value();
    auto r = node.read_data(std::vector<Range>{{0, 2}, {0, 2}}, ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    // Takes the pooled result as four packed floats in row-major order. The first is 1 - 10 = -9;
    // had the earlier read of b also made it the kernel's first argument, the signs would be
    // reversed.
    const auto* v = reinterpret_cast<const float*>(r->data().data());
    EXPECT_EQ((std::vector<float>(v, v + 4)), (std::vector<float>{-9, -18, -7, -16}));
}

// ---------------------------------------------------------------------------------------------------
// Integer division stopping a read

template <class F>
std::string stop_message(F&& read) {
    // A stop is a thrown Panic and not an error Result, so buffers held by the read can only
    // return through destructors as the stack unwinds. A read that finishes gives a text that
    // matches no expected message.
    try {
        read();
    } catch (const qel::Panic& p) { return p.message; }
    return "<no stop>";
}

TEST(Op2, ADivisionStopLeavesNoBufferLentAndTheContextUsable) {
    ReadContext ctx = make_ctx();
    // Long enough for several blocks to be finished before the zero at 700 is met, which the
    // caller's-buffer part below depends on.
    const std::size_t n = 1000;
    std::vector<std::int32_t> a(n), b(n, 3);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::int32_t>(i);
    b[700] = 0;
    auto node = op2::Div<op2::Typed<std::int32_t>, op2::Typed<std::int32_t>>::create(typed<std::int32_t>({n}, a),
                                                                                     typed<std::int32_t>({n}, b))
                    .value();
    const std::vector<Range> all = {{0, n}};
    EXPECT_EQ(stop_message([&] { (void)node.read_data(all, ctx, nullptr); }), "attempt to divide by zero");
    EXPECT_EQ(ctx.pool().lent_count(), 0u);

    // A region without the zero reads; one with it stops again.
    const std::vector<Range> before = {{0, 700}};
    {
        // The inner scope releases this result's pooled buffer before lent_count is checked at the
        // end. 699 / 3 is 233, the last element before the zero divisor.
        const StridedBuf ok = node.read_data(before, ctx, nullptr).value();
        EXPECT_EQ(result_at<std::int32_t>(ok, {699}), 233);
    }
    EXPECT_EQ(stop_message([&] { (void)node.read_data(all, ctx, nullptr); }), "attempt to divide by zero");

    // Into a caller's buffer: what was computed before the stop's block stays written, nothing after it.
    std::vector<std::int32_t> out(n, -1);
    StridedBuf dest = StridedBuf::writable(out.data(), n * 4, Strides{4});
    EXPECT_EQ(stop_message([&] { (void)node.read_data(all, ctx, &dest); }), "attempt to divide by zero");
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[639], 213);  // 640 is a multiple of every level's i32 block
    // Elements 640 to 699 are left unchecked, because how many of them were written before the
    // stop depends on the block size of the level in use.
    EXPECT_EQ(out[700], -1);
    EXPECT_EQ(out[999], -1);
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

TEST(Op2, TheMinimumOverMinusOneStopsWithOverflow) {
    ReadContext ctx = make_ctx();
    auto node = op2::Div<op2::Typed<std::int64_t>, op2::Typed<std::int64_t>>::create(
                    typed<std::int64_t>({3}, {1, std::numeric_limits<std::int64_t>::min(), 5}),
                    typed<std::int64_t>({3}, {1, -1, 0}))
                    .value();
    // Two elements would stop this read: the minimum over -1 at index 1 and 5 over 0 at index 2.
    // The message must come from the earlier one.
    EXPECT_EQ(stop_message([&] { (void)read_all<std::int64_t>(node, ctx); }), "attempt to divide with overflow");
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

}  // namespace
