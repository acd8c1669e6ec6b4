// Writing and reading the block section of an archive.
#include "qel/src/archive/block.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "qel/src/archive/schema/conversions.hpp"

namespace qel::archive::block {

namespace {

using common::Section;
using storage::block::LOCATION_ENTRY_BYTES;

// Seeks take a signed 64-bit offset, so a u64 position above this would turn negative in the cast
// in seek_to, which refuses it first.
constexpr std::uint64_t POSITION_MAX = std::numeric_limits<std::int64_t>::max();

// One entry locates two blocks, so an odd count leaves half of the last entry unused: 5 blocks
// take 2 + 1 = 3 entries. Adding the remainder after halving cannot wrap, as nblocks + 1 would for
// the largest u64.
std::uint64_t entry_count(std::uint64_t nblocks) { return nblocks / 2 + nblocks % 2; }

using stream::io;

Result<void> seek_to(stream::BufWriter& stream, std::uint64_t position) {
    if (position > POSITION_MAX) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "archive position {} is out of the stream's range", position);
    }
    QEL_TRY(io(stream.seek({stream::Whence::Start, static_cast<std::int64_t>(position)})));
    return {};
}

// Whatever is not ByteShuffle is written as BitShuffle. A further codec filter would need its own
// case here and in the switch of read_content_with.
v1::Filter filter_message(codec::filter::Filter filter) {
    return v1::Filter{filter == codec::filter::Filter::ByteShuffle ? v1::Filter::Kind::ByteShuffle
                                                                   : v1::Filter::Kind::BitShuffle};
}

// The location of block b in a table of `locations` bytes, when it lies inside `data_length` bytes.
bool location_in_bounds(std::span<const std::byte> locations, std::uint64_t b, std::uint64_t data_length,
                        std::uint64_t& offset, std::uint64_t& length) {
    BlockLocation2 entry;
    // Block b is slot b % 2 of entry b / 2: block 5 is the second slot of entry 2, whose 24 bytes
    // start at byte 48. Copying the entry out makes no demand on the alignment of the table's
    // bytes. The table's size is not checked here, so callers compare its entry count with the
    // block count first.
    std::memcpy(&entry, locations.data() + (b / 2) * LOCATION_ENTRY_BYTES, LOCATION_ENTRY_BYTES);
    offset = entry.offsets[b % 2];
    length = entry.lengths[b % 2];
    // The first comparison keeps the subtraction from wrapping, while offset + length could wrap
    // and pass. With 100 data bytes, offset 90 takes a length up to 10, and an empty block at
    // offset 100 is still inside.
    return offset <= data_length && length <= data_length - offset;
}

Error invalid_location() {
    return Error(ErrorKind::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds");
}

// Blocks whose locations are checked between two polls of the calling thread's check.
constexpr std::uint64_t LOCATIONS_PER_POLL = std::uint64_t{1} << 16;

// Whether the locations of all `nblocks` blocks lie inside `data_length` bytes.
Result<void> check_locations(std::span<const std::byte> locations, std::uint64_t nblocks, std::uint64_t data_length) {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        // The first poll comes at block 0, then one every 65,536 blocks, so a cancelled call stops
        // early even when the table is small. With no blocks there is neither a poll nor an error.
        if (b % LOCATIONS_PER_POLL == 0) QEL_TRY(util::cancel::poll());
        if (!location_in_bounds(locations, b, data_length, offset, length)) return std::unexpected(invalid_location());
    }
    return {};
}

}  // namespace

// ---- writing ----

Result<BlockArchiveWriter> BlockArchiveWriter::start(common::ArchiveWriter& writer, std::uint64_t nblocks,
                                                     std::uint32_t block_size, const codec::DecoderCodecConfig& codec) {
    // The header holds no block count: the reader gets it back as nitems / block_size, so the
    // product must be exact. 3 blocks of 4 elements are stored as 12 items, padding included.
    std::uint64_t nitems;
    if (__builtin_mul_overflow(nblocks, std::uint64_t{block_size}, &nitems)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "{} blocks of {} elements overflow the u64 element count", nblocks,
                    block_size);
    }
    const std::uint64_t entries = entry_count(nblocks);
    // The table is held until the end; a count from a huge lazy array must fail here, before anything is written.
    std::vector<BlockLocation2> locations;
    // This bound also keeps entries * LOCATION_ENTRY_BYTES, computed again below for the data
    // position, from wrapping.
    bool allocated = entries <= std::numeric_limits<std::ptrdiff_t>::max() / LOCATION_ENTRY_BYTES;
    if (allocated) {
        try {
            // A count past the vector's maximum throws length_error and a lack of memory throws
            // bad_alloc. Both become the same error result, so neither exception leaves this
            // function.
            locations.resize(entries);
        } catch (const std::bad_alloc&) { allocated = false; } catch (const std::length_error&) {
            allocated = false;
        }
    }
    if (!allocated) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "location table of {} entries for {} blocks cannot be allocated",
                    entries, nblocks);
    }

    v1::BlockTableHeader header;
    header.dtype = schema::conversions::to_proto(codec.dtype);
    header.nitems = nitems;
    header.block_size = block_size;
    header.codec = v1::Codec{v1::Codec::Kind::Zstd};
    for (codec::filter::Filter f : codec.filters) header.filters.push_back(filter_message(f));
    header.sections_v1 = true;
    QEL_TRY(writer.write_message(header));

    stream::BufWriter& stream = writer.stream();
    const std::uint64_t descriptor = QEL_TRY(io(stream.stream_position()));
    // The section is laid out as header, descriptor, 0 to 3 padding bytes, location table, block
    // data. The data's length is known only after the last block, so zeros hold the descriptor's
    // place until finalize() comes back to it.
    const std::array<std::byte, common::SectionDescriptor::SIZE> zeros{};
    QEL_TRY(io(stream.write_all(zeros)));
    const std::uint64_t p = QEL_TRY(io(stream.stream_position()));
    // Moves the table to a multiple of 4 of the stream position, which the mapped reader demands:
    // p = 10 gives 2 bytes, p = 12 gives none thanks to the outer modulo. The position counted is
    // the stream's, not the one within the archive.
    const std::uint64_t padding = (4 - p % 4) % 4;
    QEL_TRY(io(stream.write_all(std::span(zeros).first(padding))));
    const std::uint64_t table = p + padding;
    std::uint64_t data;
    if (__builtin_add_overflow(table, entries * LOCATION_ENTRY_BYTES, &data)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "archive position past {} is out of the stream's range", table);
    }
    // The table's bytes are written at the end; the blocks go after them.
    QEL_TRY(seek_to(stream, data));
    return BlockArchiveWriter(writer, std::move(locations), descriptor, table, data);
}

// Appends the block at the stream's current position and records where it went, so between start()
// and finalize() nothing else may write to the stream or move it. Blocks may come in any index
// order, since the offset is the running data length and not derived from the index. Writing an
// index twice replaces its location and leaves the earlier bytes in the data, unreferenced.
Result<void> BlockArchiveWriter::write_compressed_block(std::uint64_t index, std::span<const std::byte> bytes) {
    QEL_ASSERT(index / 2 < locations_.size(), "assertion failed: block index within the location table");
    // Lengths are stored in 32 bits. Checking before the write means a refused block leaves no
    // bytes behind.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "Compressed block of {} bytes exceeds the 32-bit length limit",
                    bytes.size());
    }
    QEL_TRY(io(writer_->stream().write_all(bytes)));
    BlockLocation2& entry = locations_[index / 2];
    // Recorded after the write has succeeded, so a failed write changes neither the table nor the
    // running length. After a first block of 100 bytes, the next one gets offset 100.
    entry.offsets[index % 2] = data_length_;
    entry.lengths[index % 2] = static_cast<std::uint32_t>(bytes.size());
    data_length_ += bytes.size();
    return {};
}

// Goes back to fill in the table, then the descriptor, and ends by seeking past the data. Call it
// once, after the last block: until then the table's place is unwritten and the descriptor is
// still zeros.
Result<void> BlockArchiveWriter::finalize() && {
    stream::BufWriter& stream = writer_->stream();
    const std::uint64_t start = writer_->start();
    QEL_TRY(seek_to(stream, table_pos_));
    // The entries' memory is their stored form: little-endian, 24 bytes each.
    QEL_TRY(io(stream.write_all(std::as_bytes(std::span(locations_)))));

    // Offsets are stored relative to the archive's start, so an archive can sit anywhere in a
    // file: with the start at 1000, a table at 1064 is stored as 64. Seeks in this class use
    // absolute positions instead.
    const common::SectionDescriptor descriptor{
        {table_pos_ - start, locations_.size() * LOCATION_ENTRY_BYTES},
        {data_pos_ - start, data_length_},
    };
    QEL_TRY(seek_to(stream, descriptor_pos_));
    QEL_TRY(io(stream.write_all(descriptor.encode())));
    std::uint64_t end;
    if (__builtin_add_overflow(data_pos_, data_length_, &end)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "archive position past {} is out of the stream's range", data_pos_);
    }
    // Without this last seek the stream would stand just after the descriptor, and whatever is
    // written next would overwrite the table and the blocks.
    return seek_to(stream, end);
}

// Copies the compressed blocks as they are, in index order, and builds a new location table for
// them. The source's offsets are not kept: gaps between its blocks disappear, and bytes shared by
// two blocks are written twice.
Result<void> write_content(const storage::block::BlockTable<storage::block::Borrowed>& table,
                           common::ArchiveWriter& writer) {
    const std::uint64_t nblocks = table.block_count();
    const std::span<const std::byte> data = table.data();
    const std::span<const std::byte> locations = table.location_bytes();
    // The entry count must be checked before the locations, as the loop over them reads entries by
    // block number. Both checks come before start(), so a bad source table writes nothing of this
    // section.
    if (table.location_count() < entry_count(nblocks)) return std::unexpected(invalid_location());
    QEL_TRY(check_locations(locations, nblocks, data.size()));
    BlockArchiveWriter sink = QEL_TRY(BlockArchiveWriter::start(writer, nblocks, table.block_size(), table.codec()));
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
        QEL_TRY(util::cancel::poll());
        // Called for the offset and length it fills in. Its result can be dropped because
        // check_locations has already accepted the same blocks against the same data size.
        location_in_bounds(locations, b, data.size(), offset, length);
        QEL_TRY(sink.write_compressed_block(b, data.subspan(offset, length)));
    }
    return std::move(sink).finalize();
}

// ---- reading ----

template <>
Result<storage::block::ByteStore> BlockTableStorageRead<storage::block::Owned>::read_section<std::byte>(
    common::ArchiveReader& reader, Section section) {
    QEL_TRY(reader.check_section_bounds(section));
    storage::block::ByteStore bytes;
    // The reader asks for room step by step, and each call appends n uninitialised bytes for it to
    // fill. The spare capacity this growth may leave is given back afterwards.
    QEL_TRY(reader.read_section_growing(section, [&](std::size_t n) { return bytes.append_uninit(n); }));
    bytes.shrink_to_fit();
    return bytes;
}

template <>
Result<std::vector<BlockLocation2>> BlockTableStorageRead<storage::block::Owned>::read_section<BlockLocation2>(
    common::ArchiveReader& reader, Section section) {
    QEL_TRY(reader.check_section_bounds(section));
    if (section.length % LOCATION_ENTRY_BYTES != 0) {
        return fail(ErrorKind::InvalidArchive, "section size is not a multiple of item size");
    }
    std::vector<BlockLocation2> entries;
    // Counts the bytes handed out so far, which can be fewer than the entries take up, since a
    // step may end inside an entry.
    std::size_t bytes_held = 0;
    QEL_TRY(reader.read_section_growing(section, [&](std::size_t n) {
        // Whole entries are allocated; the last step of the read completes the last one.
        const std::size_t held = bytes_held + n;
        // Rounds up to whole entries: at 30 bytes held there are 2 entries of 24 bytes, and the
        // next step continues at byte 30, inside the second. The tail is taken after the resize
        // because growing may move the vector, which also makes a tail from an earlier step
        // invalid.
        entries.resize(held / LOCATION_ENTRY_BYTES + (held % LOCATION_ENTRY_BYTES != 0 ? 1 : 0));
        const std::span<std::byte> tail = std::as_writable_bytes(std::span(entries)).subspan(bytes_held, n);
        bytes_held = held;
        return tail;
    }));
    return entries;
}

namespace {

// The section's first byte inside the mapping; it must lie wholly inside the mapped archive.
Result<const std::byte*> mapped_section(const util::mmap::MappedFile& mapping, Section section) {
    std::uint64_t end;
    // Section offsets count from the archive's start, so the mapping's bytes must begin there too.
    // The overflow check comes first because a wrapped end could look small enough to pass.
    if (__builtin_add_overflow(section.offset, section.length, &end) || end > mapping.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "section is out of the mapped file's bounds");
    }
    return mapping.bytes().data() + section.offset;
}

}  // namespace

template <>
Result<storage::block::MmapView<std::byte>> BlockTableStorageRead<storage::block::Mmap>::read_section<std::byte>(
    const std::shared_ptr<const util::mmap::MappedFile>& mapping, common::ArchiveReader& reader, Section section) {
    QEL_TRY(reader.check_section_bounds(section));
    const std::byte* first = QEL_TRY(mapped_section(*mapping, section));
    // Nothing is copied: the view points into the mapping and shares its ownership, so the mapping
    // outlives the function that made it.
    return storage::block::MmapView<std::byte>{mapping, first, static_cast<std::size_t>(section.length)};
}

template <>
Result<storage::block::MmapView<BlockLocation2>>
BlockTableStorageRead<storage::block::Mmap>::read_section<BlockLocation2>(
    const std::shared_ptr<const util::mmap::MappedFile>& mapping, common::ArchiveReader& reader, Section section) {
    QEL_TRY(reader.check_section_bounds(section));
    if (section.length % LOCATION_ENTRY_BYTES != 0) {
        return fail(ErrorKind::InvalidArchive, "section size is not a multiple of item size");
    }
    const std::byte* first = QEL_TRY(mapped_section(*mapping, section));
    // The mapping starts at a page of the file: an address's remainder modulo 4 is its file position's.
    if (reinterpret_cast<std::uintptr_t>(first) % 4 != 0) {
        return fail(ErrorKind::InvalidArchive, "location table offset is not properly aligned");
    }
    // The size here counts entries, while the data view's counts bytes.
    return storage::block::MmapView<BlockLocation2>{mapping, first,
                                                    static_cast<std::size_t>(section.length / LOCATION_ENTRY_BYTES)};
}

namespace {

// These two overloads give check_locations the same plain bytes from either backend's table.
std::span<const std::byte> location_bytes(const std::vector<BlockLocation2>& entries) {
    return std::as_bytes(std::span(entries));
}
std::span<const std::byte> location_bytes(const storage::block::MmapView<BlockLocation2>& entries) {
    return entries.bytes();
}

// The two backends seen alike by the reading below.
struct OwnedSections {
    common::ArchiveReader& reader;

    auto read_data(Section s) const {
        return BlockTableStorageRead<storage::block::Owned>::read_section<std::byte>(reader, s);
    }
    auto read_locations(Section s) const {
        return BlockTableStorageRead<storage::block::Owned>::read_section<BlockLocation2>(reader, s);
    }
    static storage::block::Owned backend(storage::block::ByteStore data, std::vector<BlockLocation2> locations) {
        return storage::block::Owned{std::move(data), std::move(locations)};
    }

    // Both sections. Where the table lies wholly before the data (as the writer puts it), they are read in that
    // order, the table held meanwhile, so that the stream never moves back: a pipe cannot. The data section's
    // bounds are checked first all the same, as when it is read first.
    Result<std::pair<storage::block::ByteStore, std::vector<BlockLocation2>>> read_both(
        const common::SectionDescriptor& d) const {
        // True when the table starts after the data or runs into it. A table at 64 of 48 bytes
        // ends at 112: with data at 112 the difference is 48 and the table is read first, with
        // data at 100 it is 36 and the data goes first. The first comparison keeps the subtraction
        // from wrapping.
        if (d.table.offset > d.data.offset || d.data.offset - d.table.offset < d.table.length) {
            auto data = QEL_TRY(read_data(d.data));
            auto locations = QEL_TRY(read_locations(d.table));
            return std::pair{std::move(data), std::move(locations)};
        }
        QEL_TRY(reader.check_section_bounds(d.data));
        auto locations = QEL_TRY(read_locations(d.table));
        auto data = QEL_TRY(read_data(d.data));
        return std::pair{std::move(data), std::move(locations)};
    }
};

struct MmapSections {
    common::ArchiveReader& reader;
    // Refers to the caller's pointer, so this object must not outlive the call that made it. The
    // views it returns hold the mapping themselves.
    const std::shared_ptr<const util::mmap::MappedFile>& mapping;

    auto read_data(Section s) const {
        return BlockTableStorageRead<storage::block::Mmap>::read_section<std::byte>(mapping, reader, s);
    }
    auto read_locations(Section s) const {
        return BlockTableStorageRead<storage::block::Mmap>::read_section<BlockLocation2>(mapping, reader, s);
    }
    static storage::block::Mmap backend(storage::block::MmapView<std::byte> data,
                                        storage::block::MmapView<BlockLocation2> locations) {
        return storage::block::Mmap{std::move(data), std::move(locations)};
    }

    // Both sections, taken from the mapping: the stream does not move.
    Result<std::pair<storage::block::MmapView<std::byte>, storage::block::MmapView<BlockLocation2>>> read_both(
        const common::SectionDescriptor& d) const {
        auto data = QEL_TRY(read_data(d.data));
        auto locations = QEL_TRY(read_locations(d.table));
        return std::pair{std::move(data), std::move(locations)};
    }
};

// Reads header, descriptor and sections in stored order, then checks the counts against each other
// before building the table. Sections decides where the section bytes come from, while the header
// and descriptor come through the reader for both backends.
template <class Backend, class Sections>
Result<storage::block::BlockTable<Backend>> read_content_with(common::ArchiveReader& reader, const Sections& sections,
                                                              common::Validation validation) {
    v1::BlockTableHeader header = QEL_TRY(reader.read_message<v1::BlockTableHeader>());

    if (!header.codec || header.codec->kind != v1::Codec::Kind::Zstd) {
        return fail(ErrorKind::InvalidArchive, "unknown or missing codec in header");
    }
    // Checked before the loop, so the pushes below never exceed FILTERS_MAX. The filters keep the
    // header's order, which is the order start() wrote them in.
    if (header.filters.size() > codec::FILTERS_MAX) {
        return fail(ErrorKind::InvalidArchive, "too many filters in header");
    }
    codec::FilterList filters;
    for (const v1::Filter& f : header.filters) {
        switch (f.kind) {
            case v1::Filter::Kind::ByteShuffle:
                filters.push(codec::filter::Filter::ByteShuffle);
                break;
            case v1::Filter::Kind::BitShuffle:
                filters.push(codec::filter::Filter::BitShuffle);
                break;
            case v1::Filter::Kind::None:
                return fail(ErrorKind::InvalidArchive, "unknown filter in header");
        }
    }
    // This flag, set by start(), says that a section descriptor follows the header, so it must be
    // checked before one is read.
    if (!header.sections_v1) return fail(ErrorKind::InvalidArchive, "missing or unknown body description in header");

    const common::SectionDescriptor descriptor = QEL_TRY(reader.read_section_descriptor());
    auto [data, locations] = QEL_TRY(sections.read_both(descriptor));
    // The division is exact: reading the locations has already refused a length that is not a
    // multiple of the entry size.
    const std::size_t entries = descriptor.table.length / LOCATION_ENTRY_BYTES;
    const std::uint64_t data_length = descriptor.data.length;

    // Must come before the remainder and the division below, which a zero block size would make
    // undefined.
    if (header.block_size == 0) return fail(ErrorKind::InvalidArchive, "block_size must be > 0");
    // Block element counts are 32-bit; archives written by this library never hold more.
    if (header.block_size > std::numeric_limits<std::uint32_t>::max()) {
        return fail(ErrorKind::InvalidArchive, "block_size {} exceeds the 32-bit block element count",
                    header.block_size);
    }
    if (header.nitems % header.block_size != 0) {
        return fail(ErrorKind::InvalidArchive, "nitems {} is not a multiple of block_size {}", header.nitems,
                    header.block_size);
    }
    const std::uint64_t nblocks = header.nitems / header.block_size;
    // 12 items in blocks of 4 are 3 blocks, so exactly 2 entries are expected. The location check
    // below relies on this, as it reads entries by block number without looking at the table's
    // size.
    if (entries != entry_count(nblocks)) {
        return fail(ErrorKind::InvalidArchive, "block locations length {} does not match expected {} for {} blocks",
                    entries, entry_count(nblocks), nblocks);
    }
    // Strict costs a pass over the whole table, which for a mapped archive also loads its pages.
    // write_content checks the locations again itself, whatever mode the table was read with.
    if (validation == common::Validation::Strict)
        QEL_TRY(check_locations(location_bytes(locations), nblocks, data_length));
    if (!header.dtype) return fail(ErrorKind::InvalidArchive, "missing dtype in header");
    Dtype dtype = QEL_TRY(schema::conversions::from_proto(*header.dtype));

    // Narrowing the block size loses nothing, as larger values were refused above. The sections
    // are moved, so data and locations must not be used after this.
    auto table = storage::block::BlockTable<Backend>::create(sections.backend(std::move(data), std::move(locations)),
                                                             nblocks, static_cast<std::uint32_t>(header.block_size),
                                                             codec::DecoderCodecConfig{filters, std::move(dtype)});
    // The one refusal left is a block byte size past 32 bits: the archive's values, not the caller's.
    if (!table) return make_error(ErrorKind::InvalidArchive, table.error().message());
    return std::move(table).value();
}

}  // namespace

Result<storage::block::BlockTable<storage::block::Owned>> read_content(common::ArchiveReader& reader,
                                                                       common::Validation validation) {
    return read_content_with<storage::block::Owned>(reader, OwnedSections{reader}, validation);
}

Result<storage::block::BlockTable<storage::block::Mmap>> read_content(
    common::ArchiveReader& reader, std::shared_ptr<const util::mmap::MappedFile> mapping,
    common::Validation validation) {
    // The reader's stream and the mapping must cover the same archive: the descriptor is read from
    // the stream, and its offsets are then applied to the mapping. The local mapping pointer lives
    // until this call returns, which is as long as MmapSections needs it.
    return read_content_with<storage::block::Mmap>(reader, MmapSections{reader, mapping}, validation);
}

}  // namespace qel::archive::block
