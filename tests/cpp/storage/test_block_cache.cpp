// The blocks one read keeps: found until regions have taken their elements; past the budget, the blocks other regions
// used go first, and a block the budget has no room for beside the current region's is not kept; no more than the
// budget's bytes left in the pool once the read ends.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "qel/src/storage/block_cache.hpp"

namespace {

using qel::Alignment;
using qel::storage::block_cache::BlockCache;
using qel::util::buf_pool::BufferPool;
using Key = BlockCache::Key;

const Alignment ALIGN = *Alignment::from_u64(4);

// Frames at distinct addresses: a block is known by its frame.
const std::byte FRAMES[8] = {};
Key key(std::uint64_t i) { return Key{&FRAMES[i], 1, i}; }

TEST(BlockCache, KeepsABlockUntilItsElementsAreTaken) {
    BufferPool pool;
    BlockCache cache(1000);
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

// A budget of 250 bytes holding blocks 0 and 1, of 100 bytes each, made by one region; the next region begun.
BlockCache two_blocks_kept(BufferPool& pool) {
    BlockCache cache(250);
    cache.begin_region();
    EXPECT_FALSE(cache.make(key(0), 100, 1000, ALIGN, pool).empty());
    EXPECT_FALSE(cache.make(key(1), 100, 1000, ALIGN, pool).empty());
    cache.begin_region();
    return cache;
}

TEST(BlockCache, PastTheBudgetTheBlocksOfOtherRegionsGoFirst) {
    BufferPool pool;
    BlockCache cache = two_blocks_kept(pool);
    EXPECT_FALSE(cache.find(key(0)).empty());
    // Block 1, which this region has not used, makes room; block 0, which it has, stays.
    ASSERT_FALSE(cache.make(key(2), 100, 1000, ALIGN, pool).empty());
    EXPECT_TRUE(cache.find(key(1)).empty());
    EXPECT_FALSE(cache.find(key(0)).empty());
    EXPECT_EQ(cache.bytes(), 200u);
    EXPECT_EQ(cache.peak_bytes(), 200u);
    // A block without elements is not kept.
    EXPECT_TRUE(cache.make(key(5), 10, 0, ALIGN, pool).empty());
}

// A block found is used by the region that finds it, and is the most recently used: blocks an earlier region made
// and this one finds are this region's, so none makes room for a new block, not even the least recently used; in
// the region after, a block it found stays and one it left makes room.
TEST(BlockCache, AFoundBlockIsUsedByItsRegion) {
    BufferPool pool;
    BlockCache cache = two_blocks_kept(pool);
    // Found in the other order: block 1 is now the least recently used, and this region's.
    EXPECT_FALSE(cache.find(key(1)).empty());
    EXPECT_FALSE(cache.find(key(0)).empty());
    EXPECT_TRUE(cache.make(key(2), 100, 1000, ALIGN, pool).empty());
    cache.begin_region();
    EXPECT_FALSE(cache.find(key(0)).empty());
    EXPECT_FALSE(cache.make(key(3), 100, 1000, ALIGN, pool).empty());
    EXPECT_TRUE(cache.find(key(1)).empty());
    EXPECT_FALSE(cache.find(key(0)).empty());
    EXPECT_EQ(cache.size(), 2u);
}

TEST(BlockCache, ABandPastTheBudgetKeepsItsFirstBlocks) {
    BufferPool pool;
    // Four blocks of 100 bytes over a budget of 250, each region taking a piece of every one: the first two are kept
    // and found by every region after, the others are decoded again by each (not kept), and none is evicted just
    // before its next use.
    BlockCache cache(250);
    for (int round = 0; round < 4; ++round) {
        cache.begin_region();
        for (std::uint64_t i = 0; i < 4; ++i) {
            const bool found = !cache.find(key(i)).empty();
            if (!found) {
                const bool kept = !cache.make(key(i), 100, 1000, ALIGN, pool).empty();
                EXPECT_EQ(kept, round == 0 && i < 2) << "round " << round << ", block " << i;
            }
            EXPECT_EQ(found, round > 0 && i < 2) << "round " << round << ", block " << i;
            cache.take(key(i), 1);
        }
    }
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_LE(cache.peak_bytes(), 250u);
}

TEST(BlockCache, ABlockPastTheBudgetIsKeptAlone) {
    BufferPool pool;
    BlockCache cache(100);
    cache.begin_region();
    ASSERT_FALSE(cache.make(key(0), 150, 1000, ALIGN, pool).empty());
    // The regions that go through it find it.
    cache.begin_region();
    EXPECT_FALSE(cache.find(key(0)).empty());
    // Beside it, in its region, no other block is kept; in the next region, the next one takes its place.
    EXPECT_TRUE(cache.make(key(1), 150, 1000, ALIGN, pool).empty());
    cache.begin_region();
    ASSERT_FALSE(cache.make(key(1), 150, 1000, ALIGN, pool).empty());
    EXPECT_TRUE(cache.find(key(0)).empty());
    EXPECT_EQ(cache.bytes(), 150u);
}

TEST(BlockCache, LeavesThePoolNoMoreThanTheBudget) {
    // Blocks dropped to make room during a read, and those kept when it ends, count alike.
    BufferPool pool;
    BlockCache cache(250);
    for (std::uint64_t i = 0; i < 8; ++i) {
        cache.begin_region();
        ASSERT_FALSE(cache.make(key(i), 100, 1000, ALIGN, pool).empty());
    }
    EXPECT_EQ(pool.lent_count(), 2u);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_LE(pool.kept_bytes(), 250u);
    // Blocks whose elements are all taken during a read count as given back too.
    BufferPool other;
    for (std::uint64_t i = 0; i < 8; ++i) {
        ASSERT_FALSE(cache.make(key(i), 100, 1, ALIGN, other).empty());
        cache.take(key(i), 1);
    }
    cache.clear();
    EXPECT_LE(other.kept_bytes(), 250u);
    EXPECT_EQ(other.lent_count(), 0u);
    // A pool that keeps buffers of its own already: the blocks given back on top of them stay within the budget.
    BufferPool busy;
    { auto a = busy.get(64, ALIGN), b = busy.get(64, ALIGN), c = busy.get(64, ALIGN); }
    ASSERT_EQ(busy.kept_bytes(), 192u);
    BlockCache full(250);
    full.begin_region();
    ASSERT_FALSE(full.make(key(0), 100, 1000, ALIGN, busy).empty());
    ASSERT_FALSE(full.make(key(1), 100, 1000, ALIGN, busy).empty());
    full.clear();
    EXPECT_LE(busy.kept_bytes(), 250u);
    EXPECT_EQ(busy.lent_count(), 0u);
}

// An entry made for a part of its block finds it with the bytes; one made whole finds no extents.
TEST(BlockCache, FindsThePartOfItsBlockAnEntryHolds) {
    BufferPool pool;
    BlockCache cache(1000);
    BlockCache::Part part;
    part.begin.push(3);
    part.begin.push(0);
    part.extents.push(5);
    part.extents.push(1);
    ASSERT_FALSE(cache.make(key(0), 40, 5, ALIGN, pool, part).empty());
    ASSERT_FALSE(cache.make(key(1), 400, 50, ALIGN, pool).empty());
    const BlockCache::Part* found = nullptr;
    ASSERT_EQ(cache.find(key(0), &found).size(), 40u);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->begin, part.begin);
    EXPECT_EQ(found->extents, part.extents);
    ASSERT_EQ(cache.find(key(1), &found).size(), 400u);
    EXPECT_TRUE(found->extents.empty());
}

// Blocks whose size changes (the parts under the last band of rows are shorter): the pool is not made to lend a
// buffer much larger than a block for it, and the buffers it keeps for the blocks of the earlier size give way, so that
// the blocks kept and the pool's buffers stay within the budget together.
TEST(BlockCache, BlocksOfANewSizeDoNotHoldTheOldOnesInThePool) {
    using qel::storage::block_cache::KEPT_ALIGNMENT;
    BufferPool pool;
    BlockCache cache(500);
    // A band's parts, all taken at its end.
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_FALSE(cache.make(key(i), 120, 1, KEPT_ALIGNMENT, pool).empty());
    for (std::uint64_t i = 0; i < 4; ++i) {
        cache.take(key(i), 1);
        EXPECT_LE(pool.kept_bytes() + cache.bytes(), 500u);
    }
    ASSERT_EQ(pool.kept_bytes(), 480u);
    // The next band's, shorter.
    for (std::uint64_t i = 4; i < 8; ++i) {
        const std::span<std::byte> room = cache.make(key(i), 90, 10, KEPT_ALIGNMENT, pool);
        ASSERT_FALSE(room.empty());
        EXPECT_LE(pool.kept_bytes() + cache.bytes(), 500u + 90u) << i;
    }
    EXPECT_EQ(cache.bytes(), 360u);
    EXPECT_LE(pool.kept_bytes(), 140u);
    EXPECT_EQ(pool.lent_count(), 4u);
    // The pool lends no kept buffer past the most asked for: a 120-byte one stays for the requests it fits.
    BufferPool kept;
    { auto large = kept.get(120, ALIGN); }
    ASSERT_EQ(kept.kept_bytes(), 120u);
    auto small = kept.get(90, ALIGN, 95);
    EXPECT_EQ(kept.kept_bytes(), 120u);
}

}  // namespace
