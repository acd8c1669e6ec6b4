// The block reader with its bounds checks, and the in-memory block sink.
#include "qel/src/storage/block.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "qel/src/storage/decode_count.hpp"

namespace qel::storage::block {

namespace {
// Reads compressed blocks out of a table's bytes and collects new ones in memory. On the read
// side, each access first resolves a block index to a checked slice of the data through the
// location table; then a decoder fills the caller's buffer, or only the frame's declared size is
// checked. On the write side, the builder appends frames to a growable byte store and records
// their offsets and lengths, first reserving room and then committing what was used. Entries hold
// offsets rather than pointers, so the store may move while it grows. The counter here is per
// thread and needs no locking.
thread_local std::uint64_t decoded_on_this_thread = 0;
}  // namespace

// Counts whole and partial decodes that succeeded on the calling thread; a failed decode or a mere
// size check leaves it unchanged.
std::uint64_t blocks_decoded_on_this_thread() { return decoded_on_this_thread; }

namespace {

// Asked of the system once and then reused. The mask in mapping_bytes relies on the page size
// being a power of two: with 4096-byte pages, a capacity of 1048577 rounds up to 1052672.
std::size_t page_bytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The length of the mapping that holds `capacity` bytes: whole pages.
std::size_t mapping_bytes(std::size_t capacity) { return (capacity + page_bytes() - 1) & ~(page_bytes() - 1); }

Result<void> check_block_length(std::size_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "Compressed block of {} bytes exceeds the 32-bit length limit", length);
    }
    return {};
}

}  // namespace

ByteStore::~ByteStore() { release(); }

// Leaves size_ alone: apart from the destructor, it is reached through reallocate(0), which
// shrink_to_fit requests only when size_ is already 0. The mapping's length is not stored but
// recomputed from capacity_, so capacity_ must always round to the length really mapped.
void ByteStore::release() noexcept {
    if (mapped_) {
        munmap(data_, mapping_bytes(capacity_));
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
}

// Moves the store to a new capacity, which must not be below size_. The members change only after
// the system call has succeeded, so a throw leaves the old contents and capacity intact. Once
// mapped, a store stays mapped even when trimmed below MAPPED_MIN_BYTES; only release ends that.
void ByteStore::reallocate(std::size_t capacity) {
    if (capacity == 0) {
        release();
        return;
    }
    // Without this bound, rounding up to whole pages could wrap around to a tiny length.
    if (capacity > std::numeric_limits<std::size_t>::max() - page_bytes()) throw AllocationFailure("store", capacity);
    if (mapped_) {
        const std::size_t before = mapping_bytes(capacity_);
        const std::size_t after = mapping_bytes(capacity);
        // A change within the same last page needs no system call, only the new capacity_.
        if (after != before) {
            void* moved = mremap(data_, before, after, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED) throw AllocationFailure("store", capacity);
            data_ = static_cast<std::byte*>(moved);
        }
        capacity_ = capacity;
        return;
    }
    if (capacity >= MAPPED_MIN_BYTES) {
        const std::size_t length = mapping_bytes(capacity);
        void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw AllocationFailure("store", capacity);
        // Filling the store then takes a page fault per 2 MiB instead of per 4 KiB where the system leaves
        // huge pages to the program; the flag moves with the mapping on every remap. A refusal changes
        // nothing but the speed.
        madvise(mapping, length, MADV_HUGEPAGE);
        // The one copy in a store's growth that is made here by hand, when it crosses from malloc
        // to a mapping. Only the size_ bytes in use are carried over, and an empty store may still
        // have a null data_.
        if (size_ != 0) std::memcpy(mapping, data_, size_);
        std::free(data_);
        data_ = static_cast<std::byte*>(mapping);
        capacity_ = capacity;
        mapped_ = true;
        return;
    }
    void* moved = std::realloc(data_, capacity);
    if (moved == nullptr) throw AllocationFailure("store", capacity);
    data_ = static_cast<std::byte*>(moved);
    capacity_ = capacity;
}

void ByteStore::append(std::span<const std::byte> bytes) {
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (bytes.empty()) return;
    std::memcpy(append_uninit(bytes.size()).data(), bytes.data(), bytes.size());
}

std::span<std::byte> ByteStore::append_uninit(std::size_t n) {
    // Room is made before size_ moves, so a failed growth leaves the size as it was.
    const std::span<std::byte> tail = spare(n);
    size_ += n;
    return tail;
}

std::span<std::byte> ByteStore::spare(std::size_t n) {
    if (n == 0) return {};
    // The subtraction cannot wrap because size_ never exceeds capacity_.
    if (n > capacity_ - size_) {
        std::size_t needed;
        if (__builtin_add_overflow(size_, n, &needed)) throw std::bad_alloc();
        // Doubling keeps repeated appends cheap. With 4000 of 4096 bytes used, asking for 200
        // needs 4200 and gets 8192; asking for 10000 gets exactly 14000. A first request of 10
        // bytes gets the 4096 minimum.
        const std::size_t doubled = capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity_ * 2;
        reallocate(std::max({needed, doubled, std::size_t{4096}}));
    }
    return {data_ + size_, n};
}

void ByteStore::commit(std::size_t n) {
    QEL_ASSERT(n <= capacity_ - size_, "assertion failed: a commit within the room made");
    size_ += n;
}

void ByteStore::shrink_to_fit() {
    if (capacity_ != size_) reallocate(size_);
}

BlockLocation2 BlockTableRef::location_entry(std::size_t i) const {
    QEL_ASSERT(i < location_count(), "assertion failed: location entry < location_count()");
    // Archive tables sit at 4-byte-aligned positions: never read them through an entry pointer.
    BlockLocation2 entry;
    std::memcpy(&entry, locations.data() + i * LOCATION_ENTRY_BYTES, LOCATION_ENTRY_BYTES);
    return entry;
}

Result<void> BlockTableRef::read_block(std::uint64_t index, std::span<std::byte> dst, storage::ReadContext& ctx) const {
    const std::uint64_t expected = std::uint64_t{codec->dtype.itemsize()} * block_size;
    if (dst.size() != expected) [[unlikely]] {
        return fail(ErrorKind::InvalidBufferSize, "Buffer size does not match block size: got {}, expected {}",
                    dst.size(), expected);
    }
    const std::span<const std::byte> frame = QEL_TRY(block_frame(index));
    codec::Decoder decoder(ctx.dctx(), ctx.pool(), codec->dtype, codec->filters);
    QEL_TRY(decoder.decode(frame, dst));
    ++decoded_on_this_thread;
    return {};
}

Result<void> BlockTableRef::read_block_part(std::uint64_t index, std::size_t first, std::span<std::byte> dst,
                                            std::span<std::byte> block, storage::ReadContext& ctx) const {
    const std::size_t expected = std::size_t{codec->dtype.itemsize()} * block_size;
    if (block.size() != expected) [[unlikely]] {
        return fail(ErrorKind::InvalidBufferSize, "Buffer size does not match block size: got {}, expected {}",
                    block.size(), expected);
    }
    // Comparing with the remainder avoids overflow in first + dst.size(). In a block of 4096
    // bytes, a part of 200 at 4000 is refused, since only 96 remain.
    if (first > expected || dst.size() > expected - first) [[unlikely]] {
        return fail(ErrorKind::InvalidBufferSize, "Part of {} bytes at {} lies outside a block of {} bytes", dst.size(),
                    first, expected);
    }
    const std::span<const std::byte> frame = QEL_TRY(block_frame(index));
    codec::Decoder decoder(ctx.dctx(), ctx.pool(), codec->dtype, codec->filters);
    QEL_TRY(decoder.decode_part(frame, block, first, dst));
    ++decoded_on_this_thread;
    return {};
}

Result<void> BlockTableRef::check_block(std::uint64_t index) const {
    const std::span<const std::byte> frame = QEL_TRY(block_frame(index));
    return codec::check_frame_size(frame, std::size_t{codec->dtype.itemsize()} * block_size);
}

Result<std::span<const std::byte>> BlockTableRef::block_frame(std::uint64_t index) const {
    if (index >= block_count) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "block index {} is out of range for a table of {} blocks", index,
                    block_count);
    }
    // Two blocks share an entry: block 5 is entry 2, slot 1. The entry is checked separately
    // because block_count is not derived from the length of the location table, which may be
    // shorter.
    const std::uint64_t entry_index = index / 2;
    if (entry_index >= location_count()) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "block index {} has no entry in a location table of {} entries", index,
                    location_count());
    }
    const BlockLocation2 entry = location_entry(entry_index);
    const std::uint64_t offset = entry.offsets[index % 2];
    const std::uint64_t length = entry.lengths[index % 2];
    // Written as a subtraction so that a huge offset plus length cannot wrap past the check. With
    // 1000 data bytes, offset 900 and length 200 fail because only 100 bytes follow.
    if (offset > data.size() || length > data.size() - offset) [[unlikely]] {
        return fail(ErrorKind::InvalidArchive, "block {} at offset {} with length {} lies outside the {} data bytes",
                    index, offset, length, data.size());
    }
    return data.subspan(offset, length);
}

Result<std::uint32_t> block_byte_size(std::uint16_t itemsize, std::uint64_t block_size) {
    std::uint64_t bytes;
    // Catches both a product that wraps 64 bits and one that merely exceeds 32. Eight-byte items
    // allow 536870911 elements; one more gives 4294967296 bytes and is refused.
    if (__builtin_mul_overflow(std::uint64_t{itemsize}, block_size, &bytes) ||
        bytes > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument,
                    "block of {} elements with itemsize {} exceeds the 32-bit block byte size limit", block_size,
                    itemsize);
    }
    return static_cast<std::uint32_t>(bytes);
}

Result<OwnedBlockTableBuilder> OwnedBlockTableBuilder::start(std::uint64_t block_count, std::uint32_t block_size,
                                                             codec::DecoderCodecConfig codec) {
    // Rounds up without adding 1 to block_count, which would wrap at the largest value; 5 blocks
    // take 3 entries.
    const std::uint64_t entries = block_count / 2 + block_count % 2;
    Owned backend;
    // The count comes from the array's shape: a table beyond memory is refused, not a fatal stop.
    bool allocated = entries <= std::numeric_limits<std::ptrdiff_t>::max() / LOCATION_ENTRY_BYTES;
    if (allocated) {
        try {
            backend.locations.resize(entries);
        } catch (const std::bad_alloc&) { allocated = false; } catch (const std::length_error&) {
            allocated = false;
        }
    }
    if (!allocated) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "location table of {} entries for {} blocks cannot be allocated",
                    entries, block_count);
    }
    return OwnedBlockTableBuilder(std::move(backend), std::move(codec), block_size, block_count);
}

// Goes with the default block_room, which gives no room. A sink that overrides block_room must
// override this too.
Result<void> BlockTableBuilder::commit_block(std::uint64_t, std::size_t) {
    panic("assertion failed: a block committed to a sink that gives no room");
}

Result<void> OwnedBlockTableBuilder::write_compressed_block(std::uint64_t index, std::span<const std::byte> bytes) {
    QEL_TRY(check_block_length(bytes.size()));
    // A zero-length block needs no room, and the span for it would have a null pointer; it still
    // gets its entry, with length 0.
    if (bytes.empty()) return commit_block(index, 0);
    const std::span<std::byte> room = block_room(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    return commit_block(index, bytes.size());
}

std::span<std::byte> OwnedBlockTableBuilder::block_room(std::size_t bound) { return backend_.data.spare(bound); }

Result<void> OwnedBlockTableBuilder::commit_block(std::uint64_t index, std::size_t length) {
    QEL_ASSERT(index / 2 < backend_.locations.size(), "assertion failed: block index within the location table");
    QEL_TRY(check_block_length(length));
    // Taken before the commit, which advances the size: the room just filled starts at the old
    // end.
    const std::uint64_t offset = backend_.data.size();
    backend_.data.commit(length);
    BlockLocation2& entry = backend_.locations[index / 2];
    entry.offsets[index % 2] = offset;
    entry.lengths[index % 2] = static_cast<std::uint32_t>(length);
    return {};
}

// Moves the data, table and configuration out, so the builder must not be used afterwards.
OwnedBlockTableBuilder::Parts OwnedBlockTableBuilder::finalize() && {
    // The table holds the data for the array's whole life: the slack of the doublings goes now.
    backend_.data.shrink_to_fit();
    return Parts{std::move(backend_), std::move(codec_), block_size_, block_count_};
}

}  // namespace qel::storage::block
