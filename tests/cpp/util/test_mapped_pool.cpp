// Large buffers as mappings, the smaller ones sharing arenas: the process keeps at most a bound of the freed mappings,
// and lends them again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "qel/src/util/aligned_vec.hpp"
#include "qel/src/util/mapped_pool.hpp"

namespace {

using qel::util::aligned_vec::RuntimeAlign;
using qel::util::aligned_vec::raw::MAPPED_MIN_BYTES;
using qel::util::aligned_vec::raw::RawAlignedBytes;
namespace mapped_pool = qel::util::mapped_pool;

constexpr std::size_t MIB = std::size_t{1} << 20;

class MappedPool : public ::testing::Test {
protected:
    void SetUp() override {
        if (MAPPED_MIN_BYTES == SIZE_MAX) GTEST_SKIP() << "the sanitizers' builds map nothing";
        mapped_pool::release_kept();
    }
    void TearDown() override { mapped_pool::release_kept(); }
};

TEST_F(MappedPool, KeepsTheLastFreedWithinItsBound) {
    // A read's column blocks of 6,000,000 bytes, all freed at its end: the pool keeps the last of them, within the
    // bound, and no more.
    const std::size_t block = 6'000'000;
    const std::size_t length = mapped_pool::mapping_bytes(block);
    std::vector<RawAlignedBytes> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(RawAlignedBytes::allocate(block, RuntimeAlign::make(8)));
    // From a huge page's boundary.
    for (const RawAlignedBytes& b : blocks) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % (2 * MIB), 0u);
    const std::uint8_t* last = blocks.back().data();
    for (RawAlignedBytes& b : blocks) b = RawAlignedBytes(RuntimeAlign::make(8));
    EXPECT_LE(mapped_pool::kept_bytes(), mapped_pool::KEPT_MAX_BYTES);
    EXPECT_GT(mapped_pool::kept_bytes() + length, mapped_pool::KEPT_MAX_BYTES);
    // The next block of that size (or near it, in the same mapping length) takes the one freed last, at any alignment
    // up to the page's.
    const std::size_t before = mapped_pool::kept_bytes();
    RawAlignedBytes again = RawAlignedBytes::allocate(block - 4096, RuntimeAlign::make(4096));
    EXPECT_EQ(again.data(), last);
    EXPECT_EQ(mapped_pool::kept_bytes(), before - length);
    again = RawAlignedBytes(RuntimeAlign::make(4096));
    EXPECT_EQ(mapped_pool::kept_bytes(), before);
}

TEST_F(MappedPool, KeepsNothingPastItsBoundNorFromTheHeap) {
    // Larger than the whole bound: given back to the system at once.
    { RawAlignedBytes big = RawAlignedBytes::allocate(mapped_pool::KEPT_MAX_BYTES + 1, RuntimeAlign::make(64)); }
    EXPECT_EQ(mapped_pool::kept_bytes(), 0u);
    // Under the mapped size, or over the page's alignment: the heap's, not the pool's.
    { RawAlignedBytes small = RawAlignedBytes::allocate(MAPPED_MIN_BYTES - 1, RuntimeAlign::make(64)); }
    { RawAlignedBytes wide = RawAlignedBytes::allocate(4 * MIB, RuntimeAlign::make(8192)); }
    EXPECT_EQ(mapped_pool::kept_bytes(), 0u);
    // A new mapping is written and read whole (the pages are there).
    RawAlignedBytes fresh = RawAlignedBytes::allocate(MAPPED_MIN_BYTES, RuntimeAlign::make(64));
    for (std::size_t i = 0; i < fresh.capacity(); i += 4096) fresh.data()[i] = 1;
    fresh = RawAlignedBytes(RuntimeAlign::make(64));
    // Its arena, emptied, is kept whole.
    EXPECT_EQ(mapped_pool::kept_bytes(), mapped_pool::ARENA_BYTES);
}

TEST_F(MappedPool, SmallerBuffersShareArenasOfHugePages) {
    // A row of 800,000-byte blocks: 20 to an arena, each arena from a huge page's boundary, no two overlapping.
    const std::size_t block = 800'000;
    const std::size_t per_arena = mapped_pool::ARENA_BYTES / (block + (16 << 10) - 1);
    std::vector<RawAlignedBytes> blocks;
    for (int i = 0; i < 60; ++i) {
        blocks.push_back(RawAlignedBytes::allocate(block, RuntimeAlign::make(64)));
        std::memset(blocks.back().data(), i, block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(blocks[i].data());
        EXPECT_EQ(at % 4096, 0u);
        if (i % per_arena == 0) { EXPECT_EQ(at % (2 * MIB), 0u) << i; }
        for (std::size_t j = 0; j < i; ++j) {
            const auto other = reinterpret_cast<std::uintptr_t>(blocks[j].data());
            EXPECT_TRUE(at + block <= other || other + block <= at) << i << " " << j;
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i].data()[block - 1], static_cast<std::uint8_t>(i));
    // A freed block's room is lent again while its arena holds others; nothing is kept until an arena empties.
    std::uint8_t* const freed = blocks[5].data();
    blocks[5] = RawAlignedBytes(RuntimeAlign::make(64));
    EXPECT_EQ(mapped_pool::kept_bytes(), 0u);
    blocks[5] = RawAlignedBytes::allocate(block - 10'000, RuntimeAlign::make(64));
    EXPECT_EQ(blocks[5].data(), freed);
    // All freed: one arena kept within the bound, the others given back.
    blocks.clear();
    EXPECT_EQ(mapped_pool::kept_bytes(), mapped_pool::ARENA_BYTES);
    // A buffer past the arenas' slices is a mapping of its own.
    RawAlignedBytes own = RawAlignedBytes::allocate(mapped_pool::ARENA_SLICE_MAX_BYTES, RuntimeAlign::make(64));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(own.data()) % (2 * MIB), 0u);
    own = RawAlignedBytes(RuntimeAlign::make(64));
    EXPECT_EQ(mapped_pool::kept_bytes(),
              mapped_pool::ARENA_BYTES + mapped_pool::mapping_bytes(mapped_pool::ARENA_SLICE_MAX_BYTES));
}

TEST_F(MappedPool, ThreadsShareTheBound) {
    // Threads of sizes of their own, freeing and taking at once: the bound holds for the process, and every buffer is
    // a whole, writable mapping.
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (std::size_t round = 0; round < 50; ++round) {
                std::vector<RawAlignedBytes> held;
                for (std::size_t i = 0; i < 4; ++i) {
                    const std::size_t bytes = MAPPED_MIN_BYTES + (t * 7 + i) * 300'000;
                    held.push_back(RawAlignedBytes::allocate(bytes, RuntimeAlign::make(64)));
                    held.back().data()[0] = 1;
                    held.back().data()[bytes - 1] = 1;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(mapped_pool::kept_bytes(), mapped_pool::KEPT_MAX_BYTES);
    EXPECT_GT(mapped_pool::kept_bytes(), 0u);
}

TEST(MappedPoolLength, WholePagesWithinAnEighthMore) {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{128} << 10,
                                    std::size_t{2'000'000}, std::size_t{15} * MIB, std::size_t{17'500'000}}) {
        const std::size_t length = mapped_pool::mapping_bytes(bytes);
        EXPECT_EQ(length % 4096, 0u) << bytes;
        EXPECT_GE(length, bytes);
        EXPECT_LE(length, std::max<std::size_t>(4096, bytes + bytes / 8 + 4096)) << bytes;
    }
    // Nearly equal sizes share a length.
    EXPECT_EQ(mapped_pool::mapping_bytes(2'000'000), mapped_pool::mapping_bytes(2 * MIB));
    EXPECT_EQ(mapped_pool::mapping_bytes(17'500'000), 18 * MIB);
}

}  // namespace
