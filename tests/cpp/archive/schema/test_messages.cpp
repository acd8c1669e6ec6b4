// The `qel.v1` wire codec: the header bytes of the worked example as encoded, and the decoding rules (field
// order, unknown fields, repeated and merged fields, wire-type checks, malformed input, nesting, UTF-8).
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "qel/src/archive/schema/messages.hpp"

namespace {

namespace v1 = qel::v1;
using qel::archive::schema::decode;
using qel::archive::schema::encode;
using qel::archive::schema::encode_length_delimited;

// Wire pieces written out by hand.
std::string varint(std::uint64_t v) {
    std::string out;
    // Keys and lengths built by hand come from the library's own varint writer. The literal hex
    // strings in the encode tests are what pins its format independently.
    qel::archive::schema::append_varint(v, out);
    return out;
}
// The field number sits above the three bits of the wire type: field 4 with wire type 2 gives 4 *
// 8 + 2 = 34, the byte 22 in hex.
std::string key(int field, int wire) { return varint(std::uint64_t(field) << 3 | std::uint64_t(wire)); }
std::string field_varint(int field, std::uint64_t v) { return key(field, 0) + varint(v); }
// The payload may itself be made of such pieces, which is how nested messages are built: field 4
// around an empty field 1 becomes 22 02 0A 00.
std::string field_bytes(int field, const std::string& payload) {
    return key(field, 2) + varint(payload.size()) + payload;
}
// Every byte is followed by a space, the last one too, so expected strings end in a space. The
// loop reads unsigned char because a plain char from 80 up may be negative and would print with a
// minus sign.
std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02X} ", c);
    return out;
}
// A view, not a copy: the string must outlive its use. A temporary passed straight into a decode
// call lives until the end of that full expression, which is enough.
std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// A successful decode yields a marker text, so a test that expects an error fails on the
// comparison instead of asking a good result for its error.
template <class M>
std::string error_of(const std::string& wire) {
    auto r = decode<M>(as_bytes(wire));
    return r.has_value() ? "<decoded>" : r.error().text;
}

v1::Dtype i32_dtype() {
    v1::Dtype d;
    d.kind = v1::DtypeScalar{3, 1};
    d.itemsize = 4;
    d.alignment = 4;
    return d;
}

// Used by both the encode and the decode test: a change here also changes the hex string of the
// worked example and the values checked after the round trip.
v1::BlockTableHeader example_header() {
    v1::BlockTableHeader h;
    h.dtype = i32_dtype();
    h.nitems = 4;
    h.block_size = 2;
    h.codec = v1::Codec{v1::Codec::Kind::Zstd};
    h.filters.push_back(v1::Filter{v1::Filter::Kind::ByteShuffle});
    h.sections_v1 = true;
    return h;
}

TEST(SchemaEncode, WorkedExampleHeaderBytes) {
    std::string out;
    // The leading 06 is the length of the body. 393216 is 24 * 16384, so its varint is two empty
    // groups of seven bits and then 24: 80 80 18.
    encode_length_delimited(v1::FileMetadata{2, 393216}, out);
    EXPECT_EQ(hex(out), "06 08 02 10 80 80 18 ");
    out.clear();
    // Repeated numbers are written packed, even a single one: key 0A, length 1, value 3.
    encode_length_delimited(v1::ArrayHeader{{3}, {2}}, out);
    EXPECT_EQ(hex(out), "06 0A 01 03 12 01 02 ");
    out.clear();
    // The body takes 12 bytes for the dtype, 2 each for nitems and block_size, 4 each for the
    // codec and the filter, and 2 for the empty sections_v1: 26, or 1A.
    encode_length_delimited(example_header(), out);
    EXPECT_EQ(hex(out), "1A 0A 0A 0A 04 08 03 10 01 20 04 28 04 10 04 18 02 22 02 0A 00 2A 02 0A 00 3A 00 ");
    // A zero-dimensional array's header is the empty message.
    out.clear();
    encode_length_delimited(v1::ArrayHeader{}, out);
    EXPECT_EQ(hex(out), "00 ");
}

TEST(SchemaEncode, ZerosAreLeftOutAndPresentEmptyMessagesAreWritten) {
    std::string out;
    encode(v1::FileMetadata{}, out);
    EXPECT_EQ(out, "");
    // Presence has to survive even without content. A codec without a kind becomes 22 00, and the
    // first filter, also without one, becomes 2A 00, so the number of filters is kept. The dtype
    // was never set and the counts are zero, so they leave no bytes.
    v1::BlockTableHeader h;
    h.codec = v1::Codec{};
    h.filters.resize(2);
    h.filters[1].kind = v1::Filter::Kind::BitShuffle;
    encode(h, out);
    EXPECT_EQ(hex(out), "22 00 2A 00 2A 02 12 00 ");
    // Enumerations are written as the varint of their 64-bit sign extension.
    out.clear();
    // Sign extension makes -1 a value of 64 one-bits: nine groups of seven bits fill 63 of them
    // and the tenth byte carries the last, hence nine FF and a 01.
    encode(v1::FileMetadata{-1, 0}, out);
    EXPECT_EQ(hex(out), "08 FF FF FF FF FF FF FF FF FF 01 ");
}

TEST(SchemaDecode, RoundTripsTheHeadersAndAStructDtype) {
    std::string wire;
    encode(example_header(), wire);
    v1::BlockTableHeader h = decode<v1::BlockTableHeader>(as_bytes(wire)).value();
    ASSERT_TRUE(h.dtype.has_value());
    const auto& scalar = std::get<v1::DtypeScalar>(h.dtype->kind);
    EXPECT_EQ(scalar.kind, 3);
    EXPECT_EQ(scalar.endianness, 1);
    EXPECT_EQ(h.dtype->itemsize, 4u);
    EXPECT_EQ(h.nitems, 4u);
    EXPECT_EQ(h.block_size, 2u);
    ASSERT_TRUE(h.codec.has_value());
    EXPECT_EQ(h.codec->kind, v1::Codec::Kind::Zstd);
    ASSERT_EQ(h.filters.size(), 1u);
    EXPECT_EQ(h.filters[0].kind, v1::Filter::Kind::ByteShuffle);
    EXPECT_TRUE(h.sections_v1);

    v1::Dtype s;
    v1::DtypeStruct fields;
    fields.fields.push_back({"a", 0, std::make_unique<v1::Dtype>(i32_dtype())});
    // The name holds two-byte UTF-8 characters, so its length in bytes (5) differs from its length
    // in characters (3).
    fields.fields.push_back({"\xC3\xA9t\xC3\xA9", 4, std::make_unique<v1::Dtype>(i32_dtype())});
    s.kind = std::move(fields);
    s.shape = {2, 3};
    // Two fields of 4 bytes make 8 per struct, and a shape of [2, 3] gives 6 * 8 = 48.
    s.itemsize = 48;
    s.alignment = 4;
    wire.clear();
    encode(s, wire);
    v1::Dtype back = decode<v1::Dtype>(as_bytes(wire)).value();
    const auto& got = std::get<v1::DtypeStruct>(back.kind);
    ASSERT_EQ(got.fields.size(), 2u);
    EXPECT_EQ(got.fields[1].name, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(got.fields[1].offset, 4u);
    EXPECT_EQ(got.fields[1].dtype->itemsize, 4u);
    EXPECT_EQ(back.shape, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(back.itemsize, 48u);
}

// Covers what a decoder must tolerate from other writers. Singular numbers take the last value,
// singular messages merge, repeated fields append, and a oneof keeps its last variant.
TEST(SchemaDecode, AnyOrderUnknownFieldsRepeatsAndMerges) {
    // Fields out of order; unknown numbers of every wire type (6 included) skipped; numbers both packed and not.
    const std::string wire = field_varint(3, 2) + key(6, 0) + varint(99) + key(9, 1) + std::string(8, 'x') +
                             key(10, 5) + std::string(4, 'y') + field_bytes(11, "junk") + field_varint(2, 7) +
                             field_varint(2, 8) + field_bytes(4, field_bytes(1, "")) +
                             field_bytes(7, field_varint(1, 5));
    v1::BlockTableHeader h = decode<v1::BlockTableHeader>(as_bytes(wire)).value();
    EXPECT_EQ(h.block_size, 2u);
    EXPECT_EQ(h.nitems, 8u) << "the last value of a singular field counts";
    EXPECT_EQ(h.codec->kind, v1::Codec::Kind::Zstd);
    EXPECT_TRUE(h.sections_v1) << "unknown fields inside an empty message are skipped";

    // Packed and single entries of one field are joined in the order they arrive: [3, 300] and
    // then 5. The 300 takes two bytes, so the packed length counts bytes and not elements.
    const std::string shapes = field_bytes(1, varint(3) + varint(300)) + field_varint(1, 5) + field_varint(2, 1) +
                               field_bytes(2, varint(2) + varint(1));
    v1::ArrayHeader a = decode<v1::ArrayHeader>(as_bytes(shapes)).value();
    EXPECT_EQ(a.shape, (std::vector<std::uint64_t>{3, 300, 5}));
    EXPECT_EQ(a.block_shape, (std::vector<std::uint64_t>{1, 2, 1}));

    // A singular message given twice is merged; of a oneof the last variant seen counts.
    const std::string dtype_parts = field_bytes(1, field_varint(4, 8)) + field_bytes(1, field_varint(5, 8));
    v1::BlockTableHeader merged = decode<v1::BlockTableHeader>(as_bytes(dtype_parts)).value();
    EXPECT_EQ(merged.dtype->itemsize, 8u);
    EXPECT_EQ(merged.dtype->alignment, 8u);
    // The struct in the middle drops the first scalar, so kind 10 is lost and reads 0, while the
    // endianness comes from the second scalar.
    const std::string variants =
        field_bytes(1, field_varint(1, 10)) + field_bytes(2, "") + field_bytes(1, field_varint(2, 1));
    v1::Dtype last = decode<v1::Dtype>(as_bytes(variants)).value();
    ASSERT_TRUE(std::holds_alternative<v1::DtypeScalar>(last.kind));
    EXPECT_EQ(std::get<v1::DtypeScalar>(last.kind).kind, 0) << "a variant replaced by another starts afresh";
    EXPECT_EQ(std::get<v1::DtypeScalar>(last.kind).endianness, 1);
    // Inside one filter the last variant wins, giving BitShuffle. The second, empty filter is a
    // new element and is not merged into the first.
    const std::string filters = field_bytes(5, field_bytes(1, "") + field_bytes(2, "")) + field_bytes(5, "");
    v1::BlockTableHeader f = decode<v1::BlockTableHeader>(as_bytes(filters)).value();
    ASSERT_EQ(f.filters.size(), 2u);
    EXPECT_EQ(f.filters[0].kind, v1::Filter::Kind::BitShuffle);
    EXPECT_EQ(f.filters[1].kind, v1::Filter::Kind::None);

    // Enumerations keep values the schema does not name.
    EXPECT_EQ(decode<v1::FileMetadata>(as_bytes(field_varint(1, 5))).value().archive_type, 5);
    // The ten-byte varint of all ones is cut to 32 bits and reads as -1, the reverse of how -1 is
    // encoded.
    EXPECT_EQ(decode<v1::FileMetadata>(as_bytes(field_varint(1, ~0ull))).value().archive_type, -1);
}

// Each wire here is well formed apart from the wire type of one known field. Such a field is an
// error, whereas an unknown number is skipped whatever its wire type.
TEST(SchemaDecode, KnownFieldsOfAnotherWireTypeFail) {
    const std::string prefix = "failed to decode Protobuf message: ";
    struct Case {
        std::string wire;
        std::string text;
    };
    const std::string ld_varint = field_bytes(1, "");
    const Case meta[] = {
        {field_bytes(1, ""), "FileMetadata.archive_type: invalid wire type: LengthDelimited (expected Varint)"},
        {key(2, 5) + "abcd", "FileMetadata.lib_version_semver: invalid wire type: ThirtyTwoBit (expected Varint)"},
    };
    for (const Case& c : meta) EXPECT_EQ(error_of<v1::FileMetadata>(c.wire), prefix + c.text);
    // A repeated number accepts both a varint and a packed list, so a third wire type is needed to
    // make it fail. The message names only Varint as expected.
    EXPECT_EQ(error_of<v1::ArrayHeader>(key(2, 1) + std::string(8, 'z')),
              prefix + "ArrayHeader.block_shape: invalid wire type: SixtyFourBit (expected Varint)");
    // Errors from nested messages gain one "Message.field: " per level, outermost first. The
    // deeper cases wrap the bad field in field_bytes once for each level of that path.
    const Case header[] = {
        {field_varint(1, 0), "BlockTableHeader.dtype: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(2, ""), "BlockTableHeader.nitems: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(3, ""), "BlockTableHeader.block_size: invalid wire type: LengthDelimited (expected Varint)"},
        {field_varint(4, 1), "BlockTableHeader.codec: invalid wire type: Varint (expected LengthDelimited)"},
        {field_varint(5, 1), "BlockTableHeader.filters: invalid wire type: Varint (expected LengthDelimited)"},
        {field_varint(7, 1), "BlockTableHeader.sections_v1: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(4, field_varint(1, 0)),
         "BlockTableHeader.codec: Codec.zstd: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(5, field_varint(2, 0)),
         "BlockTableHeader.filters: Filter.bit_shuffle: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(1, field_bytes(1, field_bytes(1, ""))),
         "BlockTableHeader.dtype: Dtype.scalar: DtypeScalar.kind: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(1, field_bytes(1, field_bytes(2, ""))),
         "BlockTableHeader.dtype: Dtype.scalar: DtypeScalar.endianness: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(1, field_varint(2, 0)),
         "BlockTableHeader.dtype: Dtype.struct: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(1, field_bytes(4, "")),
         "BlockTableHeader.dtype: Dtype.itemsize: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(1, field_bytes(5, "")),
         "BlockTableHeader.dtype: Dtype.alignment: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(1, key(3, 5) + "abcd"),
         "BlockTableHeader.dtype: Dtype.shape: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {field_bytes(1, field_bytes(2, field_varint(1, 0))),
         "BlockTableHeader.dtype: Dtype.struct: DtypeStruct.fields: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(1, field_bytes(2, field_bytes(1, field_varint(1, 0)))),
         "BlockTableHeader.dtype: Dtype.struct: DtypeStruct.fields: Field.name: invalid wire type: Varint (expected LengthDelimited)"},
        {field_bytes(1, field_bytes(2, field_bytes(1, field_bytes(2, "")))),
         "BlockTableHeader.dtype: Dtype.struct: DtypeStruct.fields: Field.offset: invalid wire type: LengthDelimited (expected Varint)"},
        {field_bytes(1, field_bytes(2, field_bytes(1, field_varint(3, 0)))),
         "BlockTableHeader.dtype: Dtype.struct: DtypeStruct.fields: Field.dtype: invalid wire type: Varint (expected LengthDelimited)"},
    };
    for (const Case& c : header) EXPECT_EQ(error_of<v1::BlockTableHeader>(c.wire), prefix + c.text) << hex(c.wire);
}

TEST(SchemaDecode, MalformedInputFailsCleanly) {
    const std::string prefix = "failed to decode Protobuf message: ";
    struct Case {
        std::string wire;
        std::string text;
    };
    // Eleven bytes exceed the ten a 64-bit varint may take, so that case is invalid and not merely
    // short. In 12 05 01 the length asks for five bytes and one is left. 0B is field 1 with wire
    // type 3. The zero byte needs the (count, char) constructor, as a literal would end at it.
    const Case cases[] = {
        {"\x08", "ArrayHeader.shape: buffer underflow"},      // a key without its value
        {"\x08\x80", "ArrayHeader.shape: buffer underflow"},  // a truncated varint
        {std::string("\x08") + std::string(10, '\xFF') + "\x01", "ArrayHeader.shape: invalid varint"},
        {"\x12\x05\x01", "ArrayHeader.block_shape: buffer underflow"},        // a length past the end
        {std::string(1, '\0'), "invalid tag value"},                          // field number 0
        {"\x0B", "invalid wire type value"},                                  // a group
        {field_bytes(1, "\x03\x85"), "ArrayHeader.shape: buffer underflow"},  // a varint cut inside a packed list
    };
    for (const Case& c : cases) EXPECT_EQ(error_of<v1::ArrayHeader>(c.wire), prefix + c.text) << hex(c.wire);
    // The scalar's payload is a lone key. Its end also ends the input, and the error still carries
    // the full path down to the field that ran out.
    EXPECT_EQ(error_of<v1::BlockTableHeader>(field_bytes(1, field_bytes(1, "\x08"))),
              prefix + "BlockTableHeader.dtype: Dtype.scalar: DtypeScalar.kind: buffer underflow");
}

TEST(SchemaDecode, NamesMustBeUtf8) {
    // In order: a byte that never occurs in UTF-8, a character cut short, an overlong zero, a
    // surrogate (U+D800), a value past U+10FFFF, and an overlong slash.
    for (const char* bad : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF"}) {
        const std::string wire = field_bytes(2, field_bytes(1, field_bytes(1, bad)));
        EXPECT_EQ(error_of<v1::Dtype>(wire),
                  "failed to decode Protobuf message: Dtype.struct: DtypeStruct.fields: Field.name: invalid string "
                  "value: data is not UTF-8 encoded");
    }
    // The accepted names run from the empty one through characters of one to four bytes. The last
    // is U+FFFF, a noncharacter but still valid UTF-8.
    for (const char* good : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}) {
        const std::string wire = field_bytes(2, field_bytes(1, field_bytes(1, good)));
        EXPECT_EQ(error_of<v1::Dtype>(wire), "<decoded>") << good;
    }
}

TEST(SchemaDecode, NestingDeeperThanTheLimitFails) {
    // Each struct level nests three messages: DtypeStruct, Field, Dtype.
    auto nest = [](int levels) {
        std::string dtype = field_bytes(1, "");
        // Wraps from the inside out: field 3 of a Field holds the dtype, field 1 of a DtypeStruct
        // holds that Field, and field 2 of a Dtype holds the struct.
        for (int i = 0; i < levels; ++i) dtype = field_bytes(2, field_bytes(1, field_bytes(3, dtype)));
        return dtype;
    };
    // Inside a BlockTableHeader the outer dtype sits at depth 1, its scalar at 3k + 2 after k levels.
    EXPECT_EQ(error_of<v1::BlockTableHeader>(field_bytes(1, nest(32))), "<decoded>");
    // With 32 levels the scalar sits at 3 * 32 + 2 = 98 and passes. With 33 the innermost dtype is
    // at 100 and still accepted, and its scalar at 101 is refused, which places the limit at 100.
    const std::string deep = error_of<v1::BlockTableHeader>(field_bytes(1, nest(33)));
    // Only the two ends of the message are compared, because the path between them repeats the
    // same three steps for each level.
    EXPECT_TRUE(deep.starts_with("failed to decode Protobuf message: BlockTableHeader.dtype: Dtype.struct: ")) << deep;
    EXPECT_TRUE(deep.ends_with("Dtype.scalar: recursion limit reached")) << deep;
    // Far deeper input is refused without exhausting the stack.
    EXPECT_NE(error_of<v1::Dtype>(nest(2000)), "<decoded>");
}

}  // namespace
