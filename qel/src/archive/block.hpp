// The block section of an archive (block-table header, section descriptor, location table, compressed
// blocks): the streaming writer, the copy of a compact table, and the reading and validation into a block
// table whose sections live on the heap or inside a file mapping.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "qel/src/archive/common.hpp"
#include "qel/src/codec/decoder.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/block.hpp"
#include "qel/src/util/mmap.hpp"

namespace qel::archive::block {

using storage::block::BlockLocation2;

// The sink of a streamed archive: writes the block-table header, reserves the section descriptor and the
// location table, appends every compressed block as it arrives and fills in the table and the descriptor at
// the end. Borrows the archive writer.
class BlockArchiveWriter final : public storage::block::BlockTableBuilder {
public:
    // Writes the header (dtype, nitems = nblocks x block_size, block_size, zstd, the filters, sections_v1),
    // 32 zero bytes for the descriptor and the padding that puts the table on a multiple of 4 of the stream,
    // then moves past the table to where the first block goes. A location table that cannot be allocated, or
    // positions past 2^63, are InvalidArgument.
    static Result<BlockArchiveWriter> start(common::ArchiveWriter& writer, std::uint64_t nblocks,
                                            std::uint32_t block_size, const codec::DecoderCodecConfig& codec);

    // Appends the bytes and points the block's entry at them. An index beyond the block count is a broken
    // invariant of the caller (fatal); a block longer than a 32-bit length is InvalidArgument.
    Result<void> write_compressed_block(std::uint64_t index, std::span<const std::byte> bytes) override;

    // Writes the location table and the section descriptor and leaves the stream at the archive's end.
    Result<void> finalize() &&;

private:
    BlockArchiveWriter(common::ArchiveWriter& writer, std::vector<BlockLocation2> locations, std::uint64_t descriptor,
                       std::uint64_t table, std::uint64_t data)
        : writer_(&writer),
          locations_(std::move(locations)),
          descriptor_pos_(descriptor),
          table_pos_(table),
          data_pos_(data) {}

    common::ArchiveWriter* writer_;
    std::vector<BlockLocation2> locations_;
    std::uint64_t descriptor_pos_;
    std::uint64_t table_pos_;
    std::uint64_t data_pos_;
    std::uint64_t data_length_ = 0;
};

// Writes regions 4 to 8 of an archive from a compact table's stored blocks, without decoding them: the
// blocks in ascending index order, back to back. Every location is checked against the table's data first
// (a minimally validated archive may hold bad ones): InvalidArchive, with nothing written.
Result<void> write_content(const storage::block::BlockTable<storage::block::Borrowed>& table,
                           common::ArchiveWriter& writer);

// How a block-table backend takes a section of the archive: T is std::byte for the data section or
// BlockLocation2 for the location table, whose length must be a multiple of 24. Sections are checked against the
// archive's bounds first.
template <class Backend>
struct BlockTableStorageRead;

// Copied into heap lists, each allocated as its bytes arrive. No alignment is required of the table.
template <>
struct BlockTableStorageRead<storage::block::Owned> {
    template <class T>
    using Items = std::conditional_t<std::is_same_v<T, std::byte>, storage::block::ByteStore, std::vector<T>>;

    template <class T>
    static Result<Items<T>> read_section(common::ArchiveReader& reader, common::Section section);
};

// Taken in place from the mapping of the archive (whose first byte is the archive's); each view holds a reference
// to the mapping. The table must lie at a multiple of 4 of the file.
template <>
struct BlockTableStorageRead<storage::block::Mmap> {
    template <class T>
    static Result<storage::block::MmapView<T>> read_section(
        const std::shared_ptr<const util::mmap::MappedFile>& mapping, common::ArchiveReader& reader,
        common::Section section);
};

// Reads the block-table header at the reader's position, then the section descriptor after it, the data
// section and the location table (a table that lies wholly before the data is read first, after the data's
// bounds are checked, so that a stream that cannot move back reads the archive), and checks them: the codec, the
// filters, the body description, the sections' bounds and sizes, block_size, nitems against block_size, the table's
// length against the block count, under `Strict` every block location against the data section, and the dtype. Failures
// are InvalidArchive (input/output failures Io, dtype failures as the conversion gives them).
Result<storage::block::BlockTable<storage::block::Owned>> read_content(common::ArchiveReader& reader,
                                                                       common::Validation validation);
// The same with the sections taken from the mapping of the archive (which the table then shares).
Result<storage::block::BlockTable<storage::block::Mmap>> read_content(
    common::ArchiveReader& reader, std::shared_ptr<const util::mmap::MappedFile> mapping,
    common::Validation validation);

}  // namespace qel::archive::block
