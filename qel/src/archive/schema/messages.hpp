// The header messages of archive schema package `qel.v1` (qel.v1.proto) and their Protocol Buffers codec:
// encoding as the archive writer produces them, and decoding that checks the wire type of every known field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::v1 {

// Enumeration fields keep any 32-bit value read from the wire; these are the values the schema names.
enum class ArchiveType : std::int32_t { Unspecified = 0, BlockTable = 1, ArrayV1 = 2 };
// A scalar kind goes on the wire as the core's dtype::ScalarKind plus one (0 is Unspecified): qel.v1.proto
// lists the same kinds in the same order (schema/conversions.cpp).
enum class Endianness : std::int32_t { Unspecified = 0, Little = 1, Big = 2 };

struct FileMetadata {
    std::int32_t archive_type = 0;
    std::uint64_t lib_version_semver = 0;
};

struct ArrayHeader {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> block_shape;
};

struct DtypeScalar {
    std::int32_t kind = 0;
    std::int32_t endianness = 0;
};

namespace dtype_struct {
struct Field;
}

struct DtypeStruct {
    std::vector<dtype_struct::Field> fields;
};

struct Dtype {
    // The oneof `kind`: monostate when absent.
    std::variant<std::monostate, DtypeScalar, DtypeStruct> kind;
    std::vector<std::uint32_t> shape;
    std::uint32_t itemsize = 0;
    std::uint32_t alignment = 0;
};

namespace dtype_struct {
struct Field {
    std::string name;
    std::uint32_t offset = 0;
    // Absent when null.
    std::unique_ptr<Dtype> dtype;
};
}  // namespace dtype_struct

struct Codec {
    // The oneof `kind`; None when absent.
    enum class Kind : std::uint8_t { None, Zstd };
    Kind kind = Kind::None;
};

struct Filter {
    // The oneof `kind`; None when absent.
    enum class Kind : std::uint8_t { None, ByteShuffle, BitShuffle };
    Kind kind = Kind::None;
};

struct BlockTableHeader {
    std::optional<Dtype> dtype;
    std::uint64_t nitems = 0;
    std::uint64_t block_size = 0;
    std::optional<Codec> codec;
    std::vector<Filter> filters;
    // The oneof `body_description`, whose one variant `sections_v1` is an empty message.
    bool sections_v1 = false;
};

}  // namespace qel::v1

namespace qel::archive::schema {

// Appends the message's wire form: fields in ascending number, zero numbers, empty strings and empty repeated
// fields left out, repeated numbers packed, present sub-messages written even when empty.
void encode(const v1::FileMetadata& message, std::string& out);
void encode(const v1::ArrayHeader& message, std::string& out);
void encode(const v1::BlockTableHeader& message, std::string& out);
void encode(const v1::Dtype& message, std::string& out);

// Appends the base-128 varint of `value`, low group first.
void append_varint(std::uint64_t value, std::string& out);

// Appends the message framed by its byte count as a varint.
template <class M>
void encode_length_delimited(const M& message, std::string& out) {
    std::string body;
    encode(message, body);
    append_varint(body.size(), out);
    out += body;
}

// "failed to decode Protobuf message: ", then "{message}.{field}: " for every message being decoded at the
// fault, outermost first, then the fault.
struct DecodeError {
    std::string text;
};

// Decodes one message from exactly these bytes. Fields may come in any order; unknown fields are skipped; a
// known field of another wire type, a truncated or malformed field, nesting deeper than 100 messages and a
// field name that is not UTF-8 fail. A repeated singular field keeps its last value (sub-messages merge),
// repeated numbers are accepted packed and unpacked.
template <class M>
std::expected<M, DecodeError> decode(std::span<const std::byte> bytes);

extern template std::expected<v1::FileMetadata, DecodeError> decode(std::span<const std::byte>);
extern template std::expected<v1::ArrayHeader, DecodeError> decode(std::span<const std::byte>);
extern template std::expected<v1::BlockTableHeader, DecodeError> decode(std::span<const std::byte>);
extern template std::expected<v1::Dtype, DecodeError> decode(std::span<const std::byte>);

// The schema names of the archive types, for messages: "Unspecified", "BlockTable", "ArrayV1".
std::optional<std::string_view> archive_type_name(std::int32_t value);

}  // namespace qel::archive::schema
