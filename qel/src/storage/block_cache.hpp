// The decoded blocks one read keeps: a read cut into regions smaller than a block would otherwise decode that
// block once per region that cuts a piece from it, so its cost would grow with the square of the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>

#include "qel/src/dtype.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::storage::block_cache {

// Bytes of blocks the cache keeps that no region has used for a while (the blocks at the edges of a box, whose
// other elements no region of the read asks for).
inline constexpr std::size_t DEFAULT_BUDGET = std::size_t{32} << 20;
// Bytes of blocks it keeps at most. Regions that each take a piece of many blocks (a band of narrow blocks, or of
// tall blocks side by side) come back to every block of the band in turn: the band is kept whole up to this; past it
// blocks are decoded again.
inline constexpr std::size_t DEFAULT_CAP = std::size_t{1} << 30;
// A block is cold once this many regions, plus two per kept block, have passed without using it: regions that go
// round a band of k blocks come back to each within k regions.
inline constexpr std::uint64_t COLD_REGIONS = 16;

// Owned by a read context and emptied when its read ends, so that it never outlives the nodes whose blocks it
// holds. A block is known by the address and length of its compressed frame and its index: the nodes of a read
// live as long as the read, so no other frame can take their place while the cache holds their blocks. A block
// is dropped as soon as regions have taken all of its elements (the usual case: each element is read once).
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

    explicit BlockCache(std::size_t budget = DEFAULT_BUDGET, std::size_t cap = DEFAULT_CAP)
        : budget_(budget), cap_(std::max(cap, budget)) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    // Moves with its context, which moves only between reads, when nothing is kept.
    BlockCache(BlockCache&&) = default;
    BlockCache& operator=(BlockCache&&) = default;

    // A region starts.
    void begin_region() { ++region_; }

    // The decoded bytes kept for `key`, or an empty span.
    std::span<const std::byte> find(const Key& key);

    // Room for a block of `bytes` at `align`, lent by `pool`, to be decoded into and then kept for `key` (which is
    // not kept) until regions have taken its `elements`, or an empty span when the block is larger than the cap.
    // Makes room first: cold blocks go, least recently used first, while the kept bytes pass the budget, then any
    // while they pass the cap. A block whose decode fails must be forgotten with `forget`.
    std::span<std::byte> make(const Key& key, std::size_t bytes, std::uint64_t elements, dtype::Alignment align,
                              util::buf_pool::BufferPool& pool);
    // A region has taken `elements` of the block kept for `key` (found or made): the block is dropped once its
    // elements are all taken. The span `find` or `make` gave is not to be used afterwards.
    void take(const Key& key, std::uint64_t elements);
    void forget(const Key& key);

    // Drops every kept block. Blocks dropped during a read and at its end go back to their pool up to the budget's
    // bytes, the others are freed, so that a pool keeps no more of them after a read than the budget.
    void clear();
    bool empty() const { return entries_.empty(); }
    // The bytes and the number of blocks kept.
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return entries_.size(); }
    // The most bytes kept at once since the cache was made, over all its reads.
    std::size_t peak_bytes() const { return peak_; }
    std::size_t budget() const { return budget_; }
    std::size_t cap() const { return cap_; }

private:
    struct Entry {
        Key key;
        util::buf_pool::PoolBuf bytes;
        std::size_t len;
        std::uint64_t remaining;
        std::uint64_t region;
    };
    using Lru = std::list<Entry>;
    // Drops the least recently used block, if it is cold or `any`; false when there is none to drop.
    bool evict_oldest(bool any);
    void drop(Lru::iterator it);

    // Least recently used first.
    Lru lru_;
    std::unordered_map<Key, Lru::iterator, KeyHash> entries_;
    std::size_t bytes_ = 0;
    std::size_t peak_ = 0;
    // Bytes given back to the pool during this read.
    std::size_t returned_ = 0;
    std::size_t budget_;
    std::size_t cap_;
    std::uint64_t region_ = 0;
};

}  // namespace qel::storage::block_cache
