// The archive reader and block-section validation: the reader's own edge cases, a table of damaged archives
// with the error each gives under strict and minimal validation, truncation at every byte, and random byte
// flips that must give an error or an array, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "qel/src/archive/schema/conversions.hpp"
#include "tests/cpp/archive/archive_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::archive::common::ArchiveReader;
using qel::codec::filter::Filter;
namespace v1 = qel::v1;

// Protobuf messages are put together by hand from this and the two helpers below, so a test can
// write fields and wire types that the schema's own encoder would not produce.
std::string varint(std::uint64_t v) {
    std::string out;
    qel::archive::schema::append_varint(v, out);
    return out;
}
// The key is the field number shifted left by 3 with wire type 0 in the low bits: field_varint(1,
// 2) gives the bytes 8, 2.
std::string field_varint(int field, std::uint64_t v) { return varint(std::uint64_t(field) << 3) + varint(v); }
// Wire type 2 marks a length-delimited field, so a length stands between key and payload. Shift
// binds tighter than `|`: field 15 gives the key 15 * 8 + 2 = 122.
std::string field_bytes(int field, const std::string& payload) {
    return varint(std::uint64_t(field) << 3 | 2) + varint(payload.size()) + payload;
}

// Success becomes a text of its own, so one string comparison covers both outcomes and a mismatch
// prints the message that was really given.
std::string error_text(const qel::Result<qel::storage::compact::Compact>& r) {
    return r.has_value() ? "<ok>" : r.error().message();
}

// u16 [5, 3] in blocks of [2, 2]: a grid of 3 x 2 = 6 blocks through both filters.
struct Base {
    // Members are initialised in the order they are declared: the archive is built from source and
    // then split into pieces, so these three lines cannot be reordered.
    ArrayStorageAny source = pattern({5, 3}, ScalarKind::U16);
    // The padded grid stores 6 blocks of 4 items, 24 in all, although the array has 15. Several
    // expected messages below rest on that 24.
    Bytes bytes = archive_of(source, block_params({2, 2}, {Filter::ByteShuffle, Filter::BitShuffle}));
    Pieces pieces = split(bytes);
};

TEST(ArchiveReader, LengthMagicAndMessageFramingEdges) {
    const Base base;
    const Bytes& b = base.bytes;
    // The declared length is judged before the magic is read. With no length, as in the next
    // check, the same three bytes fail in the read itself.
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.begin() + 3), 3)), "qel file too short: length=3");
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.begin() + 3), std::nullopt)),
              "IO error: failed to fill whole buffer");
    // The whole archive is in the stream here, yet the declared length of 0 decides the outcome.
    EXPECT_EQ(error_text(read_bytes(b, 0)), "qel file too short: length=0");
    // Nothing at all where an archive starts is told apart from an archive cut short.
    for (std::optional<std::uint64_t> len : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(100)}) {
        EXPECT_EQ(error_text(read_bytes(Bytes{}, len)),
                  "the stream ended before an archive's header: no byte was left to read (a stream that cannot seek "
                  "is read up to 8192 bytes past each archive)");
    }
    Bytes zip = b;
    for (int i = 0; i < 4; ++i) zip[i] = std::byte(std::array{80, 75, 3, 4}[i]);
    // The four bytes are reported as decimal numbers in the order they stand in the stream.
    EXPECT_EQ(error_text(read_bytes(zip, zip.size())), "invalid qel file: invalid header magic [80, 75, 3, 4]");
    // Exactly the four magic bytes are present, so the input ends where the first message's length
    // prefix should begin.
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.begin() + 4), std::nullopt)),
              "IO error: unexpected end of file while reading message");
    // A metadata message long enough for a two-byte length prefix, cut after its first byte.
    Pieces long_meta = base.pieces;
    // The added field takes 1 key byte, 2 length bytes and 200 payload bytes. Lengths from 128 up
    // need a second prefix byte, which the cuts below depend on.
    long_meta.meta += field_bytes(15, std::string(200, 'x'));
    const Bytes a = assemble(long_meta);
    // Five bytes are the magic and half of the length prefix, so the prefix itself cannot be
    // completed.
    EXPECT_EQ(error_text(read_bytes(Bytes(a.begin(), a.begin() + 5), 5)), "IO error: unexpected end of file");
    // Seven bytes are the magic, the full two-byte prefix and one byte of the message: the length
    // is known but the body falls short, which gives a different message from the cut inside the
    // prefix.
    EXPECT_EQ(error_text(read_bytes(Bytes(a.begin(), a.begin() + 7), 7)), "IO error: failed to fill whole buffer");
    EXPECT_EQ(error_text(read_bytes(a, a.size())), "<ok>") << "unknown metadata fields are skipped";
    // Any library version is accepted.
    for (std::uint64_t version : {std::uint64_t{0}, std::uint64_t{393216}, ~std::uint64_t{0}}) {
        Pieces p = base.pieces;
        // The whole metadata message is replaced: field 1 holds the archive type, where 2 is the
        // one this reader accepts, and field 2 the version. Version 0 is left out, as Protobuf
        // does with default values, so a missing version is covered too.
        p.meta = field_varint(1, 2) + (version != 0 ? field_varint(2, version) : "");
        EXPECT_EQ(error_text(read_bytes(assemble(p), std::nullopt)), "<ok>") << version;
    }
}

// Calls the bounds check directly, so offsets and lengths can be tried that no real archive of
// this size would hold.
TEST(ArchiveReader, SectionBounds) {
    const Bytes b = Base().bytes;
    MemoryStream stream(b);
    qel::archive::stream::BufReader buffered(stream);
    // The length of 100 is simply declared. The checks below compare against it and not against
    // the size of the stream.
    ArchiveReader reader = ArchiveReader::create(buffered, 100).value();
    const std::uint64_t big = std::uint64_t(1) << 63;
    // A section may end exactly at the archive's length: 90 + 10 = 100.
    EXPECT_TRUE(reader.check_section_bounds({90, 10}).has_value());
    // An empty section may start at the very end, while one that starts at 101 is refused below
    // even though it is empty too.
    EXPECT_TRUE(reader.check_section_bounds({100, 0}).has_value());
    // In turn: an end of 101, a start past the end, an offset of 2^63, and a sum that overflows.
    // In the last, 1 + (2^64 - 1) wraps to 0, which would pass a plain comparison with the length.
    for (Section s : {Section{90, 11}, Section{101, 0}, Section{big, 0}, Section{1, ~std::uint64_t{0}}}) {
        auto r = reader.check_section_bounds(s);
        ASSERT_FALSE(r.has_value()) << s.offset << " " << s.length;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArchive);
        EXPECT_EQ(r.error().message(), "section is out of archive bounds");
    }
    // Without a length only the offset limit and the overflow remain.
    MemoryStream again(b);
    qel::archive::stream::BufReader buffered_again(again);
    ArchiveReader unlimited = ArchiveReader::create(buffered_again, std::nullopt).value();
    // The largest offset allowed is 2^63 - 1. Its end, 2^63 + 999, still fits in 64 bits, so with
    // no length to compare against it passes.
    EXPECT_TRUE(unlimited.check_section_bounds({big - 1, 1000}).has_value());
    EXPECT_FALSE(unlimited.check_section_bounds({big, 0}).has_value());
    // The offset is allowed by itself, but (2^63 - 1) + (2^63 + 1) = 2^64 wraps to 0, so the sum
    // has to be checked for overflow even without a length.
    EXPECT_FALSE(unlimited.check_section_bounds({big - 1, big + 1}).has_value());
}

// One row of the damage table: a function that builds the damaged bytes from an intact base, and
// the text that error_text must give for them.
struct Corruption {
    std::string name;
    std::function<Bytes(const Base&)> make;
    // The full expected text under strict validation, or "<ok>" where the archive must still open.
    std::string strict;
    // Empty: as under strict.
    std::string minimal = {};
    // The archive is read without a length (as a Python stream without `len`).
    bool unlimited = false;
};

// The change is made to a copy, so one Base serves every row. The archive is laid out again
// afterwards, so a message that grew or shrank does not leave stale section offsets that would
// hide the intended error.
Bytes with_pieces(const Base& base, const std::function<void(Pieces&)>& change) {
    Pieces p = base.pieces;
    change(p);
    return assemble(p);
}

// Decodes the block table header, changes it and encodes it again, so the message stays well
// formed and just its values are wrong.
Bytes with_header(const Base& base, const std::function<void(v1::BlockTableHeader&)>& change) {
    return with_pieces(base, [&](Pieces& p) {
        v1::BlockTableHeader h = p.header();
        change(h);
        p.set_header(h);
    });
}

// Replaces the array header alone; the block header keeps 24 items in blocks of 4. Shape [3, 3] in
// blocks of [2, 2] therefore rounds up to 4 * 4 = 16 items and is refused against 24.
Bytes with_shapes(const Base& base, std::vector<std::uint64_t> shape, std::vector<std::uint64_t> block_shape) {
    return with_pieces(base, [&](Pieces& p) { p.set_array(v1::ArrayHeader{shape, block_shape}); });
}

Bytes with_descriptor(const Base& base, const std::function<void(SectionDescriptor&)>& change) {
    // Assembling once and splitting the result gives the offsets that this layout really has. The
    // change then starts from a valid descriptor, and the second assembly writes it in place of
    // the computed one.
    SectionDescriptor d = split(assemble(base.pieces)).descriptor;
    change(d);
    return assemble(base.pieces, {.descriptor = d});
}

// A table entry locates two blocks in 24 bytes, so 6 blocks need 3 entries. That explains the
// sizes below: 96 bytes make 4 entries, 50 bytes are no whole number of them, and 2^62 items in
// blocks of 4 are 2^60 blocks and 2^59 entries.
std::vector<Corruption> corruptions() {
    // As an extent this overflows when rounded up to a whole number of blocks: 2^64 - 1 in blocks
    // of 2 would need 2^64 items. As a section length it overflows once the offset is added.
    const std::uint64_t max = ~std::uint64_t{0};
    // Given under strict validation, which checks the locations on opening. The rows where minimal
    // validation gives another result show that it skips this check.
    const std::string locations = "invalid block location: an (offset, len) pair is out of bounds";
    return {
        {"archive type 1", [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.meta = field_varint(1, 1); }); },
         "unexpected qel file type: expected ArrayV1, actual Ok(BlockTable)"},
        {"archive type 5", [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.meta = field_varint(1, 5); }); },
         "unexpected qel file type: expected ArrayV1, actual Err(UnknownEnumValue(5))"},
        {"empty metadata", [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.meta.clear(); }); },
         "unexpected qel file type: expected ArrayV1, actual Ok(Unspecified)"},
        {"metadata wire type",
         [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.meta = field_bytes(1, ""); }); },
         "IO error: failed to decode Protobuf message: FileMetadata.archive_type: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"array header wire type",
         [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.array_header = field_bytes(1, "\x85"); }); },
         "IO error: failed to decode Protobuf message: ArrayHeader.shape: buffer underflow"},
        {"header wire type",
         [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.block_header += field_bytes(2, "x"); }); },
         "IO error: failed to decode Protobuf message: BlockTableHeader.nitems: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"nine dims", [](const Base& b) { return with_shapes(b, std::vector<std::uint64_t>(9, 1), {}); },
         "Too many dimensions: 9 (max=8)"},
        {"block ndim", [](const Base& b) { return with_shapes(b, {5, 3}, {2}); },
         "array block_shape has different ndim 1 than shape 2"},
        {"block past extent", [](const Base& b) { return with_shapes(b, {5, 3}, {6, 2}); },
         "invalid block shape [6, 2] for array shape [5, 3]"},
        {"block zero", [](const Base& b) { return with_shapes(b, {5, 3}, {2, 0}); },
         "invalid block shape [2, 0] for array shape [5, 3]"},
        {"too many items", [](const Base& b) { return with_shapes(b, {1ull << 32, 1ull << 32}, {1, 1}); },
         "array shape [4294967296, 4294967296] with block shape [1, 1] has too many items"},
        {"rounded extent overflows", [=](const Base& b) { return with_shapes(b, {max}, {2}); },
         fmt::format("array shape [{}] with block shape [2] has too many items", max)},
        {"block items overflow", [](const Base& b) { return with_shapes(b, {65536, 65536}, {65536, 65536}); },
         "block shape [65536, 65536] has too many items for a block"},
        {"codec missing",
         [](const Base& b) { return with_header(b, [](v1::BlockTableHeader& h) { h.codec.reset(); }); },
         "unknown or missing codec in header"},
        {"codec unknown",
         [](const Base& b) {
             // The codec message is present but names no kind, which must give the same error as a
             // header with no codec.
             return with_header(b, [](v1::BlockTableHeader& h) { h.codec->kind = v1::Codec::Kind::None; });
         },
         "unknown or missing codec in header"},
        {"five filters",
         [](const Base& b) {
             // Copies of a filter that is valid by itself, so the count is the one thing wrong.
             return with_header(b, [](v1::BlockTableHeader& h) { h.filters.resize(5, h.filters[0]); });
         },
         "too many filters in header"},
        {"unknown filter",
         [](const Base& b) { return with_header(b, [](v1::BlockTableHeader& h) { h.filters.push_back({}); }); },
         "unknown filter in header"},
        {"no body",
         [](const Base& b) { return with_header(b, [](v1::BlockTableHeader& h) { h.sections_v1 = false; }); },
         "missing or unknown body description in header"},
        {"table out of bounds",
         [](const Base& b) {
             return with_descriptor(b, [](SectionDescriptor& d) {
                 // The end of a section is offset plus length, so both changes push it outward,
                 // and the 1000 extra bytes carry it past the archive.
                 d.table.offset += 8;
                 d.table.length += 1000;
             });
         },
         "section is out of archive bounds"},
        {"data past the end",
         [](const Base& b) { return with_descriptor(b, [](SectionDescriptor& d) { d.data.length += 1; }); },
         "section is out of archive bounds"},
        {"offset 2^63",
         [](const Base& b) { return with_descriptor(b, [](SectionDescriptor& d) { d.data = {1ull << 63, 0}; }); },
         "section is out of archive bounds",
         {},
         true},
        {"length overflows",
         [=](const Base& b) { return with_descriptor(b, [=](SectionDescriptor& d) { d.data.length = max; }); },
         "section is out of archive bounds",
         {},
         true},
        {"table of 50 bytes",
         [](const Base& b) { return with_descriptor(b, [](SectionDescriptor& d) { d.table.length = 50; }); },
         "section size is not a multiple of item size"},
        {"table of 4 entries",
         [](const Base& b) { return with_descriptor(b, [](SectionDescriptor& d) { d.table.length = 96; }); },
         "block locations length 4 does not match expected 3 for 6 blocks"},
        {"block_size 0",
         [](const Base& b) { return with_header(b, [](v1::BlockTableHeader& h) { h.block_size = 0; }); },
         "block_size must be > 0"},
        {"nitems 10 of 4",
         [](const Base& b) {
             return with_header(b, [](v1::BlockTableHeader& h) {
                 // 10 leaves a remainder of 2 when divided by 4, so no whole number of blocks can
                 // be derived from the header.
                 h.nitems = 10;
                 h.block_size = 4;
             });
         },
         "nitems 10 is not a multiple of block_size 4"},
        {"block_size past 32 bits",
         [](const Base& b) {
             return with_header(b, [](v1::BlockTableHeader& h) {
                 // 2^32 is one more than 32 bits can hold. With nitems at 2^33 the division is
                 // exact, so the multiple-of-block_size check cannot answer first.
                 h.block_size = 1ull << 32;
                 h.nitems = 1ull << 33;
             });
         },
         "block_size 4294967296 exceeds the 32-bit block element count"},
        {"huge declared nitems",
         [](const Base& b) { return with_header(b, [](v1::BlockTableHeader& h) { h.nitems = 1ull << 62; }); },
         "block locations length 3 does not match expected 576460752303423488 for 1152921504606846976 blocks"},
        {"block past the data",
         [](const Base& b) {
             return with_pieces(b, [](Pieces& p) {
                 // Entry 1, slot 0 is block 2. Two bytes starting at the data's last byte end one
                 // byte past it.
                 p.table[1].offsets[0] = p.data.size() - 1;
                 p.table[1].lengths[0] = 2;
             });
         },
         locations, "<ok>"},
        {"offset past the data",
         [](const Base& b) {
             return with_pieces(b, [](Pieces& p) {
                 // Block 1 is empty but starts one byte past the data. A length of 0 does not
                 // excuse the offset; compare the empty block further down that starts exactly at
                 // the end and is accepted.
                 p.table[0].offsets[1] = p.data.size() + 1;
                 p.table[0].lengths[1] = 0;
             });
         },
         locations, "<ok>"},
        {"length past u32 sum",
         [](const Base& b) { return with_pieces(b, [](Pieces& p) { p.table[2].offsets[1] = ~std::uint64_t{0}; }); },
         locations, "<ok>"},
        {"empty block at the data's end",
         [](const Base& b) {
             return with_pieces(b, [](Pieces& p) {
                 // Offset and end both equal the size of the data, which is still in bounds, so
                 // both validations open the archive.
                 p.table[0].offsets[0] = p.data.size();
                 p.table[0].lengths[0] = 0;
             });
         },
         "<ok>"},
        {"bad location and no dtype",
         [](const Base& b) {
             return with_pieces(b, [](Pieces& p) {
                 // Two faults in one archive show the order of the checks: strict validation stops
                 // at this location before it looks at the dtype, while minimal validation passes
                 // over it and reports the missing dtype.
                 p.table[0].lengths[0] = std::uint32_t(p.data.size() + 1);
                 v1::BlockTableHeader h = p.header();
                 h.dtype.reset();
                 p.set_header(h);
             });
         },
         locations, "missing dtype in header"},
        {"big-endian dtype",
         [](const Base& b) {
             return with_header(
                 b, [](v1::BlockTableHeader& h) { std::get<v1::DtypeScalar>(h.dtype->kind).endianness = 2; });
         },
         "big-endian dtypes are not supported"},
        {"block shape against block size", [](const Base& b) { return with_shapes(b, {5, 3}, {2, 3}); },
         "array blocks have block size 4 that does not match expected 6 from block shape [2, 3]"},
        {"shape against nitems", [](const Base& b) { return with_shapes(b, {3, 3}, {2, 2}); },
         "array blocks nitems 24 does not match shape product 16"},
        {"oversized data section",
         [](const Base& b) { return with_descriptor(b, [](SectionDescriptor& d) { d.data.length = 1ull << 62; }); },
         "IO error: failed to fill whole buffer",
         {},
         true},
        {"oversized message",
         [](const Base& b) {
             // Written by hand, since this archive has to stop in the middle of its third message.
             Bytes out = bytes_of("qel1");
             put_frame(out, b.pieces.meta);
             put_frame(out, b.pieces.array_header);
             // The third message claims 2^60 bytes and about a hundred follow. The expected text
             // is that of input running out, so the claimed size must not be reserved up front:
             // such an allocation could not succeed.
             std::string prefix = varint(1ull << 60);
             for (char c : prefix) out.push_back(std::byte(static_cast<unsigned char>(c)));
             out.resize(out.size() + 100);
             return out;
         },
         "IO error: failed to fill whole buffer",
         {},
         true},
        {"length prefix over ten bytes",
         [](const Base& b) {
             Bytes out = bytes_of("qel1");
             // A set high bit means another byte follows. A 64-bit varint has at most ten bytes,
             // so after ten of these the prefix is invalid whatever comes next, and the error is
             // about the varint and not about missing input.
             for (int i = 0; i < 10; ++i) out.push_back(std::byte{0xFF});
             out.push_back(std::byte{1});
             return out;
         },
         "IO error: failed to decode Protobuf message: invalid varint"},
    };
}

TEST(ArchiveReader, DamagedArchivesGiveCleanErrors) {
    const Base base;
    for (const Corruption& c : corruptions()) {
        const Bytes bytes = c.make(base);
        // The length given is the true size of the damaged bytes. Rows read without one reach the
        // fixed offset limit, the overflow check or the read itself, which a known length would
        // forestall.
        const std::optional<std::uint64_t> len =
            c.unlimited ? std::nullopt : std::optional<std::uint64_t>(bytes.size());
        EXPECT_EQ(error_text(read_bytes(bytes, len, Validation::Strict)), c.strict) << c.name;
        EXPECT_EQ(error_text(read_bytes(bytes, len, Validation::Minimal)), c.minimal.empty() ? c.strict : c.minimal)
            << c.name;
    }
}

TEST(ArchiveReader, MinimalValidationLeavesBadLocationsToTheBlockRead) {
    const Base base;
    // Block 2 now starts at the last data byte with its length unchanged, so it runs past the
    // section. Minimal validation must still open the archive.
    const Bytes bytes = with_pieces(base, [](Pieces& p) { p.table[1].offsets[0] = p.data.size() - 1; });
    auto node = read_bytes(bytes, bytes.size(), Validation::Minimal);
    ASSERT_TRUE(node.has_value());
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    // Block 2 holds rows 2 and 3, columns 0 and 1; rows 0 and 1 never touch it.
    EXPECT_TRUE(node->read_data(std::array{qel::Range{0, 2}, qel::Range{0, 3}}, ctx, nullptr).has_value());
    // Row 2, column 0 lies in block 2, so this read has to use the bad location and is where the
    // error appears.
    auto bad = node->read_data(std::array{qel::Range{2, 3}, qel::Range{0, 1}}, ctx, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArchive);
    // Garbage inside the data section is the codec's to refuse.
    const Bytes garbled = with_pieces(base, [](Pieces& p) {
        // XOR with a nonzero value changes every byte it touches. The locations stay valid, so
        // even strict validation opens the archive and the damage shows up when the blocks are
        // decoded.
        for (std::size_t i = 0; i < p.data.size(); i += 3) p.data[i] ^= std::byte{0x5A};
    });
    auto decoded = read_bytes(garbled, garbled.size(), Validation::Strict);
    ASSERT_TRUE(decoded.has_value());
    auto codec = decoded->read_data(std::array{qel::Range{0, 5}, qel::Range{0, 3}}, ctx, nullptr);
    ASSERT_FALSE(codec.has_value());
    // The kind differs from the bad location above: here the location is fine and the block's
    // contents are not.
    EXPECT_EQ(codec.error().kind(), ErrorKind::CodecError);
}

TEST(ArchiveReader, SectionsInAnyOrderWithGaps) {
    const Base base;
    auto layout = [](bool data_first, std::size_t gap) {
        AssembleOptions o;
        o.data_first = data_first;
        o.gap = gap;
        return o;
    };
    // Covers a gap with the table first, the data first with no gap, and both together, so the
    // reader has to follow the descriptor's offsets and cannot assume one section follows the
    // other.
    for (AssembleOptions o : {layout(false, 13), layout(true, 0), layout(true, 7)}) {
        const Bytes bytes = assemble(base.pieces, o);
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            auto node = read_bytes(bytes, bytes.size(), v);
            ASSERT_TRUE(node.has_value()) << node.error().message();
            EXPECT_TRUE(matches_pattern(*node, pattern_node(base.source)));
        }
        // Whichever section comes last, the stream is left at its end, where a following archive would start.
        Bytes followed = bytes;
        // The filler is longer than one read-ahead buffer, so the buffer is sure to run past the
        // archive, and the position check below proves that the reader moved the stream back.
        followed.resize(bytes.size() + 20000, std::byte{0x5a});
        MemoryStream stream(followed);
        qel::archive::stream::BufReader reader(stream);
        // No length is given, so the archive's end has to be worked out from its sections.
        ASSERT_TRUE(qel::archive::array::read_from(reader, std::nullopt, {}, Validation::Strict).has_value());
        EXPECT_EQ(stream.pos, bytes.size()) << o.data_first << " " << o.gap;
        // A source that cannot move back keeps what was read ahead: the archive still reads, and the source
        // stands where its last read ended.
        MemoryStream forward_only(followed);
        forward_only.refuse_backward_seek = true;
        qel::archive::stream::BufReader ahead(forward_only);
        auto node = qel::archive::array::read_from(ahead, std::nullopt, {}, Validation::Strict);
        ASSERT_TRUE(node.has_value()) << node.error().message();
        EXPECT_TRUE(matches_pattern(*node, pattern_node(base.source)));
        // This archive is shorter than one buffer, so a single fill takes it in whole and the
        // source stands exactly one buffer along. A larger Base would break this equality.
        EXPECT_EQ(forward_only.pos, qel::archive::stream::BUFFER_CAPACITY) << o.data_first << " " << o.gap;
        // A move back that fails, rather than being refused, fails the read: the source would be left past the
        // archive's end unnoticed.
        MemoryStream broken(followed);
        broken.backward_seek_fails = true;
        qel::archive::stream::BufReader failing(broken);
        auto failed = qel::archive::array::read_from(failing, std::nullopt, {}, Validation::Strict);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "IO error: seek failed");
    }
}

TEST(ArchiveReader, ASourceThatCannotMoveReadsAnArchiveOfManyBuffers) {
    // 200 blocks: a location table and blocks that together span several buffers.
    const ArrayStorageAny source = pattern({400, 300}, ScalarKind::U32);
    // Blocks of 2 x 300 U32 items are 2400 bytes each before the codec, so 400 rows make 200 of
    // them.
    const Pieces pieces = split(archive_of(source, block_params({2, 300}, {Filter::ByteShuffle})));
    auto layout = [](std::size_t at, bool data_first, std::size_t gap) {
        AssembleOptions o;
        o.at = at;
        o.data_first = data_first;
        o.gap = gap;
        return o;
    };
    for (AssembleOptions o : {layout(0, false, 0), layout(1, false, 0), layout(3, false, 0), layout(2, false, 20000),
                              layout(0, true, 0), layout(1, true, 9)}) {
        const Bytes bytes = assemble(pieces, o);
        // Guards the test's own premise: an archive that fitted into the buffer would pass without
        // the reader ever refilling it.
        ASSERT_GT(bytes.size(), 2 * qel::archive::stream::BUFFER_CAPACITY);
        Bytes followed = bytes;
        // More filler than one buffer holds, so the upper bound on the position below is tested by
        // the reader's restraint and not by the input running out.
        followed.resize(bytes.size() + 20000, std::byte{0x5a});
        // Short reads end the buffer anywhere, before the alignment bytes or a gap among them.
        for (std::size_t max_transfer : {0, 1, 7, 1000}) {
            MemoryStream pipe(followed);
            // Forward seeks are refused as well, so gaps have to be passed by reading through
            // them, including the one of 20000 bytes that is larger than the buffer.
            pipe.refuse_every_seek = true;
            pipe.max_transfer = max_transfer;
            qel::archive::stream::BufReader reader(pipe);
            auto node = qel::archive::array::read_from(reader, std::nullopt, {}, Validation::Strict);
            ASSERT_TRUE(node.has_value()) << node.error().message() << " " << o.at << " " << max_transfer;
            EXPECT_TRUE(matches_pattern(*node, pattern_node(source)));
            // Short reads make the exact stopping point vary, so a range is checked: the whole
            // archive was consumed, and at most one buffer beyond it.
            EXPECT_GE(pipe.pos, bytes.size());
            EXPECT_LE(pipe.pos, bytes.size() + qel::archive::stream::BUFFER_CAPACITY);
        }
        // A source that can move is left at the archive's end.
        MemoryStream seekable(followed);
        qel::archive::stream::BufReader buffered(seekable);
        ASSERT_TRUE(qel::archive::array::read_from(buffered, std::nullopt, {}, Validation::Strict).has_value());
        EXPECT_EQ(seekable.pos, bytes.size()) << o.at << " " << o.data_first << " " << o.gap;
    }
}

TEST(ArchiveReader, TruncationAtEveryByte) {
    const Base base;
    const Bytes& b = base.bytes;
    const Pieces& p = base.pieces;
    // The descriptor is 32 bytes long: an offset and a length of 8 bytes for each of the two
    // sections. From descriptor + 32 on, the header part is complete and just section bytes are
    // lost.
    const std::size_t descriptor = p.descriptor_at;
    // The full size is left out, since that archive is intact and would open.
    for (std::size_t cut = 0; cut < b.size(); ++cut) {
        const Bytes head(b.begin(), b.begin() + cut);
        // The length is either the true one of the shortened bytes or absent, so every cut is
        // tried with and without the bounds check to catch it.
        for (std::optional<std::uint64_t> len : {std::optional<std::uint64_t>(cut), std::optional<std::uint64_t>()}) {
            for (Validation v : {Validation::Strict, Validation::Minimal}) {
                auto r = read_bytes(head, len, v);
                ASSERT_FALSE(r.has_value()) << cut;
                EXPECT_TRUE(r.error().kind() == ErrorKind::Io || r.error().kind() == ErrorKind::InvalidArchive) << cut;
            }
        }
        std::string expected;
        if (cut < 4) {
            expected = fmt::format("qel file too short: length={}", cut);
        } else if (cut == 4) {
            expected = "IO error: unexpected end of file while reading message";
        } else if (cut < descriptor + 32) {
            // Inside a message or the descriptor, or right before a message's length prefix.
            continue;
        } else {
            // The sections are checked against the archive's length before they are read.
            expected = "section is out of archive bounds";
        }
        // The exact text is checked for a known length. Without one the reader finds out later, by
        // running out of input, as the two checks after the loop show.
        EXPECT_EQ(error_text(read_bytes(head, cut)), expected) << cut;
    }
    // Without a length the data simply ends.
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.begin() + descriptor + 10), std::nullopt)),
              "IO error: failed to fill whole buffer");
    // One byte short of the end, the descriptor still looks valid because no length contradicts
    // it, and the read of the last section is what fails.
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.end() - 1), std::nullopt)),
              "IO error: failed to fill whole buffer");
}

TEST(ArchiveReader, AnEmptyArrayCutShortIsRefusedWhateverTheLengthGiven) {
    // Its sections hold no bytes: only their offsets say where the archive ends, after the padding that puts
    // the location table on a multiple of 4.
    const Bytes b = archive_of(pattern({0, 3}, ScalarKind::U16), block_params({1, 2}, {}));
    // Here cut counts bytes removed from the end, so the heads run from one byte short down to a
    // single byte.
    for (std::size_t cut = 1; cut < b.size(); ++cut) {
        const Bytes head(b.begin(), b.end() - static_cast<std::ptrdiff_t>(cut));
        // The middle length is that of the whole archive and so overstates what the stream holds.
        // The reader must not take it as proof that the bytes are there.
        for (std::optional<std::uint64_t> len :
             {std::optional<std::uint64_t>(head.size()), std::optional<std::uint64_t>(b.size()),
              std::optional<std::uint64_t>()}) {
            EXPECT_FALSE(read_bytes(head, len).has_value()) << cut;
        }
    }
    // Removes just the last padding byte. No section read can run short, because the sections are
    // empty, so the reader has to notice that their offsets lie past the end of the stream.
    const std::size_t padded = b.size() - 1;
    EXPECT_EQ(error_text(read_bytes(Bytes(b.begin(), b.begin() + padded), std::nullopt)),
              "section is out of archive bounds");
    for (std::optional<std::uint64_t> len : {std::optional<std::uint64_t>(b.size()), std::optional<std::uint64_t>()}) {
        EXPECT_EQ(error_text(read_bytes(b, len)), "<ok>");
    }
}

TEST(ArchiveReader, RandomByteFlipsNeverCrash) {
    const Base base;
    // A fixed seed makes each run try the same damage, so an iteration number in a failure can be
    // reproduced.
    std::mt19937_64 rng(12345);
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    int opened = 0;
    for (int iteration = 0; iteration < 20000; ++iteration) {
        Bytes bytes = base.bytes;
        const int flips = 1 + int(rng() % 3);
        // The mask runs from 1 to 255 and is never 0, so a flip does change its byte. Two flips
        // can still land on the same byte.
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= std::byte(1 + rng() % 255);
        // About one archive in eight is also cut to a random shorter size, which may be 0.
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            // Drawn anew for each validation, so strict and minimal may see the same bytes with
            // different knowledge of the length.
            const std::optional<std::uint64_t> len =
                rng() % 2 == 0 ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt;
            // A Panic is the library's fatal stop; it must not be reachable from damaged input, so
            // it ends the test and names the iteration.
            try {
                auto node = read_bytes(bytes, len, v);
                if (!node) continue;
                ++opened;
                qel::Ranges all;
                // Starts at the size of one item and is multiplied by each extent below, giving
                // the bytes a full read would produce.
                std::uint64_t bytes_total = node->dtype().itemsize();
                bool small = true;
                for (std::uint64_t e : node->shape()) {
                    all.push({0, e});
                    // A damaged header may declare an enormous shape. Once the product overflows,
                    // small stays false and the multiplication is no longer run, so a wrapped
                    // total cannot pass the 1 MiB limit below.
                    small = small && !__builtin_mul_overflow(bytes_total, e, &bytes_total);
                }
                // Read it all when that is small; errors are fine, a crash is not.
                if (small && bytes_total <= (1u << 20)) (void)node->read_data(all, ctx, nullptr);
            } catch (const qel::Panic& p) { FAIL() << "fatal stop at iteration " << iteration << ": " << p.message; }
        }
    }
    // If no damaged archive had opened, the read path would never have been exercised and the test
    // would have passed without proving anything about it.
    EXPECT_GT(opened, 0);
}

}  // namespace
