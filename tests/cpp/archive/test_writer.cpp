// The archive writer: the header bytes of the worked example, the placement of the regions (padding, table,
// data), odd, empty and zero-dimensional grids, archives back to back, copies of compact sources, and failures
// of the stream and of the source.
#include <gtest/gtest.h>

#include <algorithm>

#include "qel/src/array.hpp"
#include "qel/src/codec/encoder.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "tests/cpp/archive/archive_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::archive::common::get_u64_le;
using qel::codec::filter::Filter;

// Reads the 24-byte table record at pos, which describes two blocks: a pair of offsets and a pair
// of lengths. The copy goes through memcpy because pos need not be aligned for the struct. Nothing
// checks the range, so the caller must first make sure that pos + 24 bytes exist.
BlockLocation2 entry_at(const Bytes& b, std::size_t pos) {
    BlockLocation2 e;
    std::memcpy(&e, b.data() + pos, 24);
    return e;
}

// Pins the format byte by byte, so a change to the header encoding, the descriptor or the padding
// fails here even if writer and reader still agree with each other.
TEST(ArchiveWriter, WorkedExampleLayout) {
    // A one-dimensional int32 array of 3 elements, block shape [2], byte shuffle: two blocks in index order.
    const ArrayStorageAny source = pattern({3}, ScalarKind::I32);
    const Bytes b = archive_of(source, block_params({2}));
    const Bytes header =
        bytes_of({'q',  'e',  'l',  '1',  0x06, 0x08, 0x02, 0x10, 0x80, 0x80, 0x18, 0x06, 0x0A, 0x01, 0x03,
                  0x12, 0x01, 0x02, 0x1A, 0x0A, 0x0A, 0x0A, 0x04, 0x08, 0x03, 0x10, 0x01, 0x20, 0x04, 0x28,
                  0x04, 0x10, 0x04, 0x18, 0x02, 0x22, 0x02, 0x0A, 0x00, 0x2A, 0x02, 0x0A, 0x00, 0x3A, 0x00});
    // Must stay an ASSERT: the reads below go through raw pointers without bounds checks, and the
    // last of them, the table record at 80, ends at byte 104.
    ASSERT_GE(b.size(), 104u);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), b.begin()));
    // The header takes bytes 0 to 44. The descriptor follows as four little-endian 64-bit numbers:
    // table offset at 45, table length at 53, data offset at 61 and data length at 69. It ends at
    // 77, so three zero bytes bring the table to 80; one 24-byte record then puts the data at 80 +
    // 24 = 104.
    EXPECT_EQ(get_u64_le(b.data() + 45), 80u);
    EXPECT_EQ(get_u64_le(b.data() + 53), 24u);
    EXPECT_EQ(get_u64_le(b.data() + 61), 104u);
    EXPECT_EQ(b[77], std::byte{0});
    EXPECT_EQ(b[78], std::byte{0});
    EXPECT_EQ(b[79], std::byte{0});
    const BlockLocation2 e = entry_at(b, 80);
    // Block offsets count from the start of the data section, not of the archive, and blocks are
    // packed without gaps: block 1 starts where block 0 ends.
    EXPECT_EQ(e.offsets[0], 0u);
    EXPECT_EQ(e.offsets[1], e.lengths[0]);
    EXPECT_EQ(get_u64_le(b.data() + 69), std::uint64_t(e.lengths[0]) + e.lengths[1]);
    EXPECT_EQ(b.size(), 104u + e.lengths[0] + e.lengths[1]);
    auto back = read_bytes(b, b.size());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(matches_pattern(*back, pattern_node(source)));
}

TEST(ArchiveWriter, TheTableStartsOnAMultipleOfFourOfTheStream) {
    const ArrayStorageAny source = pattern({6, 5}, ScalarKind::U16);
    // Eight start positions meet each remainder modulo 4 twice. The filler bytes stand for earlier
    // stream content, and pos is moved past them so that the archive is written after them.
    for (std::size_t at = 0; at < 8; ++at) {
        MemoryStream stream(Bytes(at, std::byte{0x55}));
        stream.pos = at;
        ASSERT_TRUE(write_archive(stream, source, block_params({2, 5})).has_value());
        const Pieces p = split(stream.bytes, at);
        const std::size_t after_descriptor = at + p.descriptor_at + 32;
        // Descriptor offsets are relative to the archive's start, while the alignment is that of
        // the stream position, so at must be added before the check. With at = 1 the offset itself
        // leaves a remainder of 3.
        const std::size_t table = at + p.descriptor.table.offset;
        EXPECT_EQ(table % 4, 0u) << at;
        // The outer % 4 turns a padding of 4 into 0 when the descriptor already ends on a multiple
        // of four. An end at 77 gives (4 - 1) % 4 = 3 bytes, an end at 80 gives none.
        EXPECT_EQ(table - after_descriptor, (4 - after_descriptor % 4) % 4) << at;
        for (std::size_t i = after_descriptor; i < table; ++i) EXPECT_EQ(stream.bytes[i], std::byte{0});
        EXPECT_EQ(p.descriptor.data.offset, p.descriptor.table.offset + p.descriptor.table.length);
        EXPECT_EQ(stream.pos, stream.bytes.size()) << "the stream is left at the archive's end";
        EXPECT_EQ(stream.bytes.size(), at + p.descriptor.data.offset + p.descriptor.data.length);
        Bytes archive(stream.bytes.begin() + at, stream.bytes.end());
        EXPECT_TRUE(matches_pattern(read_bytes(archive, archive.size()).value(), pattern_node(source))) << at;
    }
}

TEST(ArchiveWriter, OddEmptyAndZeroDimensionalGrids) {
    struct Case {
        DimDyn shape;
        std::vector<std::uint32_t> block_shape;
        std::uint64_t nblocks;
    };
    // In order: an odd number of blocks with a partial last one, an even number, a single block
    // without dimensions, and two grids emptied by a zero-length dimension, first or last.
    for (const Case& c : {Case{{5}, {2}, 3}, Case{{4, 4}, {2, 2}, 4}, Case{{}, {}, 1}, Case{{0, 5}, {1, 5}, 0},
                          Case{{3, 0}, {3, 1}, 0}}) {
        const ArrayStorageAny source = pattern(c.shape, ScalarKind::F32);
        const Bytes b = archive_of(source, block_params(c.block_shape));
        const Pieces p = split(b);
        const qel::v1::BlockTableHeader h = p.header();
        // nitems has to count whole blocks, padding included: 5 elements in blocks of 2 must give
        // 3 here, while 5 / 2 would give 2.
        EXPECT_EQ(h.nitems / h.block_size, c.nblocks) << fmt::format("{}", c.shape);
        // One record holds two blocks, so the count is rounded up: 3 blocks need (3 + 1) / 2 = 2
        // records, and 0 blocks need none.
        ASSERT_EQ(p.table.size(), (c.nblocks + 1) / 2) << fmt::format("{}", c.shape);
        // With an odd count the second half of the last record belongs to no block and must be
        // zero. With 3 blocks, record 1 holds block 2 and an empty slot. The other branch excludes
        // 0 blocks because back() on an empty table is undefined.
        if (c.nblocks % 2 == 1) {
            EXPECT_EQ(p.table.back().offsets[1], 0u);
            EXPECT_EQ(p.table.back().lengths[1], 0u);
        } else if (c.nblocks != 0) {
            EXPECT_NE(p.table.back().lengths[1], 0u);
        }
        // Without blocks both regions are empty and share one offset, which is also where the
        // archive ends.
        if (c.nblocks == 0) {
            EXPECT_EQ(p.descriptor.table.length, 0u);
            EXPECT_EQ(p.descriptor.data.length, 0u);
            EXPECT_EQ(p.descriptor.table.offset, p.descriptor.data.offset);
            EXPECT_EQ(b.size(), p.descriptor.table.offset);
        }
        if (c.shape.ndim() == 0) { EXPECT_EQ(p.array_header, ""); }
        auto back = read_bytes(b, b.size());
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_TRUE(matches_pattern(*back, pattern_node(source))) << fmt::format("{}", c.shape);
    }
}

TEST(ArchiveWriter, ArchivesBackToBackAreEachSelfContained) {
    const ArrayStorageAny first = pattern({7}, ScalarKind::U8);
    const ArrayStorageAny second = pattern({3, 3}, ScalarKind::I64);
    MemoryStream stream;
    ASSERT_TRUE(write_archive(stream, first, block_params({3})).has_value());
    const std::size_t first_size = stream.bytes.size();
    // The second write relies on the first leaving the stream at its own end; no seek happens in
    // between.
    ASSERT_TRUE(write_archive(stream, second, block_params({2, 2})).has_value());
    const Pieces p = split(stream.bytes, first_size);
    // The second archive's table is aligned by its place in the whole stream, so first_size counts
    // towards the padding. Cut out on its own below, the archive must still read correctly,
    // whatever its alignment then is.
    EXPECT_EQ((first_size + p.descriptor.table.offset) % 4, 0u);
    const Bytes one(stream.bytes.begin(), stream.bytes.begin() + first_size);
    const Bytes two(stream.bytes.begin() + first_size, stream.bytes.end());
    EXPECT_TRUE(matches_pattern(read_bytes(one, one.size()).value(), pattern_node(first)));
    EXPECT_TRUE(matches_pattern(read_bytes(two, two.size()).value(), pattern_node(second)));
    // The first read with the whole stream's length: what follows it is never used.
    EXPECT_TRUE(matches_pattern(read_bytes(stream.bytes, stream.bytes.size()).value(), pattern_node(first)));
    EXPECT_TRUE(matches_pattern(read_bytes(stream.bytes, std::nullopt).value(), pattern_node(first)));
}

TEST(ArchiveWriter, CompactSourcesAreCopiedWithoutRecompression) {
    const ArrayStorageAny source = pattern({9, 8}, ScalarKind::U32);
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    auto params = block_params({3, 8}, {Filter::BitShuffle});
    ASSERT_TRUE(params.level(19).has_value());
    const ArrayStorageAny compact = qel::array::compact_with(qel::array::Array<>(source), params, ctx)->storage();
    // node refers into compact, which must outlive it. The cast to a reference throws if the
    // storage is not a Compact, so a source of another kind cannot pass unnoticed.
    const auto& node = dynamic_cast<const qel::storage::compact::Compact&>(compact.storage());
    // The parameters play no part for a compact source.
    const Bytes b = archive_of(compact, block_params({1, 1}));
    const Pieces p = split(b);
    // The source's own block shape and filter must come through, not the {1, 1} passed to the
    // writer.
    EXPECT_EQ(p.array().block_shape, (std::vector<std::uint64_t>{3, 8}));
    EXPECT_EQ(p.header().filters.at(0).kind, qel::v1::Filter::Kind::BitShuffle);
    // Rows of whole blocks were produced in index order: the data section is the table's, byte for byte.
    const auto data = node.table().data();
    EXPECT_TRUE(std::ranges::equal(p.data, data));
    auto back = read_bytes(b, b.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(matches_pattern(*back, pattern_node(source)));
    // A copy of the copy is byte-identical.
    EXPECT_EQ(archive_of(ArrayStorageAny::create(std::move(back).value())), b);
}

TEST(ArchiveWriter, CompactBlocksOutOfOrderAreWrittenInIndexOrder) {
    // Blocks stored in reverse order with gaps between them.
    const ArrayStorageAny source = pattern({5}, ScalarKind::I16);
    const Dtype dtype = Dtype::scalar(ScalarKind::I16);
    qel::codec::Encoder encoder = qel::codec::Encoder::create(qel::codec::EncoderParams(), dtype).value();
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    qel::storage::block::Owned owned;
    owned.locations.resize(2);
    std::vector<Bytes> blocks;
    for (std::uint64_t b = 0; b < 3; ++b) {
        // The last range is clipped to the array: block 2 covers [4, 5), not [4, 6).
        auto region =
            source.read_data(std::array{qel::Range{b * 2, std::min<std::uint64_t>(b * 2 + 2, 5)}}, ctx, nullptr);
        // The encoder is given full blocks of 2 elements of 2 bytes. Block 2 has a single element,
        // so its last two bytes stay zero.
        Bytes raw(4, std::byte{0});
        std::memcpy(raw.data(), region->data().data(), region->data().size());
        // The output is first sized for the worst case, then cut to the size that encode returns.
        Bytes out(qel::codec::Encoder::encode_bound(4));
        out.resize(encoder.encode(raw, out).value());
        blocks.push_back(out);
    }
    // The comparison comes before the decrement, so the body sees 2, 1, 0 and the unsigned counter
    // ends the loop without testing for a negative value.
    for (std::uint64_t b = 3; b-- > 0;) {
        owned.data.append(bytes_of({0xEE, 0xEE}));
        // The offset is taken after the two filler bytes, so block 2, stored first, lies at offset
        // 2. Block b goes to record b / 2, slot b % 2: block 2 is in record 1, slot 0.
        owned.locations[b / 2].offsets[b % 2] = owned.data.size();
        owned.locations[b / 2].lengths[b % 2] = std::uint32_t(blocks[b].size());
        owned.data.append(blocks[b]);
    }
    auto table = qel::storage::block::BlockTable<qel::storage::block::Owned>::create(
        std::move(owned), 3, 2, qel::codec::DecoderCodecConfig{{Filter::ByteShuffle}, dtype});
    auto node = qel::storage::compact::Compact::create(std::move(table).value(), DimDyn{5}, block_params({2}));
    ASSERT_TRUE(node.has_value()) << node.error().message();
    const Bytes b = archive_of(ArrayStorageAny::create(std::move(node).value()));
    const Pieces p = split(b);
    // Index order without the filler bytes: a writer that copied the stored data as it stands
    // would fail here, and so would one that kept the old offsets.
    Bytes expected;
    for (const Bytes& block : blocks) expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(p.data, expected);
    EXPECT_EQ(p.table[0].offsets[1], blocks[0].size());
    EXPECT_EQ(p.table[1].offsets[0], blocks[0].size() + blocks[1].size());
    EXPECT_TRUE(matches_pattern(read_bytes(b, b.size()).value(), pattern_node(source)));
}

TEST(ArchiveWriter, CopyOfABadCompactTableWritesNoBlocks) {
    // A minimally validated archive whose block 1 points past the data: copying it fails before any block.
    const ArrayStorageAny source = pattern({6}, ScalarKind::U8);
    Pieces p = split(archive_of(source, block_params({2})));
    // An offset equal to the data size leaves no room for a block of any length above zero.
    p.table[0].offsets[1] = p.data.size();
    // Minimal validation lets the bad location through on opening, so that the copy is what has to
    // detect it.
    auto bad = read_bytes(assemble(p), std::nullopt, Validation::Minimal);
    ASSERT_TRUE(bad.has_value()) << bad.error().message();
    MemoryStream stream;
    auto written = write_archive(stream, ArrayStorageAny::create(std::move(bad).value()));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(written.error().message(), "invalid block location: an (offset, len) pair is out of bounds");
    EXPECT_LT(stream.bytes.size(), p.descriptor_at) << "stopped before the block-table header";
}

TEST(ArchiveWriter, StreamAndSourceFailuresStopTheWrite) {
    const ArrayStorageAny source = pattern({40, 3}, ScalarKind::F64);
    // Every stream call in turn fails once: each gives an Io error, never anything else.
    MemoryStream counting;
    // A run without failures counts the stream calls. The loop below relies on each run making the
    // same calls, so that every number from 1 to the count hits one.
    ASSERT_TRUE(write_archive(counting, source, block_params({4, 3})).has_value());
    for (int call = 1; call <= counting.calls; ++call) {
        MemoryStream stream;
        stream.fail_at_call = call;
        auto written = write_archive(stream, source, block_params({4, 3}));
        ASSERT_FALSE(written.has_value()) << call;
        EXPECT_EQ(written.error().message(), "IO error: injected") << call;
    }
    // The descriptor comes before the regions it describes, so the writer has to go back to fill
    // it in. A stream that only moves forward therefore fails at that step.
    MemoryStream forward_only;
    forward_only.refuse_backward_seek = true;
    auto finalize = write_archive(forward_only, source, block_params({4, 3}));
    ASSERT_FALSE(finalize.has_value());
    EXPECT_EQ(finalize.error().message(), "IO error: cannot seek backwards");

    PatternNode failing({40, 3}, Dtype::scalar(ScalarKind::F64));
    // A block of 4 x 3 elements of 8 bytes is 96 bytes. The 40 rows thus take ten reads, and the
    // failure at the second comes after the write has begun.
    failing.set_read_size(96, 96);  // one block per read region
    failing.fail_at_read = 2;
    MemoryStream stream;
    auto read_failure = write_archive(stream, ArrayStorageAny::create(std::move(failing)), block_params({4, 3}));
    ASSERT_FALSE(read_failure.has_value());
    EXPECT_EQ(read_failure.error().message(), "IO error: injected");
    // An archive cut short keeps a descriptor of zeros.
    const Pieces partial_layout = split(counting.bytes);
    // The layout comes from the complete archive, since the zero descriptor of the cut one cannot
    // locate anything. Both have the same shape, type and parameters, so their descriptors lie at
    // the same position.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(stream.bytes.at(partial_layout.descriptor_at + i), std::byte{0});

    // One block dimension for a two-dimensional array is an argument error, not an Io error, and
    // leftover bytes in the stream do not matter to it.
    auto bad_params = write_archive(stream, source, block_params({4}));
    ASSERT_FALSE(bad_params.has_value());
    EXPECT_EQ(bad_params.error().kind(), ErrorKind::InvalidArgument);
}

}  // namespace
