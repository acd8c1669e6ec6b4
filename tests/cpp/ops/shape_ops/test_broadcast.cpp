// The broadcast view over a handle and over an insert-dimension view: refusals, layout hints, and reads
// with and without a caller's buffer against NumPy's broadcast_to rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::shape_ops::broadcast::Broadcast;
using qel::ops::shape_ops::insert_dim::InsertDim;
using qel::storage::ReadContext;

using Shape = std::vector<std::uint64_t>;
using Box = std::vector<Range>;

// The struct packs an I16 at offset 1 into a 3-byte item of alignment 1, so field b sits on odd
// addresses and the item size is no power of two. Reads that assume aligned or 2, 4 or 8 byte
// elements would fail on it.
Dtype three_byte_struct() {
    return Dtype::new_struct(
               {qel::dtype::Field{"a", 0, scalar(ScalarKind::U8)}, qel::dtype::Field{"b", 1, scalar(ScalarKind::I16)}},
               {}, 3, qel::Alignment::of(1))
        .value();
}

// Reads `box` of `view` without and with a caller's buffer (in two layouts) and checks every element
// against the source; without a buffer the stretched dimensions have stride 0.
template <class V>
void expect_reads(const V& view, const Box& box, const SourceNode& src, ReadContext& ctx) {
    const std::span<const std::uint64_t> src_shape = src.shape();
    // The map captures src_shape by reference, so it may be used only inside this helper. It
    // reduces a view index to the source element that NumPy's rule repeats: over a (1, 3) source,
    // view index (2, 1) is source index (0, 1).
    auto map = [&](const Index& i) { return broadcast_to_index(i, src_shape); };
    auto read = view.read_data(box, ctx, nullptr);
    // A fatal assertion here leaves only this helper, not the calling test, so the remaining rows
    // still run. It also guards the dereferences of read below.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    expect_box(*read, box, src, map);
    for (std::size_t d = 0; d < box.size(); ++d) {
        if (view.stretched()[d]) { EXPECT_EQ(read->strides()[d], 0) << "dim " << d; }
    }

    Shape extents;
    for (const Range& r : box) extents.push_back(r.len());
    // The two orders list the dimensions outermost first and innermost first: for three dimensions
    // 0 1 2 and 2 1 0. For rank 0 or 1 they coincide and the same layout is simply read twice.
    std::vector<std::size_t> row_major(box.size()), reversed(box.size());
    for (std::size_t d = 0; d < box.size(); ++d) {
        row_major[d] = d;
        reversed[d] = box.size() - 1 - d;
    }
    for (const auto& order : {row_major, reversed}) {
        // The buffer is shaped by the box, not by the view: the box [1, 2) x [2, 5) x [0, 3) needs
        // 1 x 3 x 3 elements. A new one for each order keeps the first pass's bytes from hiding a
        // missing write in the second.
        CallerBuf caller(extents, src.dtype().itemsize(), order);
        StridedBuf out = caller.view();
        auto into = view.read_data(box, ctx, &out);
        ASSERT_TRUE(into.has_value()) << into.error().message();
        // With a caller's buffer the result must be that buffer itself: same start, same strides,
        // writable and not owned. The stride 0 shortcut is therefore not open here, and repeated
        // elements have to be written out in full.
        EXPECT_FALSE(into->is_read_only());
        EXPECT_FALSE(into->is_owned());
        EXPECT_EQ(into->data().data(), caller.mem.data());
        EXPECT_EQ(into->strides(), caller.strides);
        expect_box(*into, box, src, map);
    }
}

TEST(Broadcast, ReadsMatchBroadcastTo) {
    struct Row {
        DimDyn input;
        Shape target;
        Box box;  // empty: the whole view
    };
    // The rows stretch an outer, an inner, two adjacent and a middle dimension. The row from (2,
    // 3) to (2, 3) stretches nothing, and the last is a rank 0 view of a single element.
    const std::vector<Row> rows = {
        {{1, 3}, {4, 3}, {}},
        {{1, 3}, {4, 3}, {{1, 3}, {0, 2}}},
        {{3, 1}, {3, 4}, {}},
        {{1, 1, 2}, {2, 3, 2}, {}},
        {{2, 1, 3}, {2, 5, 3}, {{1, 2}, {2, 5}, {0, 3}}},
        {{1}, {10}, {{5, 9}}},
        {{2, 3}, {2, 3}, {{0, 2}, {1, 3}}},
        {{}, {}, {}},
    };
    ReadContext ctx = make_ctx();
    for (const Dtype& dtype :
         {scalar(ScalarKind::U8), scalar(ScalarKind::F32), scalar(ScalarKind::ComplexF64), three_byte_struct()}) {
        for (bool pooled : {false, true}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(
                    fmt::format("{} -> [{}] {} pooled {}", row.input, fmt::join(row.target, ", "), dtype, pooled));
                SourceOptions options;
                options.pooled = pooled;
                auto made = Broadcast<ArrayStorageAny>::create(source(row.input, dtype, nullptr, options), row.target);
                ASSERT_TRUE(made.has_value()) << made.error().message();
                // An empty box stands for the whole view. The rank 0 row does not conflict with
                // this, since its only possible box has no ranges anyway.
                const Box box = row.box.empty() ? full_box(row.target) : row.box;
                // The source was handed over to create, so its node is reached back through the
                // view's input. That reference is good only as long as made lives.
                expect_reads(*made, box, source_of(made->input()), ctx);
            }
        }
    }
}

TEST(Broadcast, WithoutABufferTheInputsMemoryIsReturned) {
    ReadContext ctx = make_ctx();
    auto view = Broadcast<ArrayStorageAny>::create(source({1, 3}, scalar(ScalarKind::I16)), Shape{4, 3}).value();
    auto read = view.read_data(full_box(Shape{4, 3}), ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    // All four rows share the same 6 bytes of input, so a write through one row would change the
    // others. The result has to be read-only.
    EXPECT_TRUE(read->is_read_only());
    EXPECT_EQ(read->data().data(), source_of(view.input()).bytes().data());
    // An I16 item takes 2 bytes, so a step along dim 1 moves 2. A step along the stretched dim 0
    // moves 0 and finds the same row again.
    EXPECT_EQ(read->strides(), (Strides{0, 2}));
    EXPECT_EQ(view.stretched(), (qel::ArrayVec<bool, 8>{true, false}));
}

TEST(Broadcast, OverAnInsertDimView) {
    // Shapes (3, 1) and (4,) meet at (3, 4): the second gains a leading dimension, then both stretch.
    ReadContext ctx = make_ctx();
    const Shape common{3, 4};
    auto first = Broadcast<ArrayStorageAny>::create(source({3, 1}, scalar(ScalarKind::I32)), common).value();
    // Gap 0 puts the new dimension before the existing one, turning (4) into (1, 4). Broadcast
    // then has equal ranks to compare and stretches only dim 0, from 1 to 3.
    const std::size_t gaps[] = {0};
    InsertDim lifted = InsertDim::create(source({4}, scalar(ScalarKind::I32)), gaps).value();
    auto second = Broadcast<InsertDim>::create(std::move(lifted), common).value();

    EXPECT_EQ(vec(second.shape()), common);
    EXPECT_EQ(second.dtype(), scalar(ScalarKind::I32));
    // The first input() gives the InsertDim view, the second the handle it wraps. Both references
    // point into second, so they end with the move further down.
    const ArrayStorageAny& innermost = second.input().input();
    // Addresses are compared, not values: the shared part of the spec must be the very object of
    // the innermost input, carried through both views without a copy.
    EXPECT_EQ(&second.spec().shared(), &innermost.meta().spec.shared());
    EXPECT_EQ(second.spec().tag(), params::SPEC_TAG_DERIVED);
    const auto info = second.info();
    EXPECT_EQ(info.name, "Broadcast");
    ASSERT_EQ(info.children.size(), 1u);
    // The children are pointers to the views held inside second, so info must be checked before
    // second is moved into the handle.
    EXPECT_EQ(info.children[0], &second.input());
    EXPECT_EQ(info.children[0]->info().name, "InsertDim");
    EXPECT_EQ(info.children[0]->info().children[0], &innermost);

    expect_reads(first, full_box(common), source_of(first.input()), ctx);
    // The source has rank 1 while the box has rank 2, so the map also drops the leading index:
    // view index (2, 3) is source element 3, the same as for (0, 3).
    expect_reads(second, full_box(common), source_of(innermost), ctx);
    expect_reads(second, Box{{1, 3}, {1, 4}}, source_of(innermost), ctx);

    // Wrapped: the storage tree reads Broadcast, InsertDim, then the operand's own node.
    ArrayStorageAny handle = ArrayStorageAny::create(std::move(second));
    // From here on second is moved from, and shape and dtype are asked of the handle. The
    // references innermost and info must not be used any more.
    EXPECT_EQ(vec(handle.meta().shape.extents()), common);
    EXPECT_EQ(handle.meta().dtype, scalar(ScalarKind::I32));
}

TEST(Broadcast, RefusalsReleaseTheInput) {
    struct Row {
        DimDyn input;
        Shape target;
        const char* message;
    };
    // Ranks must match exactly, even where NumPy would add leading dimensions, as for (3) against
    // (3, 1). In the overflow rows 2^31 * 2^31 = 2^62 still fits and only the item size 4 brings
    // it to 2^64, while 2^32 * 2^32 overflows before the item size counts.
    const std::vector<Row> rows = {
        {{2, 3}, {4, 3}, "cannot broadcast dim 0 from length 2 to length 4"},
        {{1, 3}, {4, 2}, "cannot broadcast dim 1 from length 3 to length 2"},
        {{3}, {3, 1}, "broadcast new_shape has 2 dims but array has 1 dims"},
        {{1, 3}, {3}, "broadcast new_shape has 1 dims but array has 2 dims"},
        // The size check comes before the per-dimension rule.
        {{2, 2},
         {1ull << 31, 1ull << 31},
         "shape has overflowed u64 product with itemsize 4: [2147483648, 2147483648]"},
        {{1, 1},
         {1ull << 32, 1ull << 32},
         "shape has overflowed u64 product with itemsize 4: [4294967296, 4294967296]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        auto stats = std::make_shared<NodeStats>();
        auto made = Broadcast<ArrayStorageAny>::create(source(row.input, scalar(ScalarKind::F32), stats), row.target);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), ErrorKind::InvalidShapeOperation);
        EXPECT_EQ(made.error().message(), row.message);
        // The count is taken while made still holds the error, so the input must be gone by the
        // time create returns. New stats for each row make 1 mean exactly once.
        EXPECT_EQ(stats->destroyed, 1);

        // The insert-dimension form checks alike and releases the view with its input.
        auto lifted_stats = std::make_shared<NodeStats>();
        // C++ has no arrays of length 0, so a one-element array is viewed through a span of length
        // 0. Without gaps the shape stays as it was, which is why the same messages are expected
        // below.
        const std::size_t no_gaps[1] = {};
        InsertDim lifted =
            InsertDim::create(source(row.input, scalar(ScalarKind::F32), lifted_stats), std::span(no_gaps, 0)).value();
        auto over_view = Broadcast<InsertDim>::create(std::move(lifted), row.target);
        ASSERT_FALSE(over_view.has_value());
        EXPECT_EQ(over_view.error().message(), row.message);
        EXPECT_EQ(lifted_stats->destroyed, 1);
    }
    // A target extent of 0 along a length-1 dimension is allowed.
    auto empty = Broadcast<ArrayStorageAny>::create(source({1}, scalar(ScalarKind::U8)), Shape{0});
    // The rule asks whether the source length is 1, not whether the target is larger, so shrinking
    // from 1 to 0 passes while 3 to 2 is refused above.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(vec(empty->shape()), Shape{0});
}

TEST(Broadcast, HintsWeighStretchedDimsMost) {
    SourceOptions options;
    const bool fixed[] = {true, true};
    options.hints = params::ArraySpecDynamic({2, 8}, qel::DimBitmap::from_bools(fixed), 2.5f, {100, 200}, {0, 1});
    options.tag = params::SPEC_TAG_LEAF;
    auto view =
        Broadcast<ArrayStorageAny>::create(source({1, 5}, scalar(ScalarKind::U16), nullptr, options), Shape{6, 5})
            .value();
    const params::ArraySpecDynamic& h = view.spec().dynamic();
    // Dim 0 is stretched from 1 to 6 and its weight of 100 gives way to 65535, the largest 16-bit
    // value. Dim 1 keeps its 200.
    EXPECT_EQ(h.weights, (params::Weights{65535, 200}));
    const bool fixed_out[] = {false, true};
    // Both dimensions were fixed in the input, but the stretched one loses the flag.
    EXPECT_EQ(h.fixed_dims, qel::DimBitmap::from_bools(fixed_out));
    EXPECT_EQ(h.block_shape, (params::BlockShape{2, 8}));
    EXPECT_EQ(h.layout_order, (params::DimOrder{0, 1}));
    // The scale order follows the new weights, lighter first: dim 1 with 200, then dim 0 with
    // 65535. The layout order above keeps the input's 0, 1.
    EXPECT_EQ(h.scale_order, (params::DimOrder{1, 0}));
    EXPECT_EQ(h.elementwise_cost, 2.5f);
    EXPECT_EQ(view.spec().tag(), params::SPEC_TAG_DERIVED);
    EXPECT_EQ(&view.spec().shared(), &view.input().meta().spec.shared());
    EXPECT_FALSE(view.as_compact().has_value());
    EXPECT_EQ(view.info().name, "Broadcast");
}

TEST(Broadcast, StretchedDimsReadTheirOneElement) {
    ReadContext ctx = make_ctx();
    auto stats = std::make_shared<NodeStats>();
    auto view = Broadcast<ArrayStorageAny>::create(source({1, 4}, scalar(ScalarKind::U8), stats), Shape{10, 4}).value();
    ASSERT_TRUE(view.read_data(Box{{5, 9}, {1, 3}}, ctx, nullptr).has_value());
    // An empty range along a stretched dimension still reads its element; nothing lands in the caller's memory.
    const Shape extents{0, 4};
    CallerBuf caller(extents, 1, {0, 1});
    StridedBuf out = caller.view();
    auto into = view.read_data(Box{{3, 3}, {0, 4}}, ctx, &out);
    ASSERT_TRUE(into.has_value());
    // The box holds no element, so every byte must still have the buffer's fill value 0xEE. The
    // input is read all the same, which the second recorded request shows.
    EXPECT_TRUE(std::all_of(caller.mem.begin(), caller.mem.end(), [](std::uint8_t b) { return b == 0xEE; }));
    ASSERT_EQ(stats->requests.size(), 2u);
    // The range [5, 9) on the stretched dimension becomes [0, 1), the only element there is, while
    // [1, 3) on the other passes through unchanged.
    EXPECT_EQ(stats->requests[0], (std::vector<Range>{{0, 1}, {1, 3}}));
    EXPECT_EQ(stats->requests[1], (std::vector<Range>{{0, 1}, {0, 4}}));

    // A target of extent 0: the input is still read over its one element.
    auto stats0 = std::make_shared<NodeStats>();
    auto empty = Broadcast<ArrayStorageAny>::create(source({1}, scalar(ScalarKind::U8), stats0), Shape{0}).value();
    ASSERT_TRUE(empty.read_data(Box{{0, 0}}, ctx, nullptr).has_value());
    ASSERT_EQ(stats0->requests.size(), 1u);
    EXPECT_EQ(stats0->requests[0], (std::vector<Range>{{0, 1}}));
}

TEST(Broadcast, ReadChecksRanksThenRangesThenTheBuffer) {
    ReadContext ctx = make_ctx();
    auto view = Broadcast<ArrayStorageAny>::create(source({1, 3}, scalar(ScalarKind::U8)), Shape{4, 3}).value();
    // The flip view is put through the same helper, so a change to the order in which requests are
    // refused has to be made in both views.
    expect_request_checks(view, ctx);
}

}  // namespace
