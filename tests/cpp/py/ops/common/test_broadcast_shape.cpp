// The shape side of operand broadcasting: common shapes by NumPy's rule, and arrays brought to them
// through insert-dimension and broadcast views, read back against broadcast_to.
#include <gtest/gtest.h>

#include <vector>

#include "src/ops/common/broadcast_shape.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ScalarKind;
using qel::storage::ReadContext;
using namespace qelpy::ops::common::broadcast_shape;

using Shape = std::vector<std::uint64_t>;

// Tests the merging of shapes and the broadcasting of arrays separately. common_of turns a merge
// into text, either the shape or the error message, so successes and failures fit in one table.
// The array tests broadcast source nodes, then check the stack of views by walking the storage
// tree and the values by mapping each target index back to the source. Use counts and destruction
// counts show who owns the array afterwards.
std::string common_of(const std::vector<Shape>& shapes) {
    std::vector<std::span<const std::uint64_t>> spans(shapes.begin(), shapes.end());
    auto common = common_shape(spans);
    if (!common) {
        EXPECT_EQ(common.error().kind(), qel::ErrorKind::InvalidShapeOperation);
        return common.error().message();
    }
    return fmt::format("{}", *common);
}

TEST(BroadcastShape, CommonShapes) {
    struct Row {
        std::vector<Shape> shapes;
        const char* common;
    };
    const char* FAIL = "operands could not be broadcast together";
    // Shapes align at their last dimension, and a length of 1 gives way to the other length, even
    // to 0. For {2, 1} with {8, 4, 3} the 1 becomes 3, but then 2 meets 4 and the merge fails. An
    // empty list of shapes gives the empty shape.
    const std::vector<Row> rows = {
        {{{3, 1}, {4}}, "[3, 4]"},
        {{{4}, {1, 4}}, "[1, 4]"},
        {{{}, {2, 3}}, "[2, 3]"},
        {{{2, 3}, {}}, "[2, 3]"},
        {{{}, {}}, "[]"},
        {{{0}, {1}}, "[0]"},
        {{{1}, {0}}, "[0]"},
        {{{1, 0}, {5, 1}}, "[5, 0]"},
        {{{8, 1, 6, 1}, {7, 1, 5}}, "[8, 7, 6, 5]"},
        {{{2, 3}, {2, 3}, {3}}, "[2, 3]"},
        {{{5}}, "[5]"},
        {{}, "[]"},
        {{{1, 1, 1, 1, 1, 1, 1, 2}, {3, 1}}, "[1, 1, 1, 1, 1, 1, 3, 2]"},
        {{{0}, {3}}, FAIL},
        {{{2, 3}, {3, 2}}, FAIL},
        {{{2, 1}, {8, 4, 3}}, FAIL},
        // The first failure ends the merge, whatever follows.
        {{{2}, {3}, {1}}, FAIL},
    };
    for (const Row& row : rows) EXPECT_EQ(common_of(row.shapes), row.common);
}

TEST(BroadcastShape, ArraysGetOnlyTheViewsTheyNeed) {
    struct Row {
        DimDyn input;
        Shape target;
        // The storage tree from the top, down to the operand's own node.
        std::vector<std::string_view> tree;
    };
    // InsertDim appears when the target has more dimensions, Broadcast when a length must change.
    // {4} to {1, 4} needs only the first, since an inserted dimension has length 1 already. {2, 1,
    // 3} becomes {1, 2, 1, 3} before it grows to {4, 2, 5, 3}.
    const std::vector<Row> rows = {
        {{3, 1}, {3, 4}, {"Broadcast", "Any", "Source"}},
        {{4}, {3, 4}, {"Broadcast", "InsertDim", "Any", "Source"}},
        {{4}, {1, 4}, {"InsertDim", "Any", "Source"}},
        {{}, {2, 3}, {"Broadcast", "InsertDim", "Any", "Source"}},
        {{1}, {0}, {"Broadcast", "Any", "Source"}},
        {{2, 1, 3}, {4, 2, 5, 3}, {"Broadcast", "InsertDim", "Any", "Source"}},
    };
    ReadContext ctx = make_ctx();
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} -> [{}]", row.input, fmt::join(row.target, ", ")));
        ArrayStorageAny input = source(row.input, scalar(ScalarKind::U16));
        const SourceNode& src = source_of(input);
        auto made = broadcast_array(input, row.target);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(Shape(made->shape().begin(), made->shape().end()), row.target);
        std::vector<std::string_view> tree;
        // The walk follows the first child at each level and ends at the source, whose list of
        // children is empty.
        for (const qel::storage::ArrayStorage* node = &made->storage(); node != nullptr;) {
            const auto info = node->info();
            tree.push_back(info.name);
            node = info.children.empty() ? nullptr : info.children[0];
        }
        EXPECT_EQ(tree, row.tree);

        // The box covers the whole target, so a target length of 0 makes an empty range. When {3,
        // 1} is read as {3, 4}, index {2, 3} maps to source index {2, 0}.
        std::vector<Range> box;
        for (std::uint64_t e : row.target) box.push_back({0, e});
        auto read = made->read_data(box, ctx, nullptr);
        ASSERT_TRUE(read.has_value()) << read.error().message();
        expect_box(*read, box, src, [&](const Index& i) { return broadcast_to_index(i, src.shape()); });
    }
}

TEST(BroadcastShape, AnArrayAlreadyAtTheShapeIsTheSameHandle) {
    ArrayStorageAny input = source({2, 3}, scalar(ScalarKind::F32));
    auto same = broadcast_array(input, Shape{2, 3});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(&same->storage(), &input.storage());
    // The two owners are input and same: no view was put around the node.
    EXPECT_EQ(input.use_count(), 2u);

    // A shape the array does not broadcast to is refused with the view's error, and the array released.
    auto stats = std::make_shared<NodeStats>();
    auto refused = broadcast_array(source({2, 3}, scalar(ScalarKind::F32), stats), Shape{4, 3});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cannot broadcast dim 0 from length 2 to length 4");
    EXPECT_EQ(stats->destroyed, 1);
    // A target with fewer dimensions is refused; leading dimensions are not dropped to make it
    // fit.
    auto fewer = broadcast_array(source({2, 3}, scalar(ScalarKind::F32)), Shape{3});
    ASSERT_FALSE(fewer.has_value());
    EXPECT_EQ(fewer.error().message(), "broadcast new_shape has 1 dims but array has 2 dims");
}

}  // namespace
