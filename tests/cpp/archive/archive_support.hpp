// Test helpers for archives: writing a source node into memory, taking an archive apart into its pieces and
// putting (possibly altered) pieces together again, reading from memory, and checking elements read back.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/src/archive/array.hpp"
#include "qel/src/archive/block.hpp"
#include "qel/src/archive/common.hpp"
#include "qel/src/archive/schema/messages.hpp"
#include "qel/src/storage/any.hpp"
#include "tests/cpp/archive/memory_stream.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/pattern_node.hpp"

namespace qel_test {

using qel::archive::common::Section;
using qel::archive::common::SectionDescriptor;
using qel::archive::common::Validation;
using qel::storage::block::BlockLocation2;

inline qel::storage::params::ArrayParams block_params(std::vector<std::uint32_t> block_shape,
                                                      qel::codec::FilterList filters = {
                                                          qel::codec::filter::Filter::ByteShuffle}) {
    qel::storage::params::ArrayParams params;
    params.block_shape(block_shape);
    EXPECT_TRUE(params.filters(filters).has_value());
    return params;
}

// Writes `source` as one archive at the stream's position.
inline qel::Result<void> write_archive(MemoryStream& stream, const qel::storage::any::ArrayStorageAny& source,
                                       qel::storage::params::ArrayParams params = {}) {
    qel::archive::stream::BufWriter writer(stream);
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    return qel::archive::array::write_to_with(qel::array::Array<>(source), writer, std::move(params), ctx);
}

inline Bytes archive_of(const qel::storage::any::ArrayStorageAny& source,
                        qel::storage::params::ArrayParams params = {}) {
    MemoryStream stream;
    auto written = write_archive(stream, source, std::move(params));
    if (!written) ADD_FAILURE() << written.error().message();
    return stream.bytes;
}

// A pattern array as a shared handle.
inline qel::storage::any::ArrayStorageAny pattern(qel::DimDyn shape, qel::ScalarKind kind,
                                                  qel::storage::params::ArrayParams params = {}) {
    return qel::storage::any::ArrayStorageAny::create(PatternNode(shape, qel::Dtype::scalar(kind), std::move(params)));
}

inline std::span<const std::byte> bytes_span(const std::string& s) { return std::as_bytes(std::span(s)); }

// The parts of one archive: the three message bodies, the location table and the data section.
struct Pieces {
    std::string meta;
    std::string array_header;
    std::string block_header;
    std::vector<BlockLocation2> table;
    Bytes data;
    // Where each region starts inside the archive it was taken from.
    std::size_t descriptor_at = 0;
    SectionDescriptor descriptor;

    qel::v1::BlockTableHeader header() const {
        return qel::archive::schema::decode<qel::v1::BlockTableHeader>(bytes_span(block_header)).value();
    }
    void set_header(const qel::v1::BlockTableHeader& h) {
        block_header.clear();
        qel::archive::schema::encode(h, block_header);
    }
    qel::v1::ArrayHeader array() const {
        return qel::archive::schema::decode<qel::v1::ArrayHeader>(bytes_span(array_header)).value();
    }
    void set_array(const qel::v1::ArrayHeader& h) {
        array_header.clear();
        qel::archive::schema::encode(h, array_header);
    }
};

inline std::string read_frame(const Bytes& b, std::size_t& pos) {
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
        const auto v = std::to_integer<std::uint64_t>(b.at(pos++));
        len |= (v & 0x7F) << shift;
        if ((v & 0x80) == 0) break;
    }
    std::string body(reinterpret_cast<const char*>(b.data() + pos), len);
    pos += len;
    return body;
}

// Takes a well-formed archive that starts at `at` of `b` apart.
inline Pieces split(const Bytes& b, std::size_t at = 0) {
    Pieces p;
    std::size_t pos = at + 4;
    p.meta = read_frame(b, pos);
    p.array_header = read_frame(b, pos);
    p.block_header = read_frame(b, pos);
    p.descriptor_at = pos - at;
    p.descriptor = SectionDescriptor::decode(std::span<const std::byte, 32>(b.data() + pos, 32));
    p.table.resize(p.descriptor.table.length / 24);
    // An empty table's data() may be null, which memcpy must not be given even for no bytes.
    if (!p.table.empty()) {
        std::memcpy(p.table.data(), b.data() + at + p.descriptor.table.offset, p.descriptor.table.length);
    }
    p.data.assign(b.begin() + at + p.descriptor.data.offset,
                  b.begin() + at + p.descriptor.data.offset + p.descriptor.data.length);
    return p;
}

struct AssembleOptions {
    // The absolute stream position of the archive's start (it decides the padding).
    std::size_t at = 0;
    // Replaces the descriptor that follows from the layout.
    std::optional<SectionDescriptor> descriptor;
    // The data section before the location table, and bytes left between the two.
    bool data_first = false;
    std::size_t gap = 0;
};

inline void put_frame(Bytes& out, const std::string& body) {
    std::string frame;
    qel::archive::schema::append_varint(body.size(), frame);
    frame += body;
    for (char c : frame) out.push_back(std::byte(static_cast<unsigned char>(c)));
}

// The archive bytes of the pieces (without the `at` bytes before it).
inline Bytes assemble(const Pieces& p, AssembleOptions o = {}) {
    Bytes out = bytes_of("qel1");
    put_frame(out, p.meta);
    put_frame(out, p.array_header);
    put_frame(out, p.block_header);
    const std::size_t descriptor_at = out.size();
    out.resize(out.size() + 32);
    while ((o.at + out.size()) % 4 != 0) out.push_back(std::byte{0});
    const std::size_t table_bytes = p.table.size() * 24;
    SectionDescriptor d;
    auto put_table = [&] {
        d.table = {out.size(), table_bytes};
        const std::size_t t = out.size();
        out.resize(t + table_bytes);
        if (table_bytes != 0) std::memcpy(out.data() + t, p.table.data(), table_bytes);
    };
    auto put_data = [&] {
        d.data = {out.size(), p.data.size()};
        out.insert(out.end(), p.data.begin(), p.data.end());
    };
    if (o.data_first) {
        put_data();
        out.resize(out.size() + o.gap);
        while ((o.at + out.size()) % 4 != 0) out.push_back(std::byte{0});
        put_table();
    } else {
        put_table();
        out.resize(out.size() + o.gap);
        put_data();
    }
    const auto encoded = o.descriptor.value_or(d).encode();
    std::memcpy(out.data() + descriptor_at, encoded.data(), 32);
    return out;
}

// Reads an archive from bytes in memory through the buffered reader, as a Python stream is read.
inline qel::Result<qel::storage::compact::Compact> read_bytes(const Bytes& bytes, std::optional<std::uint64_t> len,
                                                              Validation validation = Validation::Strict,
                                                              qel::storage::params::ArrayParams params = {}) {
    MemoryStream stream(bytes);
    qel::archive::stream::BufReader reader(stream);
    return qel::archive::array::read_from(reader, len, std::move(params), validation);
}

// Reads every element of `node` and compares them with a pattern node.
inline ::testing::AssertionResult matches_pattern(const qel::storage::ArrayStorage& node, const PatternNode& want) {
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    qel::Ranges ranges;
    for (std::uint64_t e : want.shape()) ranges.push({0, e});
    if (!std::ranges::equal(node.shape(), want.shape())) return ::testing::AssertionFailure() << "shape differs";
    if (!(node.dtype() == want.dtype())) return ::testing::AssertionFailure() << "dtype differs";
    auto read = node.read_data(ranges, ctx, nullptr);
    if (!read) return ::testing::AssertionFailure() << read.error().message();
    return want.matches(ranges, *read);
}

inline const PatternNode& pattern_node(const qel::storage::any::ArrayStorageAny& handle) {
    return dynamic_cast<const PatternNode&>(handle.storage());
}

}  // namespace qel_test
