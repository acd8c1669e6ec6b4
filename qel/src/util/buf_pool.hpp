// A pool of reusable aligned byte buffers for one reader, and the buffer it lends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qel/src/dtype.hpp"
#include "qel/src/util/aligned_vec.hpp"

namespace qel::util::buf_pool {

using aligned_vec::raw::RawAlignedBytes;

class BufferPool;

// Requests up to this alignment share one free list whose buffers are aligned to it.
inline constexpr std::size_t SHARED_CLASS_ALIGN = 64;

// One lent buffer. It owns its memory while lent and gives it back to its pool when dropped.
// It carries no length: the borrower knows how many bytes it uses.
class PoolBuf {
public:
    PoolBuf(PoolBuf&& other) noexcept
        : data_(other.data_), capacity_(other.capacity_), align_(other.align_), pool_(other.pool_) {
        other.pool_ = nullptr;
    }
    PoolBuf& operator=(PoolBuf&& other) noexcept {
        if (this != &other) {
            give_back();
            data_ = other.data_;
            capacity_ = other.capacity_;
            align_ = other.align_;
            pool_ = other.pool_;
            other.pool_ = nullptr;
        }
        return *this;
    }
    PoolBuf(const PoolBuf&) = delete;
    PoolBuf& operator=(const PoolBuf&) = delete;
    ~PoolBuf() { give_back(); }

    // Frees the memory at once instead of giving it back to the pool, which would keep it.
    void free_now();

    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    // The alignment class it was lent under: 64 for any request up to 64, else the request.
    std::size_t alignment() const { return align_; }
    const BufferPool* pool() const { return pool_; }

private:
    friend class BufferPool;
    PoolBuf(std::uint8_t* data, std::size_t capacity, std::size_t align, BufferPool* pool)
        : data_(data), capacity_(capacity), align_(align), pool_(pool) {}
    void give_back();

    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t align_;
    BufferPool* pool_;
};

// Buffers given back by earlier reads, lent out again. Serves one reader at a time: no lock.
// Invariant: the pool outlives, and stays in place for, every PoolBuf it lent.
class BufferPool {
public:
    using FreeList = std::vector<RawAlignedBytes>;

    BufferPool() = default;
    // A pool may move only while nothing is lent (lent buffers point back at it).
    BufferPool(BufferPool&& other);
    BufferPool& operator=(BufferPool&& other);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() noexcept;

    // Lends at least `len` bytes at an address that is a multiple of max(align, 64), and no kept buffer of more than
    // `most` bytes (a buffer kept for long, which would hold the rest of a larger one idle).
    PoolBuf get(std::size_t len, dtype::Alignment align, std::size_t most = SIZE_MAX);

    // The free list serving an alignment and its class alignment; makes the list when missing.
    std::pair<FreeList&, std::size_t> get_pool(dtype::Alignment align);

    // Frees the buffers it keeps past `bytes` in all, the least recently given back first in each list, and every one
    // of more than `largest` bytes, so that a pool left between reads keeps only a few small buffers.
    void trim(std::size_t bytes, std::size_t largest = SIZE_MAX) noexcept;
    // Frees the buffers of the alignment class `align` (one past the shared class's) past `bytes`, likewise.
    void trim_class(dtype::Alignment align, std::size_t bytes) noexcept;
    // The bytes of the buffers it keeps.
    std::size_t kept_bytes() const { return kept_; }

    // Inspection, for tests and diagnostics.
    const FreeList& shared_list() const { return shared_; }
    const std::vector<std::pair<dtype::Alignment, FreeList>>& aligned_lists() const { return aligned_; }
    std::size_t lent_count() const { return lent_; }

private:
    friend class PoolBuf;
    void put_back(std::uint8_t* data, std::size_t capacity, std::size_t align) noexcept;
    void forget_lent() noexcept { --lent_; }

    FreeList shared_;
    std::vector<std::pair<dtype::Alignment, FreeList>> aligned_;
    // Buffers out on loan; guards moves of the pool, which would leave them pointing at nothing.
    std::size_t lent_ = 0;
    // The bytes of the buffers in the lists, kept as they change: the block cache asks for them at every block it
    // drops.
    std::size_t kept_ = 0;
};

inline void PoolBuf::give_back() {
    if (pool_ != nullptr) {
        BufferPool* pool = std::exchange(pool_, nullptr);
        pool->put_back(data_, capacity_, align_);
    }
}

}  // namespace qel::util::buf_pool
