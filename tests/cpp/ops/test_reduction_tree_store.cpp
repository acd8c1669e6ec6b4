// The store of the pieces of runs whose lines arrive in any order, on its own: records found by their whole key
// after any sequence of makes and drops (the open addressing's growth and backward shift), zero-filled and aligned
// when made, reused by size, and counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "qel/src/ops/tree_store.hpp"

namespace {

using qel::ops::reduction::TreeStore;
using Key = TreeStore::Key;

std::tuple<std::uint64_t, std::uint64_t, std::uint32_t> as_tuple(const Key& k) { return {k.run, k.start, k.tag}; }

// Random makes and drops against a map: every kept key finds its own record (which holds its key), every dropped
// or never-made key finds none, and the size follows. Keys cluster (few runs, starts a block apart, four tags) so
// that their homes collide, and the store grows and shrinks many times.
TEST(TreeStore, FindsEveryKeptRecordAfterAnyMakesAndDrops) {
    std::mt19937_64 rng(7);
    TreeStore store;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>, std::size_t> kept;
    const auto random_key = [&] { return Key{rng() % 5, (rng() % 300) * 64, static_cast<std::uint32_t>(rng() % 4)}; };
    for (int step = 0; step < 20000; ++step) {
        const Key key = random_key();
        const auto it = kept.find(as_tuple(key));
        // Grow towards a few hundred records, then shrink: the table passes its load bound both ways.
        const bool make = it == kept.end() && (step / 5000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
        if (it == kept.end() && make) {
            const std::size_t bytes = 24 + 8 * (rng() % 3);
            std::byte* record = store.make(key, bytes);
            std::memcpy(record, &key, sizeof key);
            kept.emplace(as_tuple(key), bytes);
        } else if (it != kept.end() && !make) {
            store.drop(key, it->second);
            kept.erase(it);
        }
        ASSERT_EQ(store.size(), kept.size());
        if (step % 97 != 0) continue;
        for (std::uint64_t run = 0; run < 5; ++run) {
            for (std::uint64_t start = 0; start < 300 * 64; start += 64) {
                for (std::uint32_t tag = 0; tag < 4; ++tag) {
                    const Key k{run, start, tag};
                    const std::byte* record = store.find(k);
                    ASSERT_EQ(record != nullptr, kept.contains(as_tuple(k))) << step << " " << run << " " << start;
                    if (record == nullptr) continue;
                    Key held{};
                    std::memcpy(&held, record, sizeof held);
                    ASSERT_EQ(held, k);
                }
            }
        }
    }
}

// A record is zero-filled and aligned when made, also when it reuses the memory of a dropped one of its size; the
// bytes of every record made are counted on the calling thread.
TEST(TreeStore, MakesZeroFilledAlignedRecordsAndCountsTheirBytes) {
    TreeStore store;
    const std::uint64_t before = TreeStore::bytes_made_on_this_thread();
    std::byte* first = store.make(Key{1, 0, 2}, 200);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(first) % TreeStore::ALIGN, 0u);
    std::memset(first, 0xAB, 200);
    store.drop(Key{1, 0, 2}, 200);
    std::byte* again = store.make(Key{3, 64, 1}, 200);
    EXPECT_EQ(again, first);  // the dropped record's memory, by size
    for (std::size_t k = 0; k < 200; ++k) ASSERT_EQ(again[k], std::byte{0}) << k;
    std::byte* other = store.make(Key{3, 64, 2}, 40);
    EXPECT_NE(other, again);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other) % TreeStore::ALIGN, 0u);
    EXPECT_EQ(TreeStore::bytes_made_on_this_thread() - before, 440u);
    // Keys that differ in one field only are apart.
    EXPECT_EQ(store.find(Key{3, 64, 1}), again);
    EXPECT_EQ(store.find(Key{3, 64, 2}), other);
    EXPECT_EQ(store.find(Key{3, 0, 1}), nullptr);
    EXPECT_EQ(store.find(Key{2, 64, 1}), nullptr);
    EXPECT_EQ(store.size(), 2u);
}

}  // namespace
