// Compact storage: the node's answers, its borrowed view, and region reads against the source, with a log
// of the blocks each read decodes and where it decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/pattern_node.hpp"

namespace {

using namespace qel_test;
using qel::codec::filter::Filter;
using qel::storage::compact::Compact;
using qel::storage::params::ArrayParams;
using qel_test::PatternNode;
namespace block = qel::storage::block;

// Keeps the source next to its compact copy, so that a read of the copy can be compared with the
// pattern it was made from. The accessors cast by reference, and a storage of another type throws
// std::bad_cast.
struct Compacted {
    ArrayStorageAny source;
    ArrayStorageAny compact;

    const PatternNode& pattern() const { return dynamic_cast<const PatternNode&>(source.storage()); }
    const Compact& node() const { return dynamic_cast<const Compact&>(compact.storage()); }
};

// Builds a pattern array of the given shape and kind and compacts it with the given block shape
// and filters. Tests then read through node() and compare with pattern().
Compacted make(DimDyn shape, ScalarKind kind, std::vector<std::uint32_t> block_shape,
               qel::codec::FilterList filters = {Filter::ByteShuffle}) {
    auto source = ArrayStorageAny::create(PatternNode(shape, Dtype::scalar(kind)));
    ArrayParams params;
    params.block_shape(block_shape);
    EXPECT_TRUE(params.filters(filters).has_value());
    ReadContext ctx = make_ctx();
    auto compacted = qel::array::compact_with(qel::array::Array<>(source), params, ctx);
    if (!compacted) ADD_FAILURE() << compacted.error().message();
    return {source, compacted->storage()};
}

// The blocks a read decoded, in order, and where each went.
struct DecodeLog {
    // The two vectors grow together: targets[i] is the first byte that block indices[i] was
    // decoded to.
    std::vector<std::uint64_t> indices;
    std::vector<const std::byte*> targets;

    // How many decodes went straight into [begin, end).
    std::size_t into(const void* begin, std::size_t len) const {
        // A decode counts by its first byte alone; the range is half-open, so a target equal to
        // begin + len is outside.
        const auto* b = static_cast<const std::byte*>(begin);
        return std::count_if(targets.begin(), targets.end(), [&](const std::byte* t) { return t >= b && t < b + len; });
    }
};

// Runs the region read directly, on the node's geometry but with a reader that records each decode
// before passing it to the node's table. Node::read_data is bypassed, which is why the region test
// compares the two results as well.
qel::Result<StridedBuf> logged_read(const Compact& node, std::span<const Range> ranges, ReadContext& ctx,
                                    StridedBuf* out, DecodeLog& log) {
    struct LoggedTable {
        block::BlockTableRef table;
        // Held by reference, so the const read_block can still append to the caller's log.
        DecodeLog& log;
        qel::Result<void> read_block(std::uint64_t index, std::span<std::byte> dst, ReadContext& c) const {
            // Recorded before the call, so a decode that fails appears in the log too.
            log.indices.push_back(index);
            log.targets.push_back(dst.data());
            return table.read_block(index, dst, c);
        }
        // Checks are forwarded without an entry: the log stands for read_block calls alone.
        qel::Result<void> check_block(std::uint64_t index) const { return table.check_block(index); }
    };
    const LoggedTable reader{node.table().as_ref(), log};
    return qel::storage::compact::read_compact_region(node.geometry(), qel::storage::compact::BlockReader(reader),
                                                      ranges, ctx, out);
}

// The blocks overlapping `ranges`, row-major: what a read must decode, each once.
std::vector<std::uint64_t> overlapped_blocks(std::span<const std::uint64_t> shape,
                                             std::span<const std::uint32_t> block_shape,
                                             std::span<const Range> ranges) {
    // Per dimension, the block range is [first, last) and grid is the number of blocks. For extent
    // 20, blocks of 4 and range 5..13 these are 1, (13 + 3) / 4 = 4 and 5, so blocks 1 to 3 are
    // overlapped. An empty range such as 3..3 with blocks of 2 still yields [1, 2), so callers
    // have to deal with empty regions themselves.
    qel::util::iter::Indices first, last, grid;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        first.push(ranges[d].start / block_shape[d]);
        last.push((ranges[d].end + block_shape[d] - 1) / block_shape[d]);
        grid.push((shape[d] + block_shape[d] - 1) / block_shape[d]);
    }
    std::vector<std::uint64_t> out;
    for (auto it = qel::util::iter::nd::NdIter<>::new_with_begin(first, last, {}); !it.done(); it.advance()) {
        std::uint64_t lin = 0;
        // Row-major number in the whole grid, not in the overlapped part: with 5 blocks per row,
        // block (1, 2) is 1 * 5 + 2 = 7.
        for (std::size_t d = 0; d < shape.size(); ++d) lin = lin * grid[d] + it.index()[d];
        out.push_back(lin);
    }
    return out;
}

// Padded is row-major with room for one more element in each dimension, which leaves gaps that a
// read must step over.
enum class Layout { RowMajor, ColumnMajor, Padded };

// A caller's destination for a box of `extents` elements of `itemsize` bytes.
struct OutBuf {
    std::vector<std::uint8_t> bytes;
    Strides strides;

    OutBuf(std::span<const std::uint64_t> extents, std::size_t itemsize, Layout layout) {
        const std::size_t n = extents.size();
        // The strides are sized first because `place` fills them by index, in an order that
        // depends on the layout.
        for (std::size_t d = 0; d < n; ++d) strides.push(0);
        std::size_t s = itemsize;
        // Gives dimension d the current step, then grows the step by that dimension's length.
        // Padded extents {2, 3} with itemsize 4 give dimension 1 stride 4, dimension 0 stride 4 *
        // (3 + 1) = 16, and 16 * (2 + 1) = 48 bytes in all.
        auto place = [&](std::size_t d) {
            strides[d] = static_cast<std::ptrdiff_t>(s);
            s *= extents[d] + (layout == Layout::Padded ? 1 : 0);
        };
        if (layout == Layout::ColumnMajor) {
            for (std::size_t d = 0; d < n; ++d) place(d);
        } else {
            // Testing before decrementing lets the unsigned index run from n - 1 down to 0, and
            // skips the loop when there are no dimensions.
            for (std::size_t d = n; d-- > 0;) place(d);
        }
        // At least one byte, so an empty region still has a real address. The fill value makes
        // bytes that a read left alone comparable between two buffers.
        bytes.assign(std::max<std::size_t>(s, 1), 0xee);
    }
    // The view points into `bytes`, so this object must outlive it and `bytes` must not be resized
    // meanwhile.
    StridedBuf view() { return StridedBuf::writable(bytes.data(), bytes.size(), strides); }
};

std::vector<std::uint64_t> extents_of(std::span<const Range> ranges) {
    std::vector<std::uint64_t> e;
    for (const Range& r : ranges) e.push_back(r.len());
    return e;
}

// The node describes the logical array, while its table counts in whole blocks. The handle wraps
// the node and passes its spec on.
TEST(Compact, NodeAnswers) {
    Compacted c = make({10, 6}, ScalarKind::F32, {4, 3});
    const Compact& node = c.node();
    EXPECT_EQ(node.info().name, "Compact");
    EXPECT_TRUE(node.info().children.empty());
    auto handle_info = c.compact.info();
    EXPECT_EQ(handle_info.name, "Any");
    ASSERT_EQ(handle_info.children.size(), 1u);
    // Compared by address: the handle's one child is the node itself, not a copy.
    EXPECT_EQ(handle_info.children[0], &node);

    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()),
              (std::vector<std::uint64_t>{10, 6}));
    EXPECT_EQ(node.dtype(), Dtype::scalar(ScalarKind::F32));
    EXPECT_EQ(node.spec().tag(), qel::storage::params::SPEC_TAG_COMPACT);
    EXPECT_EQ(node.spec().dynamic().elementwise_cost, 8.0f);
    EXPECT_EQ(node.spec().block_shape(), (qel::storage::params::BlockShape{4, 3}));
    EXPECT_EQ(node.table().block_size(), 12u);
    // Extents 10 and 6 in blocks of 4 and 3 make a 3 x 2 grid of 12 elements each. The table
    // counts 72 items, padding of the edge blocks included, where the array has 60.
    EXPECT_EQ(node.table().nitems(), 3u * 2u * 12u);
    EXPECT_EQ(c.compact.spec().tag(), qel::storage::params::SPEC_TAG_COMPACT);
}

// The borrowed view can be had from the node or from the handle around it, and both must lead to
// the same bytes. The 9 x 9 shape is no multiple of the 2 x 4 blocks, so there are padded blocks
// in both dimensions.
TEST(Compact, AsCompactBorrowsTheBlocksInPlace) {
    Compacted c = make({9, 9}, ScalarKind::I16, {2, 4}, {Filter::BitShuffle, Filter::ByteShuffle});
    const Compact& node = c.node();
    for (const auto& view : {node.as_compact(), c.compact.as_compact()}) {
        ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(std::ranges::equal(view->shape(), node.shape()));
        EXPECT_EQ(view->dtype(), node.dtype());
        EXPECT_EQ(view->table().nitems(), node.table().nitems());
        EXPECT_EQ(view->table().block_size(), node.table().block_size());
        EXPECT_EQ(view->table().codec().filters, (qel::codec::FilterList{Filter::BitShuffle, Filter::ByteShuffle}));
        // Equal pointers, not just equal contents: the view refers to the node's compressed bytes
        // without copying them.
        EXPECT_EQ(view->table().data().data(), node.table().data().data());
        EXPECT_EQ(view->table().data().size(), node.table().data().size());
        ASSERT_EQ(view->table().location_count(), node.table().location_count());
        for (std::size_t i = 0; i < view->table().location_count(); ++i) {
            EXPECT_EQ(view->table().location_entry(i), node.table().location_entry(i));
        }
        // The shared part of the spec is the same object, whereas the dynamic part is compared by
        // value.
        EXPECT_EQ(view->spec().shared().get(), node.spec().shared().get());
        EXPECT_EQ(view->spec().dynamic(), node.spec().dynamic());
        EXPECT_EQ(view->spec().tag(), node.spec().tag());
    }
}

TEST(Compact, CreateRefusesParametersThatDoNotFit) {
    Compacted c = make({4, 4}, ScalarKind::U8, {2, 2});
    // create takes the table by move, so each attempt below needs one of its own, rebuilt from c's
    // bytes, locations and codec.
    auto owned_copy = [&] {
        const auto& t = c.node().table();
        block::Owned backend{block::ByteStore(t.data()), t.backend().locations};
        return block::BlockTable<block::Owned>::create(std::move(backend), t.block_count(), t.block_size(), t.codec())
            .value();
    };
    // A block may not be longer than the array: 5 against an extent of 4.
    ArrayParams too_big;
    too_big.block_shape(std::vector<std::uint32_t>{5, 5});
    auto refused = Compact::create(owned_copy(), {4, 4}, too_big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message(), "block_shape [5, 5] is invalid for array shape [4, 4]");

    // This shape fits the array, but 2 * 4 = 8 elements per block contradict the table, whose
    // blocks hold 2 * 2 = 4.
    ArrayParams other;
    other.block_shape(std::vector<std::uint32_t>{2, 4});
    auto mismatch = Compact::create(owned_copy(), {4, 4}, other);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(), "block shape [2, 4] does not describe blocks of 4 elements");

    // The parameters the table was made with are accepted, which shows that the refusals above
    // come from the parameters and not from the rebuilt table.
    ArrayParams same;
    same.block_shape(std::vector<std::uint32_t>{2, 2});
    auto made = Compact::create(owned_copy(), {4, 4}, same);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->spec().dynamic().elementwise_cost, 8.0f);
}

struct RegionCase {
    DimDyn shape;
    std::vector<std::uint32_t> block;
};

// Each region is read three ways: into a pooled buffer, into a caller's buffer in each layout, and
// through the node's own read. The values must match the pattern, and the logged reads must decode
// exactly the overlapped blocks, once each and in row-major order.
TEST(CompactRead, RegionsMatchTheSourceAndDecodeOnlyOverlappedBlocks) {
    // The shapes vary how blocks meet the array's edge. In {50} with blocks of 7 the eighth block
    // holds a single element, {6, 8} with {2, 8} divides evenly, and {8, 8} is one block.
    const std::vector<RegionCase> cases = {
        {{50}, {7}},
        {{13, 17}, {4, 5}},
        {{6, 8}, {2, 8}},
        {{5, 6, 7}, {2, 3, 4}},
        {{4, 1, 9}, {1, 1, 4}},
        {{3, 4, 2, 5}, {2, 1, 2, 3}},
        {{8, 8}, {8, 8}},
        {{7, 3}, {1, 3}},
    };
    std::mt19937_64 rng(11);
    ReadContext ctx = make_ctx();
    for (const RegionCase& rc : cases) {
        // Elements of 1, 8 and 16 bytes.
        for (ScalarKind kind : {ScalarKind::U8, ScalarKind::F64, ScalarKind::ComplexF64}) {
            Compacted c = make(rc.shape, kind, rc.block);
            const Compact& node = c.node();
            const std::size_t itemsize = node.dtype().itemsize();
            for (int trial = 0; trial < 40; ++trial) {
                std::vector<Range> ranges;
                for (std::uint64_t e : rc.shape) {
                    // Both bounds are drawn from 0 to e inclusive and sorted below, so ranges may
                    // be empty or reach the end of the array.
                    std::uint64_t a = rng() % (e + 1), b = rng() % (e + 1);
                    // The first trial reads the whole array, so that every block is decoded at
                    // least once.
                    if (trial == 0) a = 0, b = e;
                    ranges.push_back({std::min(a, b), std::max(a, b)});
                }
                const auto extents = extents_of(ranges);
                const bool empty = std::find(extents.begin(), extents.end(), 0u) != extents.end();
                // An empty region must decode nothing, but overlapped_blocks would still list
                // blocks for a range like 3..3, hence the separate case.
                const auto expected =
                    empty ? std::vector<std::uint64_t>{} : overlapped_blocks(rc.shape.extents(), rc.block, ranges);
                {
                    // The scope ends the pooled result's life within the trial; the count of lent
                    // buffers after the trials relies on it.
                    DecodeLog log;
                    auto res = logged_read(node, ranges, ctx, nullptr, log);
                    ASSERT_TRUE(res.has_value()) << res.error().message();
                    EXPECT_TRUE(c.pattern().matches(ranges, *res));
                    EXPECT_EQ(log.indices, expected);
                }
                for (Layout layout : {Layout::RowMajor, Layout::ColumnMajor, Layout::Padded}) {
                    OutBuf out(extents, itemsize, layout);
                    StridedBuf view = out.view();
                    DecodeLog log;
                    auto res = logged_read(node, ranges, ctx, &view, log);
                    ASSERT_TRUE(res.has_value()) << res.error().message();
                    // The result is a view of the caller's destination, not a buffer of its own.
                    EXPECT_EQ(res->data().data(), out.bytes.data());
                    EXPECT_TRUE(c.pattern().matches(ranges, view));
                    EXPECT_EQ(log.indices, expected);
                    // The node's own read gives the same.
                    OutBuf again(extents, itemsize, layout);
                    StridedBuf again_view = again.view();
                    ASSERT_TRUE(node.read_data(ranges, ctx, &again_view).has_value());
                    // The whole memory is compared, gaps included, so both reads must also leave
                    // the same bytes alone.
                    EXPECT_EQ(again.bytes, out.bytes);
                }
            }
            // Block buffers and results of all 40 trials have been given back.
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
        }
    }
}

// A copy of a compact node's table in which every block outside `keep` points at junk.
Compact with_junk_blocks(const Compact& node, const std::vector<std::uint64_t>& keep) {
    const auto& t = node.table();
    block::Owned backend{block::ByteStore(t.data()), t.backend().locations};
    // Taken before the append, so it is the position where the junk begins.
    const std::uint64_t junk_offset = backend.data.size();
    backend.data.append(std::vector<std::byte>(64, std::byte(0x5a)));
    for (std::uint64_t b = 0; b < t.block_count(); ++b) {
        if (std::find(keep.begin(), keep.end(), b) != keep.end()) continue;
        // One locations entry serves two blocks: block 5 is slot 1 of entry 2. The damaged blocks
        // can all point at the same 64 bytes, since none of them is meant to decode.
        backend.locations[b / 2].offsets[b % 2] = junk_offset;
        backend.locations[b / 2].lengths[b % 2] = 64;
    }
    // The table is created without complaint: junk behind a location comes to light when that
    // block is decoded, not before.
    auto table =
        block::BlockTable<block::Owned>::create(std::move(backend), t.block_count(), t.block_size(), t.codec());
    ArrayParams params;
    params.block_shape(node.spec().block_shape());
    return Compact::create(std::move(table).value(), DimDyn(node.shape()), params).value();
}

TEST(CompactRead, BlocksOutsideTheRegionAreNeverTouched) {
    Compacted c = make({20, 30}, ScalarKind::I32, {4, 7});
    ReadContext ctx = make_ctx();
    // These ranges touch block rows 1 to 3 and block columns 0 to 2 of a grid 5 wide, that is
    // blocks 5 to 7, 10 to 12 and 15 to 17. The rest are damaged, so one needless decode would
    // make the read fail.
    const std::vector<Range> ranges = {{5, 13}, {6, 15}};
    const Compact damaged =
        with_junk_blocks(c.node(), overlapped_blocks(c.node().shape(), std::vector<std::uint32_t>{4, 7}, ranges));
    {
        auto res = damaged.read_data(ranges, ctx, nullptr);
        ASSERT_TRUE(res.has_value()) << res.error().message();
        EXPECT_TRUE(c.pattern().matches(ranges, *res));
    }
    // A region that reaches one damaged block fails with the decoder's error.
    const std::vector<Range> wider = {{5, 17}, {6, 15}};
    auto bad = damaged.read_data(wider, ctx, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(bad.error().message(), "Failed to decompress data with Zstd: Unknown frame descriptor");
    // The failed read's own buffers are back in the pool.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// A header may declare blocks far larger than the data holds: the block buffer is taken only once the frame
// of a block that needs it is known to hold the block's size.
TEST(CompactRead, TheBlockBufferWaitsForAFrameThatFillsIt) {
    // A reader whose check refuses each block. The read must stop there, so reaching read_block is
    // itself a test failure.
    struct ShortFrames {
        qel::Result<void> read_block(std::uint64_t, std::span<std::byte>, ReadContext&) const {
            ADD_FAILURE() << "no block is decoded";
            return {};
        }
        qel::Result<void> check_block(std::uint64_t index) const {
            return qel::fail(ErrorKind::CodecError, "Decompressed block holds 16 bytes, expected {}", 1u << 31);
        }
    } reader;
    // One block of 2^31 one-byte elements. The geometry is put together by hand, so no such array
    // has to exist.
    const std::vector<std::uint64_t> shape = {std::uint64_t{1} << 31};
    const std::vector<std::uint32_t> block_shape = {1u << 31};
    const std::vector<std::uint8_t> order = {0};
    const Dtype u8 = Dtype::scalar(ScalarKind::U8);
    const qel::storage::compact::CompactGeometry g{shape, u8, block_shape, order};
    ReadContext ctx = make_ctx();
    // Regions of one element and of four, both inside that single block and both far smaller than
    // it.
    for (const std::vector<Range>& ranges : {std::vector<Range>{{7, 8}}, std::vector<Range>{{5, 9}}}) {
        auto res = qel::storage::compact::read_compact_region(g, qel::storage::compact::BlockReader(reader), ranges,
                                                              ctx, nullptr);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().message(), "Decompressed block holds 16 bytes, expected 2147483648");
    }
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
    // Buffers that were lent and returned stay in the shared list, so a block buffer of 2 GiB
    // would be found here even after its release. Small ones, such as for the result, are allowed.
    for (const auto& buffer : ctx.pool().shared_list()) EXPECT_LT(buffer.capacity(), 1u << 20);
}

// A block is decoded in place when its elements lie in the destination exactly as they do in the
// block; otherwise it goes through a block buffer and is copied out. The values must be right
// either way, so the log is what tells the two paths apart.
TEST(CompactRead, WholeBlocksGoStraightIntoBlockContiguousDestinations) {
    ReadContext ctx = make_ctx();
    struct Row {
        DimDyn shape;
        std::vector<std::uint32_t> block;
        std::vector<Range> ranges;
        Layout layout;
        std::size_t direct;  // decodes straight into the destination
        // Decodes altogether; total - direct of them went through the block buffer.
        std::size_t total;
    };
    // In the {7, 8} case the fourth block covers rows 6 and 7, but the array ends after row 6:
    // decoding it in place would write 16 elements where 8 are left. In the {2, 4} case
    // neighbouring rows of a block are 4 elements apart, but 8 apart in the destination.
    const std::vector<Row> rows = {
        // An interior block, row-major: in place; transposed: through the block buffer.
        {{12, 12}, {4, 4}, {{4, 8}, {4, 8}}, Layout::RowMajor, 1, 1},
        {{12, 12}, {4, 4}, {{4, 8}, {4, 8}}, Layout::ColumnMajor, 0, 1},
        // Three blocks spanning whole rows: every one in place.
        {{6, 8}, {2, 8}, {{0, 6}, {0, 8}}, Layout::RowMajor, 3, 3},
        // Blocks of half rows are not contiguous runs of the region: all through the buffer.
        {{6, 8}, {2, 4}, {{0, 6}, {0, 8}}, Layout::RowMajor, 0, 6},
        // A block as wide as the array is whole; the last block of a dim that is not a multiple of the block
        // is padded and never goes in place.
        {{6, 7}, {2, 7}, {{0, 6}, {0, 7}}, Layout::RowMajor, 3, 3},
        {{7, 8}, {2, 8}, {{0, 7}, {0, 8}}, Layout::RowMajor, 3, 4},
        // Unit leading block extents: whole blocks from the first dim of extent 2 on.
        {{4, 2, 8}, {1, 2, 8}, {{1, 3}, {0, 2}, {0, 8}}, Layout::RowMajor, 2, 2},
        // Inside one block, unaligned: one decode, copied out.
        {{16}, {8}, {{3, 5}}, Layout::RowMajor, 0, 1},
        {{4, 4}, {2, 2}, {{1, 3}, {1, 3}}, Layout::RowMajor, 0, 4},
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        Compacted c = make(row.shape, ScalarKind::U16, row.block);
        // Two bytes per element, the size of the U16 used for each case.
        OutBuf out(extents_of(row.ranges), 2, row.layout);
        StridedBuf view = out.view();
        DecodeLog log;
        auto res = logged_read(c.node(), row.ranges, ctx, &view, log);
        ASSERT_TRUE(res.has_value()) << "row " << r << ": " << res.error().message();
        EXPECT_TRUE(c.pattern().matches(row.ranges, view)) << "row " << r;
        EXPECT_EQ(log.indices.size(), row.total) << "row " << r;
        // The range is the whole destination, so a decode outside it must have gone to the block
        // buffer.
        EXPECT_EQ(log.into(out.bytes.data(), out.bytes.size()), row.direct) << "row " << r;
    }
}

TEST(CompactRead, OneWholeBlockNeedsExactlyTheRegionStrides) {
    ReadContext ctx = make_ctx();
    Compacted c = make({3, 8}, ScalarKind::F32, {1, 8});
    const std::vector<Range> ranges = {{1, 2}, {0, 8}};
    // The region is one row of 8 four-byte elements, so its packed strides are {32, 4}. With an
    // extent of 1 the first stride never moves an address, yet 64 in its place sends the block
    // through the buffer: the strides are compared as they stand. The values come out right in
    // both cases.
    for (auto [s0, direct] : {std::pair{32, 1}, std::pair{64, 0}}) {
        std::vector<std::uint8_t> bytes(64, 0);
        StridedBuf view = StridedBuf::writable(bytes.data(), bytes.size(), Strides{s0, 4});
        DecodeLog log;
        ASSERT_TRUE(logged_read(c.node(), ranges, ctx, &view, log).has_value());
        EXPECT_EQ(log.into(bytes.data(), bytes.size()), std::size_t(direct)) << "stride " << s0;
        EXPECT_TRUE(c.pattern().matches(ranges, view));
    }
}

TEST(CompactRead, VisitsBlocksRowMajor) {
    ReadContext ctx = make_ctx();
    Compacted c = make({3, 5}, ScalarKind::U8, {1, 1});
    DecodeLog log;
    // With blocks of one element the grid is 3 x 5. The region takes two blocks from each of its
    // first two rows, and the second row starts at block 5.
    const std::vector<Range> ranges = {{0, 2}, {0, 2}};
    ASSERT_TRUE(logged_read(c.node(), ranges, ctx, nullptr, log).has_value());
    EXPECT_EQ(log.indices, (std::vector<std::uint64_t>{0, 1, 5, 6}));
}

// With no dimensions the grid is an empty product, which is one block holding one element. Reading
// it takes an empty list of ranges.
TEST(CompactRead, ZeroDimensionalArrayReadsBlockZero) {
    ReadContext ctx = make_ctx();
    Compacted c = make({}, ScalarKind::ComplexF32, {});
    EXPECT_EQ(c.node().table().block_count(), 1u);
    DecodeLog log;
    auto res = logged_read(c.node(), {}, ctx, nullptr, log);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(log.indices, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(c.pattern().matches({}, *res));
}

TEST(CompactRead, EmptyRegionTouchesNothing) {
    ReadContext ctx = make_ctx();
    Compacted c = make({6, 6}, ScalarKind::U8, {2, 2});
    std::vector<std::uint8_t> bytes(8, 0xab);
    // A stride of 0 is fine here, as the first dimension of the region has no positions to step
    // between.
    StridedBuf view = StridedBuf::writable(bytes.data(), bytes.size(), Strides{0, 1});
    DecodeLog log;
    // The range 3..3 lies in the middle of a block, so rounding to block bounds alone would still
    // pick that block. The zero length has to be noticed first.
    const std::vector<Range> ranges = {{3, 3}, {0, 6}};
    auto res = logged_read(c.node(), ranges, ctx, &view, log);
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(log.indices.empty());
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0xab));
}

// Ranges and destination are both checked before a block is decoded or a byte written. Bad ranges
// give InvalidIndex, a destination of the wrong form gives InvalidArgument, and one that is too
// small for the region gives InvalidBufferSize.
TEST(CompactRead, BadRequestsAreRefusedBeforeAnyDecode) {
    ReadContext ctx = make_ctx();
    Compacted c = make({6, 4}, ScalarKind::U8, {2, 2});
    struct Bad {
        std::vector<Range> ranges;
        int out_kind;  // 0 none, 1 three strides, 2 read-only, 3 too short, 4 negative stride
        ErrorKind kind;
        std::string message;
    };
    // For the short buffer, element (1, 1) sits at byte 2 + 1 = 3, so 4 bytes are needed and 3 are
    // given. A stride of -2 reaches two bytes before the buffer's start, which no length can
    // cover; unlike copy_from, this read refuses such a destination.
    const std::vector<Bad> cases = {
        {{{0, 1}}, 0, ErrorKind::InvalidIndex, "Index has different number of dimensions 1 than shape 2"},
        {{{0, 1}, {3, 5}},
         0,
         ErrorKind::InvalidIndex,
         "Index range 3..5 out of bounds for shape dimension 1 with size 4"},
        {{{4, 2}, {0, 1}},
         0,
         ErrorKind::InvalidIndex,
         "Index range 4..2 out of bounds for shape dimension 0 with size 6"},
        {{{0, 2}, {0, 2}}, 1, ErrorKind::InvalidArgument, "out buffer has 3 strides but array has 2 dimensions"},
        {{{0, 2}, {0, 2}},
         2,
         ErrorKind::InvalidArgument,
         "out buffer must be a writable destination, not a read-only view"},
        {{{0, 2}, {0, 2}},
         3,
         ErrorKind::InvalidBufferSize,
         "out buffer of 3 bytes does not cover a region of extents [2, 2] at strides [2, 1]"},
        {{{0, 2}, {0, 2}},
         4,
         ErrorKind::InvalidBufferSize,
         "out buffer of 16 bytes does not cover a region of extents [2, 2] at strides [-2, 1]"},
    };
    for (const Bad& b : cases) {
        // A known fill, so that the comparison at the end shows a refused request wrote nothing.
        std::vector<std::uint8_t> bytes(16, 0x11);
        // Left empty for out_kind 0, in which case the read gets a null destination and the ranges
        // are the only thing wrong.
        std::optional<StridedBuf> out;
        switch (b.out_kind) {
            case 1:
                out.emplace(StridedBuf::writable(bytes.data(), 16, Strides{4, 2, 1}));
                break;
            case 2:
                out.emplace(StridedBuf::read_only(bytes.data(), 16, Strides{2, 1}));
                break;
            case 3:
                out.emplace(StridedBuf::writable(bytes.data(), 3, Strides{2, 1}));
                break;
            case 4:
                out.emplace(StridedBuf::writable(bytes.data(), 16, Strides{-2, 1}));
                break;
            default:
                break;
        }
        DecodeLog log;
        auto res = logged_read(c.node(), b.ranges, ctx, out ? &*out : nullptr, log);
        ASSERT_FALSE(res.has_value()) << b.message;
        EXPECT_EQ(res.error().kind(), b.kind);
        EXPECT_EQ(res.error().message(), b.message);
        EXPECT_TRUE(log.indices.empty());
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(16, 0x11));
    }
}

}  // namespace
