// The node interface: the default pipeline read, the default `as_compact`, views and display records.
#include <gtest/gtest.h>

#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::storage::View;
using qel::storage::core_trait::read_as_elementwise_pipeline;
using qel::storage::elementwise_pipeline::Operand;
using qel::storage::elementwise_pipeline::OperandTyped;

// The dtype check comes first and settles the matter without the node: both reads below ask for
// regions that are in bounds, so the dtype is all that can make them fail.
TEST(PipelineRead, DtypeMismatchFailsBeforeAnyRead) {
    auto stats = std::make_shared<NodeStats>();
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::F32), stats));
    ReadContext ctx = make_ctx();
    // This is the whole 2 by 3 array, so a bounds error cannot stand in for the dtype error
    // expected below.
    const std::vector<Range> all = {{0, 2}, {0, 3}};

    auto res = read_as_elementwise_pipeline<double>(h, all, ctx);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(res.error().message(), "expected dtype f64 but got f32");

    // A sub-array shape changes the description even when the kind matches.
    Dtype u32x2 = scalar(ScalarKind::U32);
    // The shape has to be set for this case to mean anything: with a plain u32 the read below
    // would be accepted.
    ASSERT_TRUE(u32x2.set_shape(std::vector<std::uint16_t>{2}).has_value());
    ArrayStorageAny sub = ArrayStorageAny::create(TestNode({2}, u32x2, stats));
    auto sub_res = read_as_elementwise_pipeline<std::uint32_t>(sub, std::vector<Range>{{0, 2}}, ctx);
    ASSERT_FALSE(sub_res.has_value());
    EXPECT_EQ(sub_res.error().kind(), ErrorKind::UnsupportedDtype);
    // Both nodes share `stats`, so one zero here shows that neither refusal reached a node's read.
    EXPECT_EQ(stats->reads, 0);
}

// For a matching dtype the function makes a single node read and wraps what comes back, without
// copying bytes. That holds for an empty region too, which still costs one read.
TEST(PipelineRead, OneReadWithExactlyTheRequestedRanges) {
    auto stats = std::make_shared<NodeStats>();
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({4, 5}, scalar(ScalarKind::I16), stats));
    ReadContext ctx = make_ctx();
    const std::vector<std::vector<Range>> regions = {
        {{0, 4}, {0, 5}},  // whole
        {{2, 3}, {4, 5}},  // one element
        {{1, 1}, {0, 5}},  // empty
    };
    for (const auto& region : regions) {
        // The counter runs on over the regions, so the check is on its growth and not on its
        // value.
        const int before = stats->reads;
        auto res = read_as_elementwise_pipeline<std::int16_t>(h, region, ctx);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(stats->reads, before + 1);
        EXPECT_EQ(stats->requests.back(), region);
        const Operand& op = res->operand;
        // The operand takes over the node's read-only view unchanged and refers to the handle's dtype.
        EXPECT_EQ(&op.dtype(), &h.dtype());
        // Rows of five i16 are 5 * 2 = 10 bytes apart and elements 2 bytes. The strides stay those
        // of the node for the one-element and empty regions as well.
        EXPECT_EQ(std::vector<std::ptrdiff_t>(op.strides().begin(), op.strides().end()),
                  (std::vector<std::ptrdiff_t>{10, 2}));
        const auto& node = static_cast<const TestNode&>(h.storage());
        // The region moves just the start address: for {2, 3} by {4, 5} it is 2 * 10 + 4 * 2 = 28
        // bytes in, and for the empty region 10 bytes in.
        EXPECT_EQ(op.data_start(), node.bytes().data() + region[0].start * 10 + region[1].start * 2);
        // A freshly read operand has no cursor yet. The evaluation sets one per run of elements,
        // as the inner-loop tests do by hand.
        EXPECT_EQ(op.cursor_ptr(), nullptr);
        EXPECT_EQ(op.cursor_stride(), 0);
    }
}

TEST(PipelineRead, ErrorsOfTheReadPassThrough) {
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({3}, scalar(ScalarKind::U8)));
    ReadContext ctx = make_ctx();
    // The dtype matches here, so the error comes from the node's read: the range ends at 4 in a
    // dimension of size 3.
    auto bad = read_as_elementwise_pipeline<std::uint8_t>(h, std::vector<Range>{{0, 4}}, ctx);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidIndex);
    EXPECT_EQ(bad.error().message(), "Index range 0..4 out of bounds for shape dimension 0 with size 3");
    // Each range would fit the dimension of size 3, so it is the number of ranges that is refused.
    auto ndim = read_as_elementwise_pipeline<std::uint8_t>(h, std::vector<Range>{{0, 1}, {0, 1}}, ctx);
    ASSERT_FALSE(ndim.has_value());
    EXPECT_EQ(ndim.error().message(), "Index has different number of dimensions 2 than shape 1");
}

TEST(PipelineRead, PooledResultReturnsToThePoolWithTheOperand) {
    TestNodeOptions opts;
    opts.pooled = true;
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 2}, scalar(ScalarKind::ComplexF64), nullptr, opts));
    ReadContext ctx = make_ctx();
    {
        auto res = read_as_elementwise_pipeline<qel::c64>(h, std::vector<Range>{{1, 2}, {0, 2}}, ctx);
        ASSERT_TRUE(res.has_value());
        // `std::get` throws if the view holds the other alternative, so this line also checks that
        // the operand owns its buffer and does not borrow it.
        EXPECT_TRUE(std::get<Operand::OwnedBuf>(res->operand.view()).buf.is_owned());
        EXPECT_EQ(ctx.pool().lent_count(), 1u);
        // Moving the operand hands the loan over with it. The count stays at 1 now, and at the end
        // of the scope the buffer must go back once although two objects are destroyed.
        OperandTyped<qel::c64> moved = std::move(*res);
        EXPECT_EQ(ctx.pool().lent_count(), 1u);
    }
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
    EXPECT_EQ(ctx.pool().shared_list().size(), 1u);

    // An operand over a view leaves the pool alone.
    ArrayStorageAny view_node = ArrayStorageAny::create(TestNode({2}, scalar(ScalarKind::U8)));
    { auto res = read_as_elementwise_pipeline<std::uint8_t>(view_node, std::vector<Range>{{0, 2}}, ctx); }
    // The one entry is still the buffer of the pooled read above; a read that gives a view adds
    // none.
    EXPECT_EQ(ctx.pool().shared_list().size(), 1u);
}

// Every element type accepts exactly its own plain description.
template <class T>
class PipelineReadTyped : public ::testing::Test {};
using ElementTypes =
    ::testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                     std::uint64_t, qel::f16, float, double, qel::c32, qel::c64, qel::Bool>;
TYPED_TEST_SUITE(PipelineReadTyped, ElementTypes);

// Tries every scalar kind against the element type T and expects success for T's own kind alone,
// so types of equal size, such as i32, u32 and float, are still told apart.
TYPED_TEST(PipelineReadTyped, AcceptsItsOwnDtypeOnly) {
    using T = TypeParam;
    ReadContext ctx = make_ctx();
    const qel::ScalarKind own = qel::element_type::kind_of<T>;
    for (std::size_t k = 0; k < qel::dtype::SCALAR_KIND_COUNT; ++k) {
        // The cast relies on the kinds being numbered from 0 to SCALAR_KIND_COUNT - 1 without
        // gaps.
        const auto kind = static_cast<qel::ScalarKind>(k);
        ArrayStorageAny h = ArrayStorageAny::create(TestNode({3}, scalar(kind)));
        auto res = read_as_elementwise_pipeline<T>(h, std::vector<Range>{{0, 3}}, ctx);
        EXPECT_EQ(res.has_value(), kind == own) << qel::dtype::scalar_kind_name(kind);
        // The guard is needed because a failed EXPECT does not end the test, and a refused read
        // has no operand to look at.
        if (res) { EXPECT_EQ(res->operand.strides()[0], std::ptrdiff_t(sizeof(T))); }
    }
}

TEST(NodeInterface, DefaultAsCompactIsNone) {
    TestNode plain({2}, scalar(ScalarKind::U8));
    // Nothing is set in the options, so this is the answer of the default; the second node shows
    // that the same call can give a value.
    EXPECT_FALSE(plain.as_compact().has_value());
    TestNodeOptions opts;
    opts.compact = true;
    TestNode compact({2}, scalar(ScalarKind::U8), nullptr, opts);
    EXPECT_TRUE(compact.as_compact().has_value());
}

TEST(NodeInterface, InfoListsEveryInputInOrder) {
    std::vector<ArrayStorageAny> inputs;
    for (int i = 0; i < 4; ++i) inputs.push_back(ArrayStorageAny::create(TestNode({1}, scalar(ScalarKind::U8))));
    // n runs from no inputs to all four, which covers both sides of the point where the child list
    // leaves its inline storage.
    for (std::size_t n = 0; n <= inputs.size(); ++n) {
        TestNodeOptions opts;
        opts.inputs.assign(inputs.begin(), inputs.begin() + n);
        opts.name = "Concatenate";
        TestNode node({1}, scalar(ScalarKind::U8), nullptr, std::move(opts));
        auto info = node.info();
        EXPECT_EQ(info.name, "Concatenate");
        ASSERT_EQ(info.children.size(), n);
        // Up to two children are kept inline; the third makes the list spill, here at n = 3 and 4.
        EXPECT_EQ(info.children.spilled(), n > 2);
        // The node holds its own shares of the inputs: compare the nodes they lead to.
        auto node_of = [](const ArrayStorage* child) { return &static_cast<const ArrayStorageAny*>(child)->storage(); };
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(node_of(info.children[i]), &inputs[i].storage());
        std::size_t walked = 0;
        // Iteration is checked beside indexing, since both must give the same order inline and
        // spilled. The final count catches a walk that ends early.
        for (const ArrayStorage* child : info.children) EXPECT_EQ(node_of(child), &inputs[walked++].storage());
        EXPECT_EQ(walked, n);
    }
}

TEST(NodeInterface, ViewForwardsEveryOperation) {
    auto stats = std::make_shared<NodeStats>();
    TestNodeOptions opts;
    opts.compact = true;
    TestNode node({2, 3}, scalar(ScalarKind::F64), stats, opts);
    View<TestNode> view(node);
    ReadContext ctx = make_ctx();
    EXPECT_EQ(&view.get(), &node);
    // Addresses are compared, not contents: the view must hand out the node's own shape, dtype and
    // spec, not copies of them.
    EXPECT_EQ(view.shape().data(), node.shape().data());
    EXPECT_EQ(&view.dtype(), &node.dtype());
    EXPECT_EQ(&view.spec().dynamic(), &node.spec().dynamic());
    EXPECT_EQ(view.info().name, "Test");
    EXPECT_TRUE(view.as_compact().has_value());
    auto res = view.read_data(std::vector<Range>{{1, 2}, {0, 3}}, ctx, nullptr);
    ASSERT_TRUE(res.has_value());
    // The region starts at row 1, and a row is 3 doubles, so the data begins 3 * 8 = 24 bytes into
    // the node's memory.
    EXPECT_EQ(res->data().data(), node.bytes().data() + 24);
    // The read made through the view shows up in the node's own counter.
    EXPECT_EQ(stats->reads, 1);
}

}  // namespace
