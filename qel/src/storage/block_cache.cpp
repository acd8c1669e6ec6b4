// The decoded blocks one read keeps.
#include "qel/src/storage/block_cache.hpp"

#include <functional>
#include <utility>

namespace qel::storage::block_cache {

std::size_t BlockCache::KeyHash::operator()(const Key& key) const {
    const std::size_t h = std::hash<const void*>()(key.frame);
    return h ^ (std::hash<std::uint64_t>()(key.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::span<const std::byte> BlockCache::find(const Key& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    // Most recently used last.
    lru_.splice(lru_.end(), lru_, it->second);
    it->second->region = region_;
    return {reinterpret_cast<const std::byte*>(it->second->bytes.data()), it->second->len};
}

void BlockCache::drop(Lru::iterator it) {
    // The pool keeps what it is given back: it is given back no more than the budget's bytes per read.
    returned_ += it->len;
    if (returned_ > budget_) it->bytes.free_now();
    bytes_ -= it->len;
    entries_.erase(it->key);
    lru_.erase(it);
}

bool BlockCache::evict_oldest(bool any) {
    if (lru_.empty()) return false;
    const std::uint64_t cold_after = COLD_REGIONS + 2 * std::uint64_t{entries_.size()};
    if (!any && region_ - lru_.front().region <= cold_after) return false;
    drop(lru_.begin());
    return true;
}

std::span<std::byte> BlockCache::make(const Key& key, std::size_t bytes, std::uint64_t elements, dtype::Alignment align,
                                      util::buf_pool::BufferPool& pool) {
    if (bytes > cap_ || elements == 0) return {};
    while (bytes_ + bytes > budget_ && evict_oldest(false)) {}
    while (bytes_ + bytes > cap_ && evict_oldest(true)) {}
    util::buf_pool::PoolBuf lent = pool.get(bytes, align);
    std::byte* data = reinterpret_cast<std::byte*>(lent.data());
    lru_.push_back(Entry{key, std::move(lent), bytes, elements, region_});
    entries_.emplace(key, std::prev(lru_.end()));
    bytes_ += bytes;
    peak_ = std::max(peak_, bytes_);
    return {data, bytes};
}

void BlockCache::take(const Key& key, std::uint64_t elements) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& entry = *it->second;
    entry.remaining -= std::min(entry.remaining, elements);
    if (entry.remaining == 0) drop(it->second);
}

void BlockCache::forget(const Key& key) {
    const auto it = entries_.find(key);
    if (it != entries_.end()) drop(it->second);
}

void BlockCache::clear() {
    entries_.clear();
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
        returned_ += it->len;
        if (returned_ > budget_) it->bytes.free_now();
    }
    lru_.clear();
    bytes_ = 0;
    returned_ = 0;
}

}  // namespace qel::storage::block_cache
