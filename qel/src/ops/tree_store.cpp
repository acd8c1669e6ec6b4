/*
 * Keeps zero-filled, aligned byte records in an open-addressed hash table with linear probing.
 * Making a record grows the table when it would pass half full, takes parked memory of the same
 * size or new heap memory, and links it at the first empty slot from its home; finding follows the
 * same path. Dropping parks the memory by size and closes the gap in the probe chain. Growth moves
 * slots, not records, so a record's pointer holds until its key is dropped.
 */
#include "qel/src/ops/tree_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "qel/src/error.hpp"

namespace qel::ops::reduction {

namespace {
thread_local std::uint64_t store_bytes_made = 0;
}  // namespace

std::uint64_t TreeStore::bytes_made_on_this_thread() { return store_bytes_made; }

TreeStore::~TreeStore() {
    for (const Slot& slot : slots_) {
        if (slot.record != nullptr) ::operator delete(slot.record, std::align_val_t{ALIGN});
    }
    for (const auto& [bytes, records] : free_) {
        for (std::byte* r : records) ::operator delete(r, std::align_val_t{ALIGN});
    }
}

std::size_t TreeStore::home(const Key& key) const {
    std::uint64_t h = key.run * 0x9E3779B97F4A7C15u ^ (key.start + 0x632BE59BD9B4E019u) * 0xC2B2AE3D27D4EB4Fu;
    h ^= static_cast<std::uint64_t>(key.tag) * 0x165667B19E3779F9u;
    h ^= h >> 29;
    // The mask works as a modulo because the slot count is a power of two: 64 at first, then
    // doubled.
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

std::byte* TreeStore::find(const Key& key) const {
    // Before the first record the table has no slots, so there is nothing to mask with or probe.
    if (used_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].record == nullptr) return nullptr;
        if (slots_[i].key == key) return slots_[i].record;
    }
}

void TreeStore::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(old.size() * 2, 64), Slot{{}, nullptr});
    for (const Slot& slot : old) {
        if (slot.record == nullptr) continue;
        std::size_t i = home(slot.key);
        while (slots_[i].record != nullptr) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = slot;
    }
}

std::byte* TreeStore::make(const Key& key, std::size_t bytes) {
    // Half the slots stay empty, so every probe ends: with 64 slots the 33rd record (66 > 64)
    // doubles them to 128.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::byte* record = nullptr;
    for (auto& [size, records] : free_) {
        if (size != bytes || records.empty()) continue;
        record = records.back();
        records.pop_back();
        break;
    }
    if (record == nullptr) record = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{ALIGN}));
    std::memset(record, 0, bytes);
    store_bytes_made += bytes;
    std::size_t i = home(key);
    while (slots_[i].record != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{key, record};
    ++used_;
    return record;
}

void TreeStore::drop(const Key& key, std::size_t bytes) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (!(slots_[i].record != nullptr && slots_[i].key == key)) {
        QEL_ASSERT(slots_[i].record != nullptr, "assertion failed: a dropped record is in the store");
        i = (i + 1) & mask;
    }
    std::byte* record = slots_[i].record;
    auto pool = std::ranges::find_if(free_, [bytes](const auto& f) { return f.first == bytes; });
    if (pool == free_.end()) pool = free_.insert(free_.end(), {bytes, {}});
    pool->second.push_back(record);
    // Backward shift: the records after the hole that would be found through it move into it.
    for (std::size_t j = (i + 1) & mask; slots_[j].record != nullptr; j = (j + 1) & mask) {
        const std::size_t k = home(slots_[j].key);
        // A record stays when its home k lies after the hole i and up to its slot j, going round
        // the end. With i = 5 and j = 7, home 6 stays and home 5 moves; with i = 62 and j = 1,
        // home 63 stays and home 62 moves.
        const bool moves = i <= j ? (k <= i || k > j) : (k <= i && k > j);
        if (!moves) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i] = Slot{{}, nullptr};
    --used_;
}

}  // namespace qel::ops::reduction
