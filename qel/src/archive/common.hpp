// What every archive shares: the magic, the validation levels, sections and the section descriptor, the
// archive writer (magic, file metadata, framed header messages) and the archive reader confined to one archive
// inside a stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/src/archive/schema/messages.hpp"
#include "qel/src/archive/stream.hpp"
#include "qel/src/error.hpp"

namespace qel::archive::common {

inline constexpr std::array<std::byte, 4> MAGIC = {std::byte{'q'}, std::byte{'e'}, std::byte{'l'}, std::byte{'1'}};
// The library version 0.0.6 as the file metadata stores it.
inline constexpr std::uint64_t LIB_VERSION_SEMVER = 393216;

// `Minimal` runs every check whose cost does not grow with the array; `Strict` adds one scan of every block
// location against the data section.
enum class Validation : std::uint8_t { Minimal = 0, Strict = 1 };

// A byte range of an archive, relative to its start.
struct Section {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const Section&, const Section&) = default;
};

// The 32 bytes after the block-table header: table offset, table length, data offset, data length, each a
// little-endian u64.
struct SectionDescriptor {
    static constexpr std::size_t SIZE = 32;

    Section table;
    Section data;

    std::array<std::byte, SIZE> encode() const;
    static SectionDescriptor decode(std::span<const std::byte, SIZE> bytes);

    friend bool operator==(const SectionDescriptor&, const SectionDescriptor&) = default;
};

void put_u64_le(std::byte* out, std::uint64_t value);
std::uint64_t get_u64_le(const std::byte* in);

// Writes the start of one archive at the stream's current position and frames the header messages. Borrows the
// stream for the archive's duration; every stream failure is the core error "IO error: {}".
class ArchiveWriter {
public:
    // Notes the archive start, writes the magic and the file metadata (`archive_type`, the library version).
    static Result<ArchiveWriter> create(stream::BufWriter& stream, v1::ArchiveType type);

    // Writes the message framed by its length.
    template <class M>
    Result<void> write_message(const M& message) {
        scratch_.clear();
        try {
            schema::encode_length_delimited(message, scratch_);
        } catch (const std::bad_alloc&) {
            return std::unexpected(Error::io("out of memory while encoding a header message"));
        }
        auto written = stream_->write_all(std::as_bytes(std::span(scratch_)));
        scratch_.clear();
        if (!written) return std::unexpected(written.error().into_error());
        return {};
    }

    stream::BufWriter& stream() { return *stream_; }
    // The stream position of the magic's first byte.
    std::uint64_t start() const { return start_; }

private:
    ArchiveWriter(stream::BufWriter& stream, std::uint64_t start) : stream_(&stream), start_(start) {}

    std::string scratch_;
    stream::BufWriter* stream_;
    std::uint64_t start_;
};

// Reads one archive that starts at the stream's current position and is at most `len` bytes long: no read
// ever delivers a byte past that length, and every position is taken relative to the start. Borrows the
// stream. Input/output failures, decoding failures included, are the core error "IO error: {}".
class ArchiveReader {
public:
    static constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

    // A given length below 4 is "qel file too short: length={}"; then the magic is read and checked.
    // `available`, when the caller knows it, is how many bytes really follow the start (a file's size from
    // there): a section reaching past them fails before anything is allocated for it.
    static Result<ArchiveReader> create(stream::BufReader& stream, std::optional<std::uint64_t> len,
                                        std::optional<std::uint64_t> available = std::nullopt);

    // One length-delimited message: M is FileMetadata, ArrayHeader or BlockTableHeader.
    template <class M>
    Result<M> read_message();
    Result<v1::FileMetadata> read_file_meta() { return read_message<v1::FileMetadata>(); }
    // The 32 bytes at the current position.
    Result<SectionDescriptor> read_section_descriptor();

    // "section is out of archive bounds" unless offset <= 2^63 - 1 and offset + length <= the archive length.
    Result<void> check_section_bounds(Section section) const;
    // Moves to the section's start and fills `dst`, whose length must be the section's.
    Result<void> read_section_into(Section section, std::span<std::byte> dst);
    // Moves to the section's start and reads its bytes into storage that grows with them: `extend(n)` appends
    // n bytes and gives them to fill. The storage is allocated at once when the bytes are known to be there,
    // otherwise step by step, so that a length declared past the real data costs no more memory than the data.
    // Memory running out throws AllocationFailure with the section's length, as a store that cannot grow does.
    template <class Extend>
    Result<void> read_section_growing(Section section, Extend&& extend);

    std::uint64_t len() const { return len_; }
    // The position inside the archive.
    std::uint64_t position() const { return len_ - remaining_; }
    // Moves to the furthest position read, which is the archive's end once every section has been read, and
    // gives the stream's read-ahead back to its source, so that the source stands there too (one move of the
    // source at most). A source that cannot move (Unsupported) is left where its last read ended; any other
    // failure of the move is returned.
    Result<void> leave_at_end();

private:
    ArchiveReader(stream::BufReader& stream, std::uint64_t len, std::optional<std::uint64_t> available)
        : stream_(&stream), len_(len), remaining_(len), available_(available) {}

    // Reads limited to the archive's remaining bytes.
    stream::IoResult<std::size_t> read(std::span<std::byte> dst);
    stream::IoResult<void> read_exact(std::span<std::byte> dst);
    // Moves forward by reading `count` bytes and dropping them.
    stream::IoResult<void> skip(std::uint64_t count);
    // Moves to `offset`; a forward move of a source that cannot move is made by reading.
    Result<void> seek_to(std::uint64_t offset);
    // Moves to the section's start. An empty section reads nothing that could show the archive ends before it,
    // so when the bytes there are not known, the byte before its start is read: a stream cut short is refused as
    // a file of that length is.
    Result<void> seek_to_section(Section section);
    // Reads `length` bytes at the current position into `extend`ed storage (see read_section_growing).
    template <class Extend>
    Result<void> read_growing(std::uint64_t length, Extend&& extend);

    std::vector<std::byte> scratch_;
    stream::BufReader* stream_;
    std::uint64_t len_;
    std::uint64_t remaining_;
    std::optional<std::uint64_t> available_;
    // The furthest position before the last move (`seek_to`).
    std::uint64_t furthest_ = 0;
};

// The first allocation step of a read whose bytes are not known to be there; later steps double what is held.
inline constexpr std::size_t GROWING_READ_STEP = std::size_t{1} << 20;

template <class Extend>
Result<void> ArchiveReader::read_growing(std::uint64_t length, Extend&& extend) {
    // The read would stop early at the archive's end, or where the data ends: it fails before anything is
    // allocated for it.
    const std::uint64_t here = position();
    if (length > remaining_ || (available_ && (here > *available_ || length > *available_ - here))) {
        return std::unexpected(Error::io("failed to fill whole buffer"));
    }
    const bool present = available_.has_value();
    if (length > std::numeric_limits<std::size_t>::max()) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "section of {} bytes does not fit in memory", length);
    }
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t step =
            present ? length : std::min<std::uint64_t>(length - done, std::max<std::uint64_t>(done, GROWING_READ_STEP));
        std::span<std::byte> dst;
        try {
            dst = extend(static_cast<std::size_t>(step));
        } catch (const std::bad_alloc&) {
            // Its bytes are there (or arrive step by step): memory ran out, as when a store grows.
            throw AllocationFailure("section", length);
        } catch (const std::length_error&) { throw AllocationFailure("section", length); }
        auto filled = read_exact(dst);
        if (!filled) return std::unexpected(filled.error().into_error());
        done += step;
    }
    return {};
}

template <class Extend>
Result<void> ArchiveReader::read_section_growing(Section section, Extend&& extend) {
    QEL_TRY(seek_to_section(section));
    return read_growing(section.length, extend);
}

extern template Result<v1::FileMetadata> ArchiveReader::read_message<v1::FileMetadata>();
extern template Result<v1::ArrayHeader> ArchiveReader::read_message<v1::ArrayHeader>();
extern template Result<v1::BlockTableHeader> ArchiveReader::read_message<v1::BlockTableHeader>();

}  // namespace qel::archive::common
