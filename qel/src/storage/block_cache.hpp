// The decoded blocks one read keeps: a read cut into regions smaller than a block would otherwise decode that
// block once per region that cuts a piece from it, so its cost would grow with the square of the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/util/arrayvec.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::storage::block_cache {

// Bytes of decoded blocks one read keeps at most, beside the blocks of the region being read: one block row of the
// stored table it reads (every block over the same rows, which a pass over the table's rows comes back to), at least
// DEFAULT_BUDGET and at most MAX_BUDGET. A read whose regions come back to more than that (a block row past
// MAX_BUDGET) decodes the blocks again, once per band of rows that takes a piece of them, rather than hold a copy of
// the array.
inline constexpr std::size_t DEFAULT_BUDGET = std::size_t{32} << 20;
inline constexpr std::size_t MAX_BUDGET = std::size_t{256} << 20;

// The alignment the parts of blocks (and the largest whole blocks, below) are kept at: a class of the pool of their
// own, which each block the cache makes trims to what the kept blocks leave of the budget, so that buffers kept for
// parts or blocks of another size (the last band of rows) give way at once rather than when the read ends.
inline constexpr dtype::Alignment KEPT_ALIGNMENT = dtype::Alignment::of(4096);

// Whole blocks are kept at KEPT_ALIGNMENT, in that class, from this size: one block this large that no longer fits the
// budget is freed at once. (Every buffer this large is a mapping of its own whatever its alignment, aligned_vec, given
// back to the system when freed past the process's few kept ones.)
inline constexpr std::size_t MAPPED_BLOCK_MIN_BYTES = std::size_t{16} << 20;

// The alignment a whole block of `bytes` is kept at, its elements' being `align`.
constexpr dtype::Alignment kept_block_alignment(std::size_t bytes, dtype::Alignment align) {
    return bytes >= MAPPED_BLOCK_MIN_BYTES ? std::max(align, KEPT_ALIGNMENT) : align;
}

// The budget of a read over a stored block row of `block_row_bytes`: the most its pieces hold, the row clamped to
// [DEFAULT_BUDGET, largest] (`largest`: MAX_BUDGET, or less where a test makes bands of small arrays).
constexpr std::size_t block_row_budget(std::uint64_t block_row_bytes, std::uint64_t largest = MAX_BUDGET) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(block_row_bytes, std::min<std::uint64_t>(DEFAULT_BUDGET, largest), largest));
}

// The decoded blocks such a read keeps: its budget where that holds the whole row. A row past the largest budget is
// not kept whole (a pass across it would drop each block before it comes back): the read keeps DEFAULT_BUDGET of whole
// blocks, or the parts of the blocks under a band of rows of the largest budget where its reader takes the rows in such
// bands, each decoding the blocks under it once.
constexpr std::size_t kept_row_budget(std::uint64_t block_row_bytes, std::uint64_t largest = MAX_BUDGET) {
    return block_row_bytes > largest ? std::min<std::size_t>(DEFAULT_BUDGET, largest)
                                     : block_row_budget(block_row_bytes, largest);
}

// The bytes of the blocks `block_shape` (of `item_size`-byte elements) under a box of `extents` of an array of `shape`,
// the box taken as if it began on a block: every block it overlaps, each dimension's blocks within the array. A block
// row is the blocks under a box one element long along the outermost dimension. Saturated at UINT64_MAX.
std::uint64_t blocks_under_bytes(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> extents,
                                 std::span<const std::uint32_t> block_shape, std::uint16_t item_size);

// Owned by a read context and emptied when its read ends, so that it never outlives the nodes whose blocks it
// holds. A block is known by the address and length of its compressed frame and its index: the nodes of a read
// live as long as the read, so no other frame can take their place while the cache holds their blocks. A block
// is dropped as soon as regions have taken all of its elements that the read asks for (the usual case: each
// element of the read's box is read once).
class BlockCache {
public:
    struct Key {
        const std::byte* frame = nullptr;
        std::size_t frame_len = 0;
        std::uint64_t index = 0;

        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    // The box of its block a kept entry holds, row-major, in the block's own positions: a read whose box cuts a block
    // (a band of rows across tall blocks) keeps only what its pieces come back to. No extents: the whole block.
    struct Part {
        ArrayVec<std::uint32_t, NDIM_MAX> begin;
        ArrayVec<std::uint32_t, NDIM_MAX> extents;
        // Where the box is one run of the block's row-major bytes (a band of its rows), its first byte's place in the
        // block: its pieces lie at the block's strides. SIZE_MAX where it is not.
        std::size_t run_offset = SIZE_MAX;
    };

    explicit BlockCache(std::size_t budget = DEFAULT_BUDGET) : budget_(budget) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    // Moves with its context, which moves only between reads, when nothing is kept.
    BlockCache(BlockCache&&) = default;
    BlockCache& operator=(BlockCache&&) = default;

    // A region starts.
    void begin_region() { ++region_; }

    // The decoded bytes kept for `key`, or an empty span; `part`, where given, is pointed at the box of the block they
    // hold (valid while they are).
    std::span<const std::byte> find(const Key& key, const Part** part = nullptr);

    // Room for a block of `bytes` at `align`, lent by `pool`, to be decoded into and then kept for `key` (which is
    // not kept) until regions have taken its `elements`, or an empty span where it is not kept. Past the budget,
    // the blocks no piece of the current region has used go first, least recently used first; where the blocks of
    // the current region alone fill it, the new one is not kept (the caller decodes it where it would have without
    // the cache). A block larger than the budget is kept while it is the only one. A block whose decode fails must
    // be forgotten with `forget`. `part`: the box of the block the room holds, where it is not the whole block.
    std::span<std::byte> make(const Key& key, std::size_t bytes, std::uint64_t elements, dtype::Alignment align,
                              util::buf_pool::BufferPool& pool, const Part& part);
    std::span<std::byte> make(const Key& key, std::size_t bytes, std::uint64_t elements, dtype::Alignment align,
                              util::buf_pool::BufferPool& pool) {
        return make(key, bytes, elements, align, pool, Part{});
    }
    // A region has taken `elements` of the block kept for `key` (found or made): the block is dropped once its
    // elements are all taken. The span `find` or `make` gave is not to be used afterwards.
    void take(const Key& key, std::uint64_t elements);
    void forget(const Key& key);

    // Drops every kept block. A dropped block goes back to its pool while the pool keeps less than the budget's
    // bytes, to be decoded into again, and is freed past it.
    void clear();
    bool empty() const { return entries_.empty(); }
    // The bytes and the number of blocks kept.
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return entries_.size(); }
    // The most bytes kept at once since the cache was made, over all its reads.
    std::size_t peak_bytes() const { return peak_; }
    std::size_t budget() const { return budget_; }
    // The budget, set by the read context that owns the cache (see ReadContext::keep_block_row).
    void set_budget(std::size_t budget) { budget_ = budget; }

private:
    struct Entry {
        Key key;
        util::buf_pool::PoolBuf bytes;
        std::size_t len;
        std::uint64_t remaining;
        std::uint64_t region;
        Part part;
    };
    using Lru = std::list<Entry>;
    void drop(Lru::iterator it);

    // Least recently used first.
    Lru lru_;
    std::unordered_map<Key, Lru::iterator, KeyHash> entries_;
    // The entry found or made last, while it is kept (has_last_), which `take` looks at first. Not end(): a move of
    // the list keeps its entries' iterators, not its end's.
    Lru::iterator last_{};
    bool has_last_ = false;
    std::size_t bytes_ = 0;
    std::size_t peak_ = 0;
    std::size_t budget_;
    std::uint64_t region_ = 0;
};

}  // namespace qel::storage::block_cache
