// The block table and the in-memory block sink: the location entries, the table's checks, and the block
// reader's bounds checks against damaged tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/codec/encoder.hpp"
#include "qel/src/storage/block.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::codec::DecoderCodecConfig;
using qel::codec::filter::Filter;
using qel::storage::ReadContext;
using namespace qel::storage::block;
using Bytes = std::vector<std::byte>;

// With the default U8 an element is one byte, so in most tests below the block size in elements is
// also its size in bytes.
DecoderCodecConfig config(ScalarKind kind = ScalarKind::U8, qel::codec::FilterList filters = {}) {
    return DecoderCodecConfig{filters, Dtype::scalar(kind)};
}

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(std::byte(v));
    return b;
}

// Values past 255 wrap when converted to a byte, so 256 fills with 0 and 299 with 43.
Bytes filled(std::size_t n, int value) { return Bytes(n, std::byte(value)); }

// Two u64 offsets and two u32 lengths take 2 * 8 + 2 * 4 = 24 bytes with no padding. The checks
// look at the lowest byte of each field at positions 0, 8, 16 and 20, where it sits only on a
// little-endian host.
TEST(BlockLocation2, IsTheStoredLayout) {
    BlockLocation2 entry{{0x0102030405060708ull, 0x1112131415161718ull}, {0x21222324u, 0x31323334u}};
    unsigned char raw[24];
    std::memcpy(raw, &entry, 24);
    // Little-endian u64 offsets first, then the two u32 lengths.
    EXPECT_EQ(raw[0], 0x08);
    EXPECT_EQ(raw[8], 0x18);
    EXPECT_EQ(raw[16], 0x24);
    EXPECT_EQ(raw[20], 0x34);
}

TEST(ByteStore, AppendsCopiesMovesAndTrims) {
    ByteStore bytes;
    EXPECT_TRUE(bytes.empty());
    bytes.append({});
    // Appending nothing must not allocate.
    EXPECT_EQ(bytes.capacity(), 0u);
    // Pieces of every size up to past several doublings, then the whole checked byte for byte.
    Bytes expected;
    for (int i = 0; i < 300; ++i) {
        // The sizes go 0, 37, 74 and so on up to 999 at i = 27, then wrap to 36 at i = 28, so
        // empty, small and large pieces are mixed.
        Bytes piece = filled(std::size_t(i) * 37 % 1000, i);
        bytes.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_GE(bytes.capacity(), bytes.size());
    EXPECT_TRUE(std::memcmp(bytes.data(), expected.data(), expected.size()) == 0);
    // Copied before the trim, so that the checks on moved further down cover the contents of an
    // untrimmed store's copy.
    ByteStore copy = bytes;
    bytes.shrink_to_fit();
    EXPECT_EQ(bytes.capacity(), bytes.size());
    EXPECT_TRUE(std::memcmp(bytes.data(), expected.data(), expected.size()) == 0);
    ByteStore moved = std::move(copy);
    // A moved-from store is required to be empty, not merely valid, so reading copy here is
    // intended.
    EXPECT_TRUE(copy.empty());
    ASSERT_EQ(moved.size(), expected.size());
    EXPECT_EQ(moved[expected.size() - 1], expected.back());
    moved = ByteStore();
    // Trimming a store that holds nothing must leave it without memory, hence the null pointer.
    moved.shrink_to_fit();
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(ByteStore, GrowsIntoAMappingOfItsOwnAndKeepsEveryByte) {
    // Pieces that cross from malloc into a mapping of its own and on through remaps, through both ways of
    // appending; then trimmed, copied and moved. Each piece holds its own number so a lost or shifted
    // byte shows.
    ByteStore bytes;
    Bytes expected;
    std::size_t n = 0;
    // The piece sizes start 0, 65537, 224296, 135609 and stay below 300000. The loop ends once the
    // contents exceed five times the mapping threshold, so the store has to grow well past the
    // switch to a mapping.
    for (int i = 0; expected.size() < 5 * ByteStore::MAPPED_MIN_BYTES + 12345; ++i, n = (n * 7 + 65537) % 300000) {
        const Bytes piece = filled(n, i % 251);
        if (i % 2 == 0) {
            bytes.append(piece);
        } else {
            // The room asked for is 100 bytes larger than the piece. Only commit adds to the size,
            // so the surplus must not appear in the contents.
            const std::span<std::byte> room = bytes.spare(piece.size() + 100);
            ASSERT_EQ(room.size(), piece.size() + 100);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!piece.empty()) std::memcpy(room.data(), piece.data(), piece.size());
            bytes.commit(piece.size());
        }
        expected.insert(expected.end(), piece.begin(), piece.end());
        ASSERT_EQ(bytes.size(), expected.size());
    }
    EXPECT_TRUE(bytes.mapped());
    EXPECT_TRUE(std::memcmp(bytes.data(), expected.data(), expected.size()) == 0);
    bytes.shrink_to_fit();
    EXPECT_EQ(bytes.capacity(), bytes.size());
    EXPECT_TRUE(std::memcmp(bytes.data(), expected.data(), expected.size()) == 0);
    // A trimmed store grows again.
    bytes.append(filled(3, 7));
    expected.insert(expected.end(), 3, std::byte(7));
    ByteStore copy = bytes;
    // The move takes the mapping along and leaves the source unmapped and null, so the two stores
    // cannot both release it.
    ByteStore moved = std::move(bytes);
    EXPECT_FALSE(bytes.mapped());
    EXPECT_EQ(bytes.data(), nullptr);
    for (const ByteStore* b : {&copy, &moved}) {
        ASSERT_EQ(b->size(), expected.size());
        EXPECT_TRUE(std::memcmp(b->data(), expected.data(), expected.size()) == 0);
    }
    // Trimmed below the mapping threshold and to nothing.
    ByteStore small(std::span<const std::byte>(moved).first(10));
    EXPECT_FALSE(small.mapped());
    moved = ByteStore();
    EXPECT_EQ(moved.data(), nullptr);
    // One byte more than the free capacity: the size would run past the memory the store holds, so
    // this is a panic and not an error result.
    EXPECT_THROW(copy.commit(copy.capacity() - copy.size() + 1), qel::Panic);
}

TEST(OwnedBlockTableBuilder, StartsWithZeroedEntriesForEveryTwoBlocks) {
    // One entry locates two blocks, so the entry count rounds up: 0, 1, 2, 3 and 6 blocks need 0,
    // 1, 1, 2 and 3 entries.
    for (std::uint64_t count : {0, 1, 2, 3, 6}) {
        auto builder = OwnedBlockTableBuilder::start(count, 4, config());
        ASSERT_TRUE(builder.has_value());
        EXPECT_EQ(builder->backend().locations.size(), (count + 1) / 2);
        for (const BlockLocation2& e : builder->backend().locations) EXPECT_EQ(e, BlockLocation2{});
    }
    auto builder = OwnedBlockTableBuilder::start(3, 4, config()).value();
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(builder.write_compressed_block(i, filled(5, int(i))));
    // The odd block count leaves the second slot of the last entry unused.
    EXPECT_EQ(builder.backend().locations[1].offsets[1], 0u);
    EXPECT_EQ(builder.backend().locations[1].lengths[1], 0u);
}

TEST(OwnedBlockTableBuilder, LocatesBlocksInArrivalOrder) {
    auto builder = OwnedBlockTableBuilder::start(2, 4, config()).value();
    ASSERT_TRUE(builder.write_compressed_block(1, filled(10, 1)));
    ASSERT_TRUE(builder.write_compressed_block(0, filled(7, 2)));
    const Owned& backend = builder.backend();
    ASSERT_EQ(backend.data.size(), 17u);
    EXPECT_EQ(backend.data[0], std::byte(1));
    EXPECT_EQ(backend.data[10], std::byte(2));
    // Block i sits in entry i / 2, slot i % 2. Block 1 came first and lies at offset 0 with length
    // 10; block 0 follows at offset 10 with length 7. Each pair in the entry is in index order,
    // not arrival order.
    EXPECT_EQ(backend.locations[0], (BlockLocation2{{10, 0}, {7, 10}}));
    // A second write appends again and repoints; the first copy stays, unreferenced.
    ASSERT_TRUE(builder.write_compressed_block(1, filled(3, 3)));
    EXPECT_EQ(builder.backend().data.size(), 20u);
    // The new copy of block 1 starts after the 10 + 7 bytes already there, so its offset is 17.
    // The slot of block 0 is unchanged.
    EXPECT_EQ(builder.backend().locations[0], (BlockLocation2{{10, 17}, {7, 3}}));
    auto parts = std::move(builder).finalize();
    EXPECT_EQ(parts.block_count, 2u);
    EXPECT_EQ(parts.block_size, 4u);
    EXPECT_EQ(parts.backend.data.size(), 20u);
    // Finalize trims the data, so no spare capacity is carried into the finished table.
    EXPECT_EQ(parts.backend.data.capacity(), 20u);
}

TEST(OwnedBlockTableBuilder, BlocksWrittenInTheRoomItGivesAreLocatedAlike) {
    // A block compressed into the sink's room and one handed over whole land the same way.
    auto builder = OwnedBlockTableBuilder::start(3, 4, config()).value();
    ASSERT_TRUE(builder.write_compressed_block(2, filled(5, 1)));
    const std::span<std::byte> room = builder.block_room(64);
    ASSERT_EQ(room.size(), 64u);
    std::memset(room.data(), 9, 64);
    // Of the 64 bytes given out only the first 6 are kept, which brings the data to 5 + 6 = 11
    // bytes.
    ASSERT_TRUE(builder.commit_block(0, 6));
    // An empty block takes no room.
    (void)builder.block_room(16);
    ASSERT_TRUE(builder.commit_block(1, 0));
    const Owned& backend = builder.backend();
    ASSERT_EQ(backend.data.size(), 11u);
    EXPECT_EQ(backend.data[4], std::byte(1));
    EXPECT_EQ(backend.data[5], std::byte(9));
    EXPECT_EQ(backend.data[10], std::byte(9));
    // Block 0 starts at 5, behind block 2. The empty block 1 still gets the current end, 11, as
    // its offset, with length 0.
    EXPECT_EQ(backend.locations[0], (BlockLocation2{{5, 11}, {6, 0}}));
    EXPECT_EQ(backend.locations[1], (BlockLocation2{{0, 0}, {5, 0}}));
    // Beyond 32 bits the length is refused before anything is kept.
    auto too_long = builder.commit_block(0, std::size_t{1} << 32);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(builder.backend().data.size(), 11u);
    // Three blocks have two entries, and index 6 would need entry 3. A bad index is a caller's
    // mistake and panics, while the oversized length above comes back as an error.
    EXPECT_THROW((void)builder.commit_block(6, 0), qel::Panic);
}

TEST(OwnedBlockTableBuilder, IndexBeyondTheTableIsFatal) {
    auto builder = OwnedBlockTableBuilder::start(3, 1, config()).value();
    // Entries 0 and 1 cover the indexes 0 to 3, so 4 is the first index without an entry.
    EXPECT_THROW((void)builder.write_compressed_block(4, filled(1, 0)), qel::Panic);
}

TEST(OwnedBlockTableBuilder, UnallocatableTableIsAnError) {
    // 2^43 entries of 24 bytes: more than any address space.
    auto builder = OwnedBlockTableBuilder::start(std::uint64_t(1) << 44, 1, config());
    ASSERT_FALSE(builder.has_value());
    EXPECT_EQ(builder.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(builder.error().message(),
              "location table of 8796093022208 entries for 17592186044416 blocks cannot be allocated");
    // At the largest count, count + 1 wraps to 0 in 64 bits, and a rounding written as (count + 1)
    // / 2 would ask for an empty table and succeed. The count must be refused all the same.
    auto huge = OwnedBlockTableBuilder::start(~std::uint64_t(0), 1, config());
    EXPECT_FALSE(huge.has_value());
}

TEST(BuilderInit, BlockSizeIsTheShapeProductWithin32Bits) {
    // 65536 * 65536 is 2^32, one more than a 32-bit block size can hold.
    const std::uint32_t too_big[] = {65536, 65536};
    auto refused = qel::array::builder_init(1, too_big, config());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "block shape [65536, 65536] exceeds 4294967295 elements per block");
    // 65535 * 65537 is 2^32 - 1, exactly the largest size allowed.
    const std::uint32_t fits[] = {65535, 65537};
    auto builder = qel::array::builder_init(1, fits, config());
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(std::move(*builder).finalize().block_size, 4294967295u);
    // An empty shape has the product 1, so a block holds a single element.
    auto scalar = qel::array::builder_init(1, {}, config()).value();
    EXPECT_EQ(std::move(scalar).finalize().block_size, 1u);
}

TEST(BlockTable, CreateChecksItsSizes) {
    // A block size of 0 is refused even though the table names three blocks and has no entries.
    auto zero = BlockTable<Owned>::create(Owned{}, 3, 0, config());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(zero.error().message(), "block_size must be > 0");

    auto empty = BlockTable<Owned>::create(Owned{}, 0, 16, config());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->nitems(), 0u);

    // Six blocks fit in three entries, and 6 * 4096 gives the 24576 items. With U8 elements the
    // block takes 4096 bytes.
    auto six = BlockTable<Owned>::create(Owned{{}, std::vector<BlockLocation2>(3)}, 6, 4096, config());
    ASSERT_TRUE(six.has_value());
    EXPECT_EQ(six->nitems(), 24576u);
    EXPECT_EQ(six->block_count(), 6u);
    EXPECT_EQ(six->block_bytes(), 4096u);

    // 2^40 blocks of 2^30 elements make 2^70 elements, which does not fit in 64 bits.
    auto overflow = BlockTable<Owned>::create(Owned{}, std::uint64_t(1) << 40, 1u << 30, config());
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message(), "1099511627776 blocks of 1073741824 elements overflow the u64 element count");

    // 2^30 elements would fit as a count, but at 4 bytes each the block is 2^32 bytes, one past
    // the 32-bit limit. The check therefore has to multiply by the item size.
    auto wide = BlockTable<Owned>::create(Owned{}, 1, 1u << 30, config(ScalarKind::F32));
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().message(),
              "block of 1073741824 elements with itemsize 4 exceeds the 32-bit block byte size limit");
}

// A table of three real blocks of 8 u16 elements, encoded with the given filters.
BlockTable<Owned> encoded_table(const qel::codec::FilterList& filters, std::vector<Bytes>& blocks) {
    qel::codec::EncoderParams params;
    EXPECT_TRUE(params.filters(filters).has_value());
    auto encoder = qel::codec::Encoder::create(params, Dtype::scalar(ScalarKind::U16)).value();
    // The table's config gets the same filters as the encoder, because reading has to undo exactly
    // what encoding did. Eight u16 elements make the 16-byte blocks used below.
    auto builder = OwnedBlockTableBuilder::start(3, 8, config(ScalarKind::U16, filters)).value();
    blocks.clear();
    for (int b = 0; b < 3; ++b) {
        Bytes block(16);
        for (int i = 0; i < 16; ++i) block[i] = std::byte(b * 16 + i * 7);
        // The encoder needs room for its worst case. The buffer is then cut to the bytes written,
        // since the builder records its size as the block's length.
        Bytes frame(qel::codec::Encoder::encode_bound(16));
        const std::size_t n = encoder.encode(block, frame).value();
        frame.resize(n);
        // Written out of order: readers locate blocks by index only.
        EXPECT_TRUE(builder.write_compressed_block(2 - b, frame));
        // Inserting at the front matches the reversed write order: the block made at b = 2 is
        // written as index 0 and ends up as blocks[0]. The caller can thus compare by index.
        blocks.insert(blocks.begin(), block);
    }
    auto parts = std::move(builder).finalize();
    return BlockTable<Owned>::create(std::move(parts.backend), parts.block_count, parts.block_size,
                                     std::move(parts.codec))
        .value();
}

TEST(BlockTable, ReadBlockDecodesByIndex) {
    ReadContext ctx = make_ctx();
    // The plain and the filtered table go through one context, so state left by one decode must
    // not affect the next.
    for (const qel::codec::FilterList& filters :
         {qel::codec::FilterList{}, qel::codec::FilterList{Filter::ByteShuffle, Filter::BitShuffle}}) {
        std::vector<Bytes> blocks;
        BlockTable<Owned> table = encoded_table(filters, blocks);
        for (std::uint64_t b = 0; b < 3; ++b) {
            Bytes out(16);
            ASSERT_TRUE(table.read_block(b, out, ctx).has_value());
            EXPECT_EQ(out, blocks[b]);
        }
        // The borrowed view reads the same bytes in place.
        BlockTable<Borrowed> view = table.borrow();
        // Equal addresses show that the view refers to the table's memory instead of copying it,
        // so the table has to outlive the view.
        EXPECT_EQ(view.data().data(), table.data().data());
        EXPECT_EQ(view.location_bytes().data(), table.location_bytes().data());
        EXPECT_EQ(view.codec().filters, filters);
        Bytes out(16);
        ASSERT_TRUE(view.read_block(1, out, ctx).has_value());
        EXPECT_EQ(out, blocks[1]);
    }
}

TEST(BlockTable, ReadBlockRefusesWhatIsNotThere) {
    ReadContext ctx = make_ctx();
    std::vector<Bytes> blocks;
    BlockTable<Owned> good = encoded_table({}, blocks);
    Bytes out(16);

    // The output must match the block size exactly. One byte short is refused, with the sizes in
    // bytes and not in elements.
    Bytes wrong(15);
    auto size = good.read_block(0, wrong, ctx);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind(), ErrorKind::InvalidBufferSize);
    EXPECT_EQ(size.error().message(), "Buffer size does not match block size: got 15, expected 16");

    // Block 3 would fall in the second slot of the last entry, which exists but belongs to no
    // block. The check must therefore use the block count, not the number of entries.
    auto beyond = good.read_block(3, out, ctx);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(beyond.error().message(), "block index 3 is out of range for a table of 3 blocks");

    // Tables as a minimally validated archive could give them: too few entries, locations past the data,
    // a zero-length slot, damaged bytes.
    struct Damage {
        // Each case holds its own locations and data, so damaging one leaves the good table usable
        // for the final read.
        std::vector<BlockLocation2> locations;
        Bytes data;
        std::uint64_t block;
        ErrorKind kind;
        std::string message;
    };
    const Owned& src = good.backend();
    const Bytes src_data(src.data.data(), src.data.data() + src.data.size());
    const BlockLocation2 e0 = src.locations[0];
    // In order: one entry covers blocks 0 and 1 only, so block 2 has none; a range of 5 bytes
    // starting 2 before the end runs 3 past it; offset 2^64 - 1 plus length 1 wraps to 0 and would
    // pass a check that just adds them; an empty slot decodes to 0 bytes; and overwritten data
    // lies in range but is no Zstd frame.
    const std::vector<Damage> cases = {
        {{e0}, src_data, 2, ErrorKind::InvalidArchive, "block index 2 has no entry in a location table of 1 entries"},
        {{BlockLocation2{{src.data.size() - 2, 0}, {5, 0}}, src.locations[1]},
         src_data,
         0,
         ErrorKind::InvalidArchive,
         fmt::format("block 0 at offset {} with length 5 lies outside the {} data bytes", src.data.size() - 2,
                     src.data.size())},
        {{BlockLocation2{{~std::uint64_t(0), 0}, {1, 0}}, src.locations[1]},
         src_data,
         0,
         ErrorKind::InvalidArchive,
         fmt::format("block 0 at offset 18446744073709551615 with length 1 lies outside the {} data bytes",
                     src.data.size())},
        {{BlockLocation2{{0, 0}, {0, 0}}, src.locations[1]},
         src_data,
         0,
         ErrorKind::CodecError,
         "Decompressed block holds 0 bytes, expected 16"},
        {src.locations, filled(src.data.size(), 0x5a), 1, ErrorKind::CodecError,
         "Failed to decompress data with Zstd: Unknown frame descriptor"},
    };
    for (const Damage& c : cases) {
        // Creating the table succeeds for every case, although one has fewer entries than its 3
        // blocks need. The damage is found only when a block is read.
        auto table =
            BlockTable<Owned>::create(Owned{ByteStore(c.data), c.locations}, 3, 8, config(ScalarKind::U16)).value();
        auto res = table.read_block(c.block, out, ctx);
        ASSERT_FALSE(res.has_value()) << c.message;
        EXPECT_EQ(res.error().kind(), c.kind);
        EXPECT_EQ(res.error().message(), c.message);
    }
    // The context decodes the next block as usual afterwards.
    ASSERT_TRUE(good.read_block(2, out, ctx).has_value());
    EXPECT_EQ(out, blocks[2]);
}

TEST(BlockTable, ShortFrameIsACodecError) {
    ReadContext ctx = make_ctx();
    // A valid frame of 4 bytes, where the table expects blocks of 8 bytes.
    auto encoder = qel::codec::Encoder::create(qel::codec::EncoderParams(), Dtype::scalar(ScalarKind::U8)).value();
    Bytes frame(qel::codec::Encoder::encode_bound(4));
    // The encode call is evaluated before resize runs, so the frame is fully written before it is
    // cut to its length.
    frame.resize(encoder.encode(bytes_of({1, 2, 3, 4}), frame).value());
    std::vector<BlockLocation2> locations{BlockLocation2{{0, 0}, {std::uint32_t(frame.size()), 0}}};
    auto table = BlockTable<Owned>::create(Owned{ByteStore(frame), locations}, 1, 8,
                                           config(ScalarKind::U8, {Filter::ByteShuffle}))
                     .value();
    Bytes out(8);
    // The frame decodes without a fault of its own but yields 4 of the 8 bytes. With a filter
    // configured too, that must end in an error and not in a half-filled block.
    auto res = table.read_block(0, out, ctx);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
}

}  // namespace
