// The compressed blocks of one array: the location table, the block table over its backends, the block
// reader, and the sinks a compaction hands its blocks to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/src/codec/decoder.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/mmap.hpp"

namespace qel::storage::block {

// The location-table entry of blocks 2k and 2k + 1. Archives store the table byte for byte as it is in
// memory, so the layout is fixed: two u64 offsets into the table's data, then two u32 lengths.
struct BlockLocation2 {
    std::uint64_t offsets[2];
    std::uint32_t lengths[2];

    friend bool operator==(const BlockLocation2&, const BlockLocation2&) = default;
};
static_assert(sizeof(BlockLocation2) == 24 && std::is_trivially_copyable_v<BlockLocation2>);
static_assert(offsetof(BlockLocation2, lengths) == 16);

inline constexpr std::size_t LOCATION_ENTRY_BYTES = sizeof(BlockLocation2);

// A byte vector that grows without copying what it holds. Small stores live on malloc; from
// MAPPED_MIN_BYTES a store has an anonymous mapping of its own, grown and trimmed with mremap, which moves
// page table entries rather than bytes, and marked for transparent huge pages as a whole (advice on part
// of a mapping would split it, and a split mapping can no longer be remapped: every growth would copy).
class ByteStore {
public:
    static constexpr std::size_t MAPPED_MIN_BYTES = std::size_t{1} << 20;

    ByteStore() = default;
    explicit ByteStore(std::span<const std::byte> bytes) { append(bytes); }
    ByteStore(const ByteStore& other) : ByteStore(std::span<const std::byte>(other)) {}
    ByteStore(ByteStore&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          mapped_(std::exchange(other.mapped_, false)) {}
    ByteStore& operator=(ByteStore other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }
    ~ByteStore();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // Whether the bytes live in a mapping of their own rather than on malloc.
    bool mapped() const { return mapped_; }
    const std::byte* data() const { return data_; }
    std::byte* data() { return data_; }
    std::byte operator[](std::size_t i) const { return data_[i]; }
    operator std::span<const std::byte>() const { return {data_, size_}; }

    // Throws std::bad_alloc when memory runs out, as a standard container does (an AllocationFailure that says
    // how many bytes the store asked for).
    void append(std::span<const std::byte> bytes);
    // Grows by `n` bytes left for the caller to fill (readers fill them straight from a stream) and gives
    // them; the same growth and failure as `append`.
    std::span<std::byte> append_uninit(std::size_t n);
    // Makes room for `n` more bytes without growing the size and gives that room: a writer that knows only a
    // bound of what it will write fills a prefix and keeps it with `commit`. The same growth and failure.
    std::span<std::byte> spare(std::size_t n);
    // Keeps the first `n` bytes of the room after the end; `n` must not exceed capacity() - size().
    void commit(std::size_t n);
    void shrink_to_fit();

private:
    void reallocate(std::size_t capacity);
    void release() noexcept;

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// The data and location table on the heap; made by compaction into memory and by archive readers that
// copy a section.
struct Owned {
    ByteStore data;
    std::vector<BlockLocation2> locations;

    std::span<const std::byte> data_bytes() const { return data; }
    std::span<const std::byte> location_bytes() const { return std::as_bytes(std::span(locations)); }
};

// A run of `count` items of T inside a shared file mapping, which it keeps mapped. The address need not be
// aligned for T (location entries are read with memcpy).
template <class T>
struct MmapView {
    std::shared_ptr<const util::mmap::MappedFile> mapping;
    const std::byte* first = nullptr;
    std::size_t count = 0;

    std::span<const std::byte> bytes() const { return {first, count * sizeof(T)}; }
};

// The data and location table in place inside one read-only mapping of an archive file; made by the
// memory-mapped archive reader. The mapping lives as long as any table (or borrowed view) over it.
struct Mmap {
    MmapView<std::byte> data;
    MmapView<BlockLocation2> locations;

    std::span<const std::byte> data_bytes() const { return data.bytes(); }
    std::span<const std::byte> location_bytes() const { return locations.bytes(); }
};

// Another table's data and location table, borrowed in place. The location bytes need no particular
// alignment (entries are read with memcpy) and hold whole entries.
struct Borrowed {
    std::span<const std::byte> data;
    std::span<const std::byte> locations;

    std::span<const std::byte> data_bytes() const { return data; }
    std::span<const std::byte> location_bytes() const { return locations; }
};

// The bytes of a table and what decoding them needs, whatever backend holds them; borrowed from a table.
// Every access is checked against what is really there: a table can come from a minimally validated archive.
struct BlockTableRef {
    std::span<const std::byte> data;
    std::span<const std::byte> locations;
    const codec::DecoderCodecConfig* codec;
    std::uint32_t block_size;
    std::uint64_t block_count;

    std::size_t location_count() const { return locations.size() / LOCATION_ENTRY_BYTES; }
    // Entry i of the location table; i must be below location_count().
    BlockLocation2 location_entry(std::size_t i) const;
    // Decodes block `index` into `dst`, which must have exactly the block's byte size. An index outside the
    // table, or a location outside the data, is InvalidArchive; a damaged or short frame is CodecError.
    Result<void> read_block(std::uint64_t index, std::span<std::byte> dst, storage::ReadContext& ctx) const;
    // Decodes the bytes first .. first + dst.size() - 1 of block `index` into `dst` (whole elements), with the
    // checks of `read_block`, in `block` (exactly the block's bytes, its contents not kept) and no other room of the
    // block's size (Decoder::decode_part).
    Result<void> read_block_part(std::uint64_t index, std::size_t first, std::span<std::byte> dst,
                                 std::span<std::byte> block, storage::ReadContext& ctx) const;
    // The same checks as `read_block`, and that block `index`'s frame declares the block's byte size, without
    // decoding it: done before a buffer of the size the table declares is taken.
    Result<void> check_block(std::uint64_t index) const;
    // The compressed bytes of block `index`, checked against the table and the data.
    Result<std::span<const std::byte>> block_frame(std::uint64_t index) const;
};

// InvalidArgument unless itemsize x block_size fits a 32-bit block byte size.
Result<std::uint32_t> block_byte_size(std::uint16_t itemsize, std::uint64_t block_size);

// All compressed blocks of one array with their locations and codec configuration. Immutable once made.
// Block b is entry b / 2, slot b mod 2 of the location table; the blocks of the grid are numbered row-major.
template <class B>
class BlockTable {
public:
    // Takes the backend and the configuration over. A block size of 0, an element count beyond u64 and a
    // block byte size beyond 32 bits are refused; the location table and the data are checked on each read.
    static Result<BlockTable> create(B backend, std::uint64_t block_count, std::uint32_t block_size,
                                     codec::DecoderCodecConfig codec) {
        if (block_size == 0) return fail(ErrorKind::InvalidArgument, "block_size must be > 0");
        std::uint64_t nitems;
        if (__builtin_mul_overflow(block_count, std::uint64_t{block_size}, &nitems)) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "{} blocks of {} elements overflow the u64 element count",
                        block_count, block_size);
        }
        QEL_TRY(block_byte_size(codec.dtype.itemsize(), block_size));
        return BlockTable(std::move(backend), std::move(codec), nitems, block_size);
    }

    const B& backend() const { return backend_; }
    std::span<const std::byte> data() const { return backend_.data_bytes(); }
    std::span<const std::byte> location_bytes() const { return backend_.location_bytes(); }
    std::size_t location_count() const { return location_bytes().size() / LOCATION_ENTRY_BYTES; }
    BlockLocation2 location_entry(std::size_t i) const { return as_ref().location_entry(i); }

    const dtype::Dtype& dtype() const { return codec_.dtype; }
    const codec::DecoderCodecConfig& codec() const { return codec_; }
    // Elements of all blocks together, padding included.
    std::uint64_t nitems() const { return nitems_; }
    // Elements per block; never 0.
    std::uint32_t block_size() const { return block_size_; }
    std::uint64_t block_count() const { return nitems_ / block_size_; }
    // Bytes of one decoded block; fits 32 bits.
    std::size_t block_bytes() const { return std::size_t{dtype().itemsize()} * block_size_; }

    BlockTableRef as_ref() const {
        return BlockTableRef{data(), location_bytes(), &codec_, block_size_, block_count()};
    }
    Result<void> read_block(std::uint64_t index, std::span<std::byte> dst, storage::ReadContext& ctx) const {
        return as_ref().read_block(index, dst, ctx);
    }
    Result<void> read_block_part(std::uint64_t index, std::size_t first, std::span<std::byte> dst,
                                 std::span<std::byte> block, storage::ReadContext& ctx) const {
        return as_ref().read_block_part(index, first, dst, block, ctx);
    }

    // A view of this table's bytes and entries in place, with its own copy of the configuration.
    BlockTable<Borrowed> borrow() const {
        return BlockTable<Borrowed>(Borrowed{data(), location_bytes()}, codec_, nitems_, block_size_);
    }

private:
    template <class>
    friend class BlockTable;

    BlockTable(B backend, codec::DecoderCodecConfig codec, std::uint64_t nitems, std::uint32_t block_size)
        : backend_(std::move(backend)), codec_(std::move(codec)), nitems_(nitems), block_size_(block_size) {}

    B backend_;
    codec::DecoderCodecConfig codec_;
    std::uint64_t nitems_;
    std::uint32_t block_size_;
};

// A sink of compressed blocks. A compaction writes every block of its grid exactly once, in production
// order (not index order); a sink accepts them in any order.
class BlockTableBuilder {
public:
    virtual ~BlockTableBuilder() = default;
    virtual Result<void> write_compressed_block(std::uint64_t index, std::span<const std::byte> bytes) = 0;
    // Room for one block of at most `bound` compressed bytes where the sink keeps it, for a writer that
    // compresses straight into the sink; empty when the sink has none, and then blocks come through
    // `write_compressed_block`. The room lasts until the next call on the sink.
    virtual std::span<std::byte> block_room(std::size_t /*bound*/) { return {}; }
    // Keeps the first `length` bytes of the room just given as block `index`, as `write_compressed_block`
    // would have kept them.
    virtual Result<void> commit_block(std::uint64_t index, std::size_t length);

protected:
    BlockTableBuilder() = default;
    BlockTableBuilder(const BlockTableBuilder&) = default;
    BlockTableBuilder(BlockTableBuilder&&) = default;
    BlockTableBuilder& operator=(const BlockTableBuilder&) = default;
    BlockTableBuilder& operator=(BlockTableBuilder&&) = default;
};

// The in-memory sink: the blocks appended to one byte vector in the order they arrive, each located by its
// index in a table allocated once at the start.
class OwnedBlockTableBuilder final : public BlockTableBuilder {
public:
    struct Parts {
        Owned backend;
        codec::DecoderCodecConfig codec;
        std::uint32_t block_size;
        std::uint64_t block_count;
    };

    // ceil(block_count / 2) zeroed entries; a table that cannot be allocated is InvalidArgument.
    static Result<OwnedBlockTableBuilder> start(std::uint64_t block_count, std::uint32_t block_size,
                                                codec::DecoderCodecConfig codec);

    // Appends the bytes and points the block's slot at them; a second write of an index appends again and
    // repoints. An index beyond the block count is a broken invariant (fatal); a block longer than a 32-bit
    // length is InvalidArgument.
    Result<void> write_compressed_block(std::uint64_t index, std::span<const std::byte> bytes) override;
    // The room is the free end of the data vector, grown as `write_compressed_block` grows it.
    std::span<std::byte> block_room(std::size_t bound) override;
    Result<void> commit_block(std::uint64_t index, std::size_t length) override;

    const Owned& backend() const { return backend_; }
    // Gives the five parts back, the data trimmed to its length, ready for BlockTable::create.
    Parts finalize() &&;

private:
    OwnedBlockTableBuilder(Owned backend, codec::DecoderCodecConfig codec, std::uint32_t block_size,
                           std::uint64_t block_count)
        : backend_(std::move(backend)), codec_(std::move(codec)), block_size_(block_size), block_count_(block_count) {}

    Owned backend_;
    codec::DecoderCodecConfig codec_;
    std::uint32_t block_size_;
    std::uint64_t block_count_;
};

}  // namespace qel::storage::block
