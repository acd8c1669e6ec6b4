// The store of the pieces of a reduction's pairwise runs whose segments arrive in any order: records keyed by run,
// place in the run's tree and kind, found and dropped by key, their memory reused by size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qel::ops::reduction {

// The pieces of the pairwise runs of a read whose tiles arrive in block order, so that each block is read once:
// a run's positions then arrive in order only within each of its lines (the stretches of `line_len` positions
// that the tiles cut). A leaf of the tree inside one line keeps its position accumulators between segments; a leaf
// across lines gathers its elements and folds them whole once all are in; a finished node waits for its sibling.
// Records are keyed by the run, a place in its tree and a kind; each is zero-filled when made.
class TreeStore {
public:
    struct Key {
        std::uint64_t run;
        std::uint64_t start;
        std::uint32_t tag;
        bool operator==(const Key&) const = default;
    };
    // Records are aligned to this many bytes.
    static constexpr std::size_t ALIGN = 64;

    TreeStore() = default;
    TreeStore(const TreeStore&) = delete;
    TreeStore& operator=(const TreeStore&) = delete;
    ~TreeStore();

    // The record of `key`, or null.
    std::byte* find(const Key& key) const;
    // A new record of `bytes` bytes for `key`, which has none.
    std::byte* make(const Key& key, std::size_t bytes);
    // Drops the record of `key`, made with `bytes` bytes (its memory serves the next record of that size).
    void drop(const Key& key, std::size_t bytes);
    std::size_t size() const { return used_; }
    // Bytes of the records the calling thread's stores have made since it started: what a read's runs cost in
    // pieces kept apart, for tests to count.
    static std::uint64_t bytes_made_on_this_thread();

private:
    struct Slot {
        Key key;
        std::byte* record;  // null: empty
    };
    std::size_t home(const Key& key) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    // Dropped records, by size.
    std::vector<std::pair<std::size_t, std::vector<std::byte*>>> free_;
};

}  // namespace qel::ops::reduction
