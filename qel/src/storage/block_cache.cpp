// The decoded blocks one read keeps.
#include "qel/src/storage/block_cache.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace qel::storage::block_cache {

std::size_t BlockCache::KeyHash::operator()(const Key& key) const {
    const std::size_t h = std::hash<const void*>()(key.frame);
    return h ^ (std::hash<std::uint64_t>()(key.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::span<const std::byte> BlockCache::find(const Key& key, const Part** part) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    // Most recently used last.
    lru_.splice(lru_.end(), lru_, it->second);
    it->second->region = region_;
    if (part != nullptr) *part = &it->second->part;
    last_ = it->second;
    has_last_ = true;
    return {reinterpret_cast<const std::byte*>(it->second->bytes.data()), it->second->len};
}

void BlockCache::drop(Lru::iterator it) {
    // The pool keeps what it is given back, to lend it to the next block: the blocks kept and the pool's buffers stay
    // within the budget's bytes together, so that a read whose blocks change size (the last band of rows) does not
    // hold the blocks of the band before idle beside its own.
    if (has_last_ && it == last_) has_last_ = false;
    const std::size_t rest = bytes_ - it->len;
    if (const auto* pool = it->bytes.pool();
        pool == nullptr || pool->kept_bytes() + it->bytes.capacity() + rest > budget_)
        it->bytes.free_now();
    bytes_ -= it->len;
    entries_.erase(it->key);
    lru_.erase(it);
}

std::span<std::byte> BlockCache::make(const Key& key, std::size_t bytes, std::uint64_t elements, dtype::Alignment align,
                                      util::buf_pool::BufferPool& pool, const Part& part) {
    if (elements == 0) return {};
    // Blocks the current region has not used go first; the least recently used lead the list.
    while (bytes_ + bytes > budget_ && !lru_.empty() && lru_.front().region != region_) drop(lru_.begin());
    if (bytes_ + bytes > budget_ && !lru_.empty()) return {};
    // Kept for many regions: not in a buffer much larger than the block (one lent for a whole block, where this is a
    // part of one).
    util::buf_pool::PoolBuf lent = pool.get(bytes, align, bytes + bytes / 16);
    std::byte* data = reinterpret_cast<std::byte*>(lent.data());
    lru_.push_back(Entry{key, std::move(lent), bytes, elements, region_, part});
    entries_.emplace(key, std::prev(lru_.end()));
    last_ = std::prev(lru_.end());
    has_last_ = true;
    bytes_ += bytes;
    // Buffers the pool kept for parts or blocks of another size (the last band of rows) give way to the ones kept.
    if (align == KEPT_ALIGNMENT) pool.trim_class(align, budget_ - std::min(budget_, bytes_));
    peak_ = std::max(peak_, bytes_);
    return {data, bytes};
}

void BlockCache::take(const Key& key, std::uint64_t elements) {
    // The block just found or made, in the usual case: a piece is taken right after it is served.
    Lru::iterator at = last_;
    if (!has_last_ || !(at->key == key)) {
        const auto it = entries_.find(key);
        if (it == entries_.end()) return;
        at = it->second;
    }
    at->remaining -= std::min(at->remaining, elements);
    if (at->remaining == 0) drop(at);
}

std::uint64_t blocks_under_bytes(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> extents,
                                 std::span<const std::uint32_t> block_shape, std::uint16_t item_size) {
    std::uint64_t bytes = item_size;
    for (std::size_t d = 0; d < std::min({shape.size(), extents.size(), block_shape.size()}); ++d) {
        const std::uint64_t b = std::max<std::uint32_t>(block_shape[d], 1);
        const std::uint64_t under = std::min(shape[d], (extents[d] + b - 1) / b * b);
        if (__builtin_mul_overflow(bytes, std::max<std::uint64_t>(under, 1), &bytes)) return UINT64_MAX;
    }
    return bytes;
}

void BlockCache::forget(const Key& key) {
    const auto it = entries_.find(key);
    if (it != entries_.end()) drop(it->second);
}

void BlockCache::clear() {
    // The most recently used go back to the pool first.
    while (!lru_.empty()) drop(std::prev(lru_.end()));
}

}  // namespace qel::storage::block_cache
