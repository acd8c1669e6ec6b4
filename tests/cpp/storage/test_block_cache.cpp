// The blocks one read keeps: found until regions have taken their elements, cold ones dropped past the budget and
// any past the cap, and no more than the budget's bytes left in the pool once the read ends.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "qel/src/storage/block_cache.hpp"

namespace {

using qel::Alignment;
using qel::storage::block_cache::BlockCache;
using qel::storage::block_cache::COLD_REGIONS;
using qel::util::buf_pool::BufferPool;
using Key = BlockCache::Key;

const Alignment ALIGN = *Alignment::from_u64(4);

// Frames at distinct addresses: a block is known by its frame.
const std::byte FRAMES[8] = {};
Key key(std::uint64_t i) { return Key{&FRAMES[i], 1, i}; }

TEST(BlockCache, KeepsABlockUntilItsElementsAreTaken) {
    BufferPool pool;
    BlockCache cache(1000, 10000);
    EXPECT_TRUE(cache.find(key(0)).empty());
    std::span<std::byte> room = cache.make(key(0), 64, 16, ALIGN, pool);
    ASSERT_EQ(room.size(), 64u);
    std::memset(room.data(), 7, room.size());
    cache.begin_region();
    cache.take(key(0), 10);
    const std::span<const std::byte> found = cache.find(key(0));
    ASSERT_EQ(found.size(), 64u);
    EXPECT_EQ(found[63], std::byte{7});
    // The same frame at another index, and another frame at the same index, are other blocks.
    EXPECT_TRUE(cache.find(Key{&FRAMES[0], 1, 1}).empty());
    EXPECT_TRUE(cache.find(Key{&FRAMES[1], 1, 0}).empty());
    cache.take(key(0), 6);
    EXPECT_TRUE(cache.find(key(0)).empty());
    EXPECT_EQ(cache.bytes(), 0u);
    // Taking from a block no longer kept, and forgetting one, are harmless.
    cache.take(key(0), 1);
    cache.forget(key(0));
}

TEST(BlockCache, KeepsTheBandItGoesRoundUpToTheCap) {
    BufferPool pool;
    // Four blocks of 100 bytes over a budget of 150: regions that go round them take a piece of one each.
    BlockCache cache(150, 1000);
    for (std::uint64_t i = 0; i < 4; ++i) {
        cache.begin_region();
        ASSERT_FALSE(cache.make(key(i), 100, 1000, ALIGN, pool).empty());
        cache.take(key(i), 1);
    }
    for (int round = 0; round < 5; ++round) {
        for (std::uint64_t i = 0; i < 4; ++i) {
            cache.begin_region();
            EXPECT_FALSE(cache.find(key(i)).empty()) << "round " << round << ", block " << i;
            cache.take(key(i), 1);
        }
    }
    EXPECT_EQ(cache.size(), 4u);
    // Past the cap the least recently used goes, however recent.
    cache.begin_region();
    ASSERT_FALSE(cache.make(key(4), 700, 1, ALIGN, pool).empty());
    EXPECT_TRUE(cache.find(key(0)).empty());
    EXPECT_EQ(cache.bytes(), 1000u);
    // A block larger than the cap is not kept, nor one without elements.
    EXPECT_TRUE(cache.make(key(5), 1001, 1, ALIGN, pool).empty());
    EXPECT_TRUE(cache.make(key(5), 10, 0, ALIGN, pool).empty());
}

TEST(BlockCache, DropsColdBlocksPastTheBudget) {
    BufferPool pool;
    BlockCache cache(150, 1000);
    cache.begin_region();
    ASSERT_FALSE(cache.make(key(0), 100, 1000, ALIGN, pool).empty());
    // Regions that use other blocks and no longer block 0.
    for (std::uint64_t r = 0; r < COLD_REGIONS + 8; ++r) {
        cache.begin_region();
        if (cache.find(key(1)).empty()) { ASSERT_FALSE(cache.make(key(1), 10, 1000, ALIGN, pool).empty()); }
    }
    cache.begin_region();
    ASSERT_FALSE(cache.make(key(2), 100, 1000, ALIGN, pool).empty());
    EXPECT_TRUE(cache.find(key(0)).empty());
    EXPECT_FALSE(cache.find(key(1)).empty());
    EXPECT_EQ(cache.bytes(), 110u);
}

TEST(BlockCache, LeavesThePoolNoMoreThanTheBudget) {
    BufferPool pool;
    BlockCache cache(250, 10000);
    for (std::uint64_t i = 0; i < 8; ++i) ASSERT_FALSE(cache.make(key(i), 100, 1000, ALIGN, pool).empty());
    EXPECT_EQ(pool.lent_count(), 8u);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(pool.lent_count(), 0u);
    std::size_t kept = 0;
    for (const auto& buffer : pool.shared_list()) kept += buffer.capacity();
    EXPECT_EQ(kept, 200u);
    // Blocks whose elements are all taken during a read count as given back too.
    BufferPool other;
    for (std::uint64_t i = 0; i < 8; ++i) {
        ASSERT_FALSE(cache.make(key(i), 100, 1, ALIGN, other).empty());
        cache.take(key(i), 1);
    }
    cache.clear();
    std::size_t kept_other = 0;
    for (const auto& buffer : other.shared_list()) kept_other += buffer.capacity();
    EXPECT_LE(kept_other, 250u);
    EXPECT_EQ(other.lent_count(), 0u);
}

}  // namespace
