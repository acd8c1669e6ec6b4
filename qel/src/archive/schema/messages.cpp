// The wire codec of the `qel.v1` messages over protozero. protozero only asserts the wire type in its
// getters, so every known field's type is checked here before it is read; its nested writer drops empty
// sub-messages, so sub-messages are encoded on their own and added as bytes.
#include "qel/src/archive/schema/messages.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "qel/src/dtype.hpp"

namespace qel::archive::schema {

namespace {

using protozero::pbf_reader;
using protozero::pbf_wire_type;
using protozero::pbf_writer;

// ---- encoding ----

void encode_body(const v1::DtypeScalar& m, std::string& out) {
    // A zero is left out because a decoded message starts with 0 in both fields, so its absence
    // reads back as the same value.
    pbf_writer w(out);
    if (m.kind != 0) w.add_enum(1, m.kind);
    if (m.endianness != 0) w.add_enum(2, m.endianness);
}

// Calls `encode` for each field's dtype, which comes back here when that dtype is a struct; the
// recursion ends at dtypes that hold no struct.
void encode_body(const v1::DtypeStruct& m, std::string& out) {
    pbf_writer w(out);
    for (const v1::dtype_struct::Field& f : m.fields) {
        // Each record gets its own string, so a field with no name, offset 0 and no dtype is still
        // written, with length 0, and the number of fields survives a round trip.
        std::string field;
        {
            pbf_writer fw(field);
            if (!f.name.empty()) fw.add_string(1, f.name);
            if (f.offset != 0) fw.add_uint32(2, f.offset);
            // A null dtype writes nothing, while a present but empty one is written with length 0;
            // the decoder tells the two apart by whether field 3 occurs.
            if (f.dtype) {
                std::string dtype;
                encode(*f.dtype, dtype);
                fw.add_message(3, dtype);
            }
        }
        w.add_message(1, field);
    }
}

// ---- decoding ----

constexpr int RECURSION_LIMIT = 100;

// A block-table header's dtype sits one level down; each level of struct nesting takes three more (the struct,
// the field, the field's dtype) and the innermost scalar one. The dtype limit is exactly what fits.
constexpr int innermost_depth(std::size_t struct_levels) { return 1 + 3 * static_cast<int>(struct_levels) + 1; }
// With n struct levels the depth is 3n + 2: 32 levels reach 98 and fit, 33 reach 101 and do not.
// Changing either limit alone breaks the build here unless the two still match.
static_assert(innermost_depth(qel::dtype::STRUCT_DEPTH_MAX) <= RECURSION_LIMIT &&
              innermost_depth(qel::dtype::STRUCT_DEPTH_MAX + 1) > RECURSION_LIMIT);

// A decoding fault on its way out: the fields being decoded, innermost first, and the fault itself.
struct Failure {
    // The views do not own their text; the calls to `in_field` pass string literals, which outlive
    // the exception.
    std::vector<std::pair<std::string_view, std::string_view>> stack;
    std::string description;
};

// A dtype's struct fields, counted at every level as they are decoded, pass the core's bound. A header spells
// out every field, so decoding on would build, at some tens of bytes per header byte, a dtype the conversion
// refuses. The fault skips the records of the fields it passes and is reported at the dtype's top.
struct TooManyFields {};

// The names appear only in error text. protozero's `next()` rejects other wire types before a
// field is looked at, so the default is just a fallback.
std::string_view wire_name(pbf_wire_type type) {
    switch (type) {
        case pbf_wire_type::varint:
            return "Varint";
        case pbf_wire_type::fixed64:
            return "SixtyFourBit";
        case pbf_wire_type::length_delimited:
            return "LengthDelimited";
        case pbf_wire_type::fixed32:
            return "ThirtyTwoBit";
        default:
            return "Unknown";
    }
}

// Tells the faults apart by their dynamic type, since callers catch them through the common base
// class; a type not listed keeps protozero's own text.
std::string describe(const protozero::exception& e) {
    if (dynamic_cast<const protozero::end_of_buffer_exception*>(&e)) return "buffer underflow";
    if (dynamic_cast<const protozero::varint_too_long_exception*>(&e)) return "invalid varint";
    if (dynamic_cast<const protozero::unknown_pbf_wire_type_exception*>(&e)) return "invalid wire type value";
    if (dynamic_cast<const protozero::invalid_tag_exception*>(&e)) return "invalid tag value";
    if (dynamic_cast<const protozero::invalid_length_exception*>(&e)) return "invalid length";
    return e.what();
}

// Throws with an empty stack: the check does not know which field it serves, and the enclosing
// `in_field` adds that on the way out.
void expect_wire(const pbf_reader& r, pbf_wire_type expected) {
    if (r.wire_type() != expected) {
        throw Failure{
            {}, fmt::format("invalid wire type: {} (expected {})", wire_name(r.wire_type()), wire_name(expected))};
    }
}

// Runs the decoding of one field, recording the field on a fault that passes through it.
template <class F>
void in_field(std::string_view message, std::string_view field, F&& decode_field) {
    // A protozero fault turns into a `Failure` at the innermost field, so the outer levels only
    // append their own entry. `TooManyFields` matches neither handler and passes through without
    // leaving an entry.
    try {
        decode_field();
    } catch (Failure& failure) {
        failure.stack.emplace_back(message, field);
        // Rethrows the same object, caught by reference, so the entry just appended travels on
        // with it.
        throw;
    } catch (const protozero::exception& e) { throw Failure{{{message, field}}, describe(e)}; }
}

// The current field's payload as a nested message, one level deeper.
pbf_reader nested(pbf_reader& r, int& depth_out, int depth) {
    expect_wire(r, pbf_wire_type::length_delimited);
    // `decode` starts at depth 0, so a message at depth 100 is still read and one inside it is
    // refused. The check comes before the payload is entered, which bounds the recursion of the
    // merge functions on hostile nesting.
    if (depth + 1 > RECURSION_LIMIT) throw Failure{{}, "recursion limit reached"};
    depth_out = depth + 1;
    return r.get_message();
}

std::uint64_t read_u64(pbf_reader& r) {
    expect_wire(r, pbf_wire_type::varint);
    return r.get_uint64();
}

std::uint32_t read_u32(pbf_reader& r) {
    expect_wire(r, pbf_wire_type::varint);
    // Keeps the low 32 bits of a longer varint, as Protocol Buffers parsers do: 2^32 + 5 reads as
    // 5.
    return r.get_uint32();
}

std::int32_t read_enum(pbf_reader& r) {
    expect_wire(r, pbf_wire_type::varint);
    return r.get_enum();
}

// A repeated number, packed or one value per field.
template <class T>
void read_repeated(pbf_reader& r, std::vector<T>& out) {
    // Values are appended in both forms, so several occurrences, packed or not, join in wire
    // order. An empty packed field adds nothing.
    if (r.wire_type() == pbf_wire_type::length_delimited) {
        // The element width picks the getter: 64-bit for the shapes of an array header, 32-bit for
        // a dtype's sub-array shape.
        if constexpr (sizeof(T) == 8) {
            for (std::uint64_t v : r.get_packed_uint64()) out.push_back(v);
        } else {
            for (std::uint32_t v : r.get_packed_uint32()) out.push_back(v);
        }
        return;
    }
    expect_wire(r, pbf_wire_type::varint);
    // Reads the full varint and narrows it to T, so an unpacked 32-bit element keeps the same low
    // bits as a packed one.
    out.push_back(static_cast<T>(r.get_uint64()));
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    // Each pass takes one character: the lead byte sets `n`, the count of continuation bytes, and
    // `lo` and `hi`, the range allowed for the first of them.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are not accepted as lead bytes: they could only spell values below 0x80, which
        // take one byte.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // After E0, a second byte below A0 would spell a value under U+0800, which fits in two
            // bytes. After ED, one above 9F would spell a surrogate, from U+D800 on.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // After F0, a second byte below 90 would spell a value under U+10000, which fits in
            // three bytes. After F4, one above 8F passes the end of Unicode: F4 90 80 80 would be
            // U+110000.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached by a continuation byte with no lead before it, by C0 and C1, and by F5 to
            // FF.
            return false;
        }
        // Checked before the continuation bytes are read. The subtraction cannot wrap, since i <
        // s.size(): for the two bytes E2 82 it leaves 1, less than the 2 needed.
        if (s.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            // The narrowed range holds for the first continuation byte only; later ones may be
            // anything from 80 to BF.
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// An empty message: its fields, all unknown, are only skipped (a malformed one still fails).
void merge_empty(pbf_reader r) {
    while (r.next()) r.skip();
}

// A dtype with the struct fields, at every level, that the whole dtype it is part of may still hold.
void merge(v1::Dtype& m, pbf_reader r, int depth, std::size_t& fields_left);

// A whole dtype: its fields count against `fields_left`, which starts at the core's bound for each message (a
// dtype given twice merges into one, so one count serves every occurrence).
void merge_whole(v1::Dtype& m, pbf_reader r, int depth, std::size_t& fields_left) {
    try {
        // The count is passed by reference through every nested struct, so it bounds the sum of
        // fields over all levels, not the fields of one struct.
        merge(m, r, depth, fields_left);
    } catch (const TooManyFields&) { throw Failure{{}, qel::dtype::struct_too_many_fields().message()}; }
}

// The unused depth parameter gives this overload the signature that `decode` calls. As in the
// other merge functions, each field must be read or skipped before the following `next()`, or the
// reader would take payload bytes for a tag.
void merge(v1::FileMetadata& m, pbf_reader r, int) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("FileMetadata", "archive_type", [&] { m.archive_type = read_enum(r); });
                break;
            case 2:
                in_field("FileMetadata", "lib_version_semver", [&] { m.lib_version_semver = read_u64(r); });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::ArrayHeader& m, pbf_reader r, int) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("ArrayHeader", "shape", [&] { read_repeated(r, m.shape); });
                break;
            case 2:
                in_field("ArrayHeader", "block_shape", [&] { read_repeated(r, m.block_shape); });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::DtypeScalar& m, pbf_reader r, int) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("DtypeScalar", "kind", [&] { m.kind = read_enum(r); });
                break;
            case 2:
                in_field("DtypeScalar", "endianness", [&] { m.endianness = read_enum(r); });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::dtype_struct::Field& m, pbf_reader r, int depth, std::size_t& fields_left) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("Field", "name", [&] {
                    expect_wire(r, pbf_wire_type::length_delimited);
                    // The view points into the input; the name is copied only once it has passed
                    // the UTF-8 check.
                    const protozero::data_view view = r.get_view();
                    const std::string_view text(view.data(), view.size());
                    if (!is_utf8(text)) throw Failure{{}, "invalid string value: data is not UTF-8 encoded"};
                    m.name = std::string(text);
                });
                break;
            case 2:
                in_field("Field", "offset", [&] { m.offset = read_u32(r); });
                break;
            case 3:
                in_field("Field", "dtype", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    // Allocated at the first occurrence only, so a later one merges into the same
                    // dtype instead of replacing it.
                    if (!m.dtype) m.dtype = std::make_unique<v1::Dtype>();
                    merge(*m.dtype, sub, d, fields_left);
                });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::DtypeStruct& m, pbf_reader r, int depth, std::size_t& fields_left) {
    while (r.next()) {
        if (r.tag() != 1) {
            r.skip();
            continue;
        }
        // Tested before the record is opened, so with a bound of N the Nth field is decoded and
        // the next one throws without any of its payload being parsed.
        if (fields_left == 0) throw TooManyFields{};
        // The field is counted before its own dtype is decoded, so nested levels see what is left
        // after their parents. Two fields that each hold a struct of three use up 8.
        --fields_left;
        in_field("DtypeStruct", "fields", [&] {
            int d = 0;
            pbf_reader sub = nested(r, d, depth);
            // A repeated message never merges with earlier entries: each occurrence starts from a
            // fresh field and is moved to the end, which keeps wire order.
            v1::dtype_struct::Field field;
            merge(field, sub, d, fields_left);
            m.fields.push_back(std::move(field));
        });
    }
}

// The overload `decode` picks for a dtype that is the whole message; it starts a new count.
void merge(v1::Dtype& m, pbf_reader r, int depth) {
    std::size_t fields_left = qel::dtype::STRUCT_FIELDS_MAX;
    merge_whole(m, r, depth, fields_left);
}

void merge(v1::Dtype& m, pbf_reader r, int depth, std::size_t& fields_left) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("Dtype", "scalar", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    // The variant is reset only when it holds something else. Two scalar records,
                    // one with the kind and one with the endianness, combine; a struct record
                    // between them discards the first, leaving the kind 0.
                    if (!std::holds_alternative<v1::DtypeScalar>(m.kind)) m.kind = v1::DtypeScalar{};
                    merge(std::get<v1::DtypeScalar>(m.kind), sub, d);
                });
                break;
            case 2:
                in_field("Dtype", "struct", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    // Replacing a scalar drops its values, and a struct replaced by a scalar does
                    // not give its fields back to `fields_left`: the count covers what was
                    // decoded, not what was kept.
                    if (!std::holds_alternative<v1::DtypeStruct>(m.kind)) m.kind = v1::DtypeStruct{};
                    merge(std::get<v1::DtypeStruct>(m.kind), sub, d, fields_left);
                });
                break;
            case 3:
                in_field("Dtype", "shape", [&] { read_repeated(r, m.shape); });
                break;
            case 4:
                in_field("Dtype", "itemsize", [&] { m.itemsize = read_u32(r); });
                break;
            case 5:
                in_field("Dtype", "alignment", [&] { m.alignment = read_u32(r); });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::Codec& m, pbf_reader r, int depth) {
    while (r.next()) {
        if (r.tag() != 1) {
            r.skip();
            continue;
        }
        in_field("Codec", "zstd", [&] {
            int d = 0;
            // The payload is walked before the kind is set, so a malformed one fails although
            // nothing in it is used.
            merge_empty(nested(r, d, depth));
            m.kind = v1::Codec::Kind::Zstd;
        });
    }
}

void merge(v1::Filter& m, pbf_reader r, int depth) {
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("Filter", "byte_shuffle", [&] {
                    int d = 0;
                    merge_empty(nested(r, d, depth));
                    // When both variants occur, the later one wins, as a oneof requires.
                    m.kind = v1::Filter::Kind::ByteShuffle;
                });
                break;
            case 2:
                in_field("Filter", "bit_shuffle", [&] {
                    int d = 0;
                    merge_empty(nested(r, d, depth));
                    m.kind = v1::Filter::Kind::BitShuffle;
                });
                break;
            default:
                r.skip();
        }
    }
}

void merge(v1::BlockTableHeader& m, pbf_reader r, int depth) {
    std::size_t dtype_fields_left = qel::dtype::STRUCT_FIELDS_MAX;
    while (r.next()) {
        switch (r.tag()) {
            case 1:
                in_field("BlockTableHeader", "dtype", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    if (!m.dtype) m.dtype.emplace();
                    merge_whole(*m.dtype, sub, d, dtype_fields_left);
                });
                break;
            case 2:
                in_field("BlockTableHeader", "nitems", [&] { m.nitems = read_u64(r); });
                break;
            case 3:
                in_field("BlockTableHeader", "block_size", [&] { m.block_size = read_u64(r); });
                break;
            case 4:
                in_field("BlockTableHeader", "codec", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    // An empty codec record still makes the optional present, with kind None,
                    // which differs from a header that has no codec at all.
                    if (!m.codec) m.codec.emplace();
                    merge(*m.codec, sub, d);
                });
                break;
            case 5:
                in_field("BlockTableHeader", "filters", [&] {
                    int d = 0;
                    pbf_reader sub = nested(r, d, depth);
                    v1::Filter filter;
                    merge(filter, sub, d);
                    // A filter whose variant is not known here is added with kind None rather than
                    // dropped, so the list keeps its length and order.
                    m.filters.push_back(filter);
                });
                break;
            // Field number 6 has no case, so it falls to the default and is skipped like any
            // unknown field.
            case 7:
                in_field("BlockTableHeader", "sections_v1", [&] {
                    int d = 0;
                    merge_empty(nested(r, d, depth));
                    m.sections_v1 = true;
                });
                break;
            default:
                r.skip();
        }
    }
}

// Walks the stack backwards, since entries were added from the innermost field out. An itemsize
// sent as bytes gives "failed to decode Protobuf message: BlockTableHeader.dtype: Dtype.itemsize:
// invalid wire type: LengthDelimited (expected Varint)".
DecodeError decode_error(const Failure& failure) {
    std::string text = "failed to decode Protobuf message: ";
    for (auto it = failure.stack.rbegin(); it != failure.stack.rend(); ++it) {
        text += fmt::format("{}.{}: ", it->first, it->second);
    }
    text += failure.description;
    return DecodeError{std::move(text)};
}

}  // namespace

void append_varint(std::uint64_t value, std::string& out) {
    // The high bit marks that more groups follow: 300 gives AC, then 02. Zero skips the loop and
    // still writes one byte, and a full 64-bit value takes ten.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void encode(const v1::FileMetadata& m, std::string& out) {
    pbf_writer w(out);
    if (m.archive_type != 0) w.add_enum(1, m.archive_type);
    if (m.lib_version_semver != 0) w.add_uint64(2, m.lib_version_semver);
}

void encode(const v1::ArrayHeader& m, std::string& out) {
    pbf_writer w(out);
    // protozero writes nothing for an empty range, so neither shape needs a check of its own.
    w.add_packed_uint64(1, m.shape.begin(), m.shape.end());
    w.add_packed_uint64(2, m.block_shape.begin(), m.block_shape.end());
}

void encode(const v1::Dtype& m, std::string& out) {
    pbf_writer w(out);
    // A scalar with both numbers 0 is still written, with length 0, so it decodes as a scalar and
    // not as an absent kind; monostate takes neither branch.
    if (const auto* scalar = std::get_if<v1::DtypeScalar>(&m.kind)) {
        std::string sub;
        encode_body(*scalar, sub);
        w.add_message(1, sub);
    } else if (const auto* fields = std::get_if<v1::DtypeStruct>(&m.kind)) {
        std::string sub;
        encode_body(*fields, sub);
        w.add_message(2, sub);
    }
    w.add_packed_uint32(3, m.shape.begin(), m.shape.end());
    if (m.itemsize != 0) w.add_uint32(4, m.itemsize);
    if (m.alignment != 0) w.add_uint32(5, m.alignment);
}

void encode(const v1::BlockTableHeader& m, std::string& out) {
    // An empty message's bytes: written as the field's tag and a length of 0.
    static const std::string empty;
    pbf_writer w(out);
    if (m.dtype) {
        std::string sub;
        encode(*m.dtype, sub);
        w.add_message(1, sub);
    }
    if (m.nitems != 0) w.add_uint64(2, m.nitems);
    if (m.block_size != 0) w.add_uint64(3, m.block_size);
    if (m.codec) {
        std::string sub;
        // The inner record is the tag 0A and length 00, so a Zstd codec takes the four bytes 22 02
        // 0A 00 in the header. With kind None, `sub` stays empty and only the codec's presence is
        // recorded.
        if (m.codec->kind == v1::Codec::Kind::Zstd) pbf_writer(sub).add_message(1, empty);
        w.add_message(4, sub);
    }
    for (const v1::Filter& filter : m.filters) {
        std::string sub;
        if (filter.kind == v1::Filter::Kind::ByteShuffle) pbf_writer(sub).add_message(1, empty);
        if (filter.kind == v1::Filter::Kind::BitShuffle) pbf_writer(sub).add_message(2, empty);
        w.add_message(5, sub);
    }
    // The message has no content, so its presence alone carries the flag: the bytes 3A 00.
    if (m.sections_v1) w.add_message(7, empty);
}

template <class M>
std::expected<M, DecodeError> decode(std::span<const std::byte> bytes) {
    // Empty input is valid and returns this default message, because a field that is not on the
    // wire keeps its initial value.
    M message;
    try {
        // The type of `message` selects the merge overload. The reader refers to the caller's
        // bytes, which must stay alive during the call; the result keeps no reference to them.
        merge(message, pbf_reader(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0);
    } catch (const Failure& failure) {
        // Whatever was merged before the fault is dropped with `message`; the caller gets either a
        // complete message or the error.
        return std::unexpected(decode_error(failure));
    } catch (const protozero::exception& e) { return std::unexpected(decode_error(Failure{{}, describe(e)})); }
    return message;
}

// The template's body is defined here and the header declares these instantiations extern, so a
// further message type needs a line in both places and a merge overload.
template std::expected<v1::FileMetadata, DecodeError> decode(std::span<const std::byte>);
template std::expected<v1::ArrayHeader, DecodeError> decode(std::span<const std::byte>);
template std::expected<v1::BlockTableHeader, DecodeError> decode(std::span<const std::byte>);
template std::expected<v1::Dtype, DecodeError> decode(std::span<const std::byte>);

std::optional<std::string_view> archive_type_name(std::int32_t value) {
    switch (value) {
        case 0:
            return "Unspecified";
        case 1:
            return "BlockTable";
        case 2:
            return "ArrayV1";
        default:
            // Values read from the wire are not limited to the schema's names, so callers must
            // handle the case of no name.
            return std::nullopt;
    }
}

}  // namespace qel::archive::schema
