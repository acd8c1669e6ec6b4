// The archive writer's start and the archive reader.
#include "qel/src/archive/common.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qel::archive::common {

namespace {

// The most one read asks for: a long section is read in pieces, and the work may be stopped between them.
constexpr std::size_t READ_PIECE = std::size_t{16} << 20;

}  // namespace

void put_u64_le(std::byte* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint64_t get_u64_le(const std::byte* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
    return value;
}

std::array<std::byte, SectionDescriptor::SIZE> SectionDescriptor::encode() const {
    std::array<std::byte, SIZE> out{};
    put_u64_le(out.data(), table.offset);
    put_u64_le(out.data() + 8, table.length);
    put_u64_le(out.data() + 16, data.offset);
    put_u64_le(out.data() + 24, data.length);
    return out;
}

SectionDescriptor SectionDescriptor::decode(std::span<const std::byte, SIZE> bytes) {
    return SectionDescriptor{{get_u64_le(bytes.data()), get_u64_le(bytes.data() + 8)},
                             {get_u64_le(bytes.data() + 16), get_u64_le(bytes.data() + 24)}};
}

// ---- ArchiveWriter ----

Result<ArchiveWriter> ArchiveWriter::create(stream::BufWriter& stream, v1::ArchiveType type) {
    auto start = stream.stream_position();
    if (!start) return std::unexpected(start.error().into_error());
    if (auto magic = stream.write_all(MAGIC); !magic) return std::unexpected(magic.error().into_error());
    ArchiveWriter writer(stream, *start);
    QEL_TRY(writer.write_message(v1::FileMetadata{static_cast<std::int32_t>(type), LIB_VERSION_SEMVER}));
    return writer;
}

// ---- ArchiveReader ----

Result<ArchiveReader> ArchiveReader::create(stream::BufReader& stream, std::optional<std::uint64_t> len,
                                            std::optional<std::uint64_t> available) {
    if (len && *len < MAGIC.size()) return fail(ErrorKind::InvalidArchive, "qel file too short: length={}", *len);
    ArchiveReader reader(stream, len.value_or(UNLIMITED), available);
    std::array<std::byte, 4> magic{};
    if (!util::cancel::poll()) return std::unexpected(util::cancel::stopped());
    auto first = reader.read(magic);
    if (!first) return std::unexpected(first.error().into_error());
    // Nothing at all where the archive starts: no archive cut short, but a stream at its end (one that cannot
    // move back keeps what a read before took ahead of the archive it read).
    if (*first == 0) {
        return fail(ErrorKind::InvalidArchive,
                    "the stream ended before an archive's header: no byte was left to read (a stream that cannot "
                    "seek is read up to {} bytes past each archive)",
                    stream::BUFFER_CAPACITY);
    }
    if (auto read = reader.read_exact(std::span(magic).subspan(*first)); !read) {
        return std::unexpected(read.error().into_error());
    }
    if (magic != MAGIC) {
        std::array<unsigned, 4> values{};
        for (std::size_t i = 0; i < 4; ++i) values[i] = std::to_integer<unsigned>(magic[i]);
        return fail(ErrorKind::InvalidArchive, "invalid qel file: invalid header magic [{}]", fmt::join(values, ", "));
    }
    return reader;
}

stream::IoResult<std::size_t> ArchiveReader::read(std::span<std::byte> dst) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), remaining_));
    if (n == 0) return 0;
    const std::size_t got = QEL_TRY(stream_->read(dst.first(n)));
    remaining_ -= std::min<std::uint64_t>(got, remaining_);
    return got;
}

stream::IoResult<void> ArchiveReader::read_exact(std::span<std::byte> dst) {
    while (!dst.empty()) {
        if (!util::cancel::poll()) return stream::io_fail(stream::IoError::stopped());
        const std::size_t got = QEL_TRY(read(dst.first(std::min(dst.size(), READ_PIECE))));
        if (got == 0) return stream::io_fail(stream::IoError::unexpected_eof("failed to fill whole buffer"));
        dst = dst.subspan(got);
    }
    return {};
}

stream::IoResult<void> ArchiveReader::skip(std::uint64_t count) {
    std::array<std::byte, stream::BUFFER_CAPACITY> discarded;
    while (count != 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, discarded.size()));
        QEL_TRY(read_exact(std::span(discarded).first(n)));
        count -= n;
    }
    return {};
}

Result<void> ArchiveReader::seek_to(std::uint64_t offset) {
    // Sections passed the bounds check: both positions lie within the archive, offsets below 2^63.
    const std::uint64_t here = position();
    if (offset > len_ || offset > std::uint64_t(std::numeric_limits<std::int64_t>::max())) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "section is out of archive bounds");
    }
    std::int64_t delta;
    const auto target = static_cast<std::int64_t>(offset);
    const auto current = static_cast<std::int64_t>(here);
    if (__builtin_sub_overflow(target, current, &delta)) [[unlikely]] {
        return std::unexpected(Error::io("seek distance overflows"));
    }
    if (auto moved = stream_->seek_relative(delta); !moved) {
        // A source that cannot move (a pipe) passes over the bytes ahead by reading them; any other failure of the
        // move is the read's.
        if (delta <= 0 || moved.error().kind != stream::IoErrorKind::Unsupported) {
            return std::unexpected(moved.error().into_error());
        }
        if (auto skipped = skip(static_cast<std::uint64_t>(delta)); !skipped) {
            return std::unexpected(skipped.error().into_error());
        }
    }
    furthest_ = std::max(furthest_, here);
    remaining_ = len_ - offset;
    return {};
}

Result<void> ArchiveReader::leave_at_end() {
    const std::uint64_t here = position();
    const std::uint64_t end = std::max(furthest_, here);
    // Both lie within the archive, below 2^63: sections passed the bounds check.
    const auto delta = static_cast<std::int64_t>(end - here);
    if (auto moved = stream_->seek_relative(delta); !moved) return std::unexpected(moved.error().into_error());
    remaining_ = len_ - end;
    // A source that cannot move (a pipe) keeps the bytes read ahead and stands where its last read left it: the
    // archive was read whole all the same. A move that failed otherwise would leave the source past the archive's
    // end unnoticed.
    if (auto given = stream_->give_back(); !given && given.error().kind != stream::IoErrorKind::Unsupported) {
        return std::unexpected(given.error().into_error());
    }
    return {};
}

Result<void> ArchiveReader::seek_to_section(Section section) {
    if (section.length != 0 || available_ || section.offset == 0) return seek_to(section.offset);
    QEL_TRY(seek_to(section.offset - 1));
    std::byte last{};
    auto got = read({&last, 1});
    if (!got) return std::unexpected(got.error().into_error());
    if (*got == 0) return fail(ErrorKind::InvalidArchive, "section is out of archive bounds");
    return {};
}

template <class M>
Result<M> ArchiveReader::read_message() {
    // The length prefix, byte by byte: a varint of at most 10 bytes.
    std::uint64_t length = 0;
    for (int i = 0;; ++i) {
        std::byte b{};
        auto got = read({&b, 1});
        if (!got) return std::unexpected(got.error().into_error());
        if (*got == 0) {
            return std::unexpected(
                Error::io(i == 0 ? "unexpected end of file while reading message" : "unexpected end of file"));
        }
        const auto v = std::to_integer<std::uint64_t>(b);
        if (i == 9 && v > 1) return std::unexpected(Error::io("failed to decode Protobuf message: invalid varint"));
        length |= (v & 0x7F) << (7 * i);
        if ((v & 0x80) == 0) break;
    }
    scratch_.clear();
    QEL_TRY(read_growing(length, [this](std::size_t n) {
        scratch_.resize(scratch_.size() + n);
        return std::span(scratch_).last(n);
    }));
    auto decoded = schema::decode<M>(scratch_);
    if (!decoded) return std::unexpected(Error::io(decoded.error().text));
    return std::move(decoded).value();
}

template Result<v1::FileMetadata> ArchiveReader::read_message<v1::FileMetadata>();
template Result<v1::ArrayHeader> ArchiveReader::read_message<v1::ArrayHeader>();
template Result<v1::BlockTableHeader> ArchiveReader::read_message<v1::BlockTableHeader>();

Result<SectionDescriptor> ArchiveReader::read_section_descriptor() {
    std::array<std::byte, SectionDescriptor::SIZE> bytes{};
    if (auto read = read_exact(bytes); !read) return std::unexpected(read.error().into_error());
    return SectionDescriptor::decode(bytes);
}

Result<void> ArchiveReader::check_section_bounds(Section section) const {
    std::uint64_t end;
    if (section.offset > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_add_overflow(section.offset, section.length, &end) || end > len_) {
        return fail(ErrorKind::InvalidArchive, "section is out of archive bounds");
    }
    return {};
}

Result<void> ArchiveReader::read_section_into(Section section, std::span<std::byte> dst) {
    QEL_ASSERT(dst.size() == section.length, "assertion failed: the buffer has the section's length");
    QEL_TRY(seek_to_section(section));
    if (auto read = read_exact(dst); !read) return std::unexpected(read.error().into_error());
    return {};
}

}  // namespace qel::archive::common
