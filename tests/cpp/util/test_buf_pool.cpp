// Buffer pool lending and returning, alignment classes, and aligned growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "qel/src/util/aligned_vec.hpp"
#include "qel/src/util/buf_pool.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using qel::Alignment;
using qel::util::aligned_vec::AlignedVec;
using qel::util::aligned_vec::RuntimeAlign;
using qel::util::aligned_vec::raw::RawAlignedBytes;
using qel::util::buf_pool::BufferPool;
using qel::util::buf_pool::PoolBuf;

using qel_test::panic_message;

// Checks a pool that lends byte buffers and takes them back, and the aligned buffers beneath it. A
// request goes to the list of its alignment class, and the lent PoolBuf gives its buffer back when
// it is destroyed, so scopes and declaration order in these tests decide what the lists hold and
// in which order. The pool also counts lent buffers and kept bytes, and the tests compare those
// counts with the lists after misses, trims, moves and panics. The last tests cover growth,
// rounding and overflow of the buffers themselves.
Alignment al(std::uint16_t v) { return *Alignment::from_u64(v); }

// The keys come out in the order the pool stores its lists, without sorting here, so callers can
// check that order.
std::vector<std::uint16_t> aligned_keys(const BufferPool& pool) {
    std::vector<std::uint16_t> keys;
    for (const auto& [a, list] : pool.aligned_lists()) keys.push_back(a.get());
    return keys;
}

TEST(BufferPool, SmallAlignmentsShareOneListAt64) {
    BufferPool pool;
    // Alignments up to 64 are raised to 64 and share one list. The buffer goes back at the end of
    // each pass, before the next request.
    for (std::uint16_t a : {1, 8, 64}) {
        PoolBuf b = pool.get(24, al(a));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u) << a;
        EXPECT_EQ(b.alignment(), 64u);
        EXPECT_EQ(b.capacity(), 24u);
        EXPECT_EQ(b.pool(), &pool);
    }
    // Each request reused the buffer the previous one gave back.
    EXPECT_EQ(pool.shared_list().size(), 1u);
    EXPECT_TRUE(pool.aligned_lists().empty());
}

TEST(BufferPool, TrimKeepsTheLastGivenBackWithinItsBytes) {
    BufferPool pool;
    {
        // Given back as they go, last declared first: 50 bytes to an aligned list, then 200, 100 and 300 to the
        // shared one, whose last given back is 300.
        PoolBuf a = pool.get(300, al(8));
        PoolBuf b = pool.get(100, al(8));
        PoolBuf c = pool.get(200, al(8));
        PoolBuf d = pool.get(50, al(4096));
    }
    // 300 + 100 + 200 + 50, over both kinds of list.
    EXPECT_EQ(pool.kept_bytes(), 650u);
    // The 300 fits; the 100 given back before it would pass the bytes, so it and all before it go, and so does the
    // aligned list's 50.
    pool.trim(320);
    EXPECT_EQ(pool.kept_bytes(), 300u);
    ASSERT_EQ(pool.shared_list().size(), 1u);
    EXPECT_EQ(pool.shared_list()[0].capacity(), 300u);
    // A budget of 0 empties the pool, since these buffers all have a size above 0.
    pool.trim(0);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // The pool still lends.
    EXPECT_EQ(pool.get(64, al(8)).capacity(), 64u);
}

TEST(BufferPool, TrimFreesEveryBufferPastTheLargest) {
    // A pool left between reads keeps small buffers only, however few bytes the large ones would leave it.
    BufferPool pool;
    {
        PoolBuf a = pool.get(100, al(8));
        PoolBuf b = pool.get(5000, al(8));
        PoolBuf c = pool.get(200, al(4096));
        PoolBuf d = pool.get(6000, al(4096));
        PoolBuf e = pool.get(300, al(8));
    }
    // The budget of 1 MiB would hold all five buffers, so only the limit of 1000 per buffer takes
    // effect. The 5000 and the 6000 go, leaving 300 + 100 + 200.
    pool.trim(1 << 20, 1000);
    EXPECT_EQ(pool.kept_bytes(), 600u);
    for (const RawAlignedBytes& buf : pool.shared_list()) EXPECT_LE(buf.capacity(), 1000u);
    for (const auto& [a, list] : pool.aligned_lists()) {
        for (const RawAlignedBytes& buf : list) EXPECT_LE(buf.capacity(), 1000u);
    }
    // Within the largest, the bytes in all still bound it.
    pool.trim(350, 1000);
    // The shared list's last return, the 100, is kept. The 300 before it would make 400, over the
    // budget of 350, and goes, while the aligned list's 200 still fits: 100 + 200 = 300.
    EXPECT_EQ(pool.kept_bytes(), 300u);
}

TEST(BufferPool, LargeAlignmentsGetSortedListsOfTheirOwn) {
    BufferPool pool;
    // Alignments above 64 get a list each. 128 comes twice and the second request reuses the first
    // buffer, so five requests leave four lists of one buffer.
    for (std::uint16_t a : {128, 256, 128, 32768, 4096}) {
        PoolBuf b = pool.get(10, al(a));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % a, 0u) << a;
        EXPECT_EQ(b.alignment(), a);
    }
    EXPECT_EQ(aligned_keys(pool), (std::vector<std::uint16_t>{128, 256, 4096, 32768}));
    for (const auto& [a, list] : pool.aligned_lists()) EXPECT_EQ(list.size(), 1u) << a.get();
    EXPECT_TRUE(pool.shared_list().empty());

    // Asking for a class that has no list yet creates an empty one, placed in sorted order between
    // 256 and 4096.
    auto [list, class_align] = pool.get_pool(al(512));
    EXPECT_EQ(class_align, 512u);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(aligned_keys(pool), (std::vector<std::uint16_t>{128, 256, 512, 4096, 32768}));
}

TEST(BufferPool, ReuseWhenBigEnoughElseReplace) {
    BufferPool pool;
    std::uint8_t* first;
    {
        PoolBuf b = pool.get(100, al(8));
        // Kept so that the next request can be shown to return the same memory.
        first = b.data();
        b.data()[99] = 7;
    }
    {
        PoolBuf b = pool.get(50, al(8));
        EXPECT_EQ(b.data(), first);
        // The capacity is that of the reused buffer, not the 50 asked for, so callers must not
        // read the request size from it.
        EXPECT_EQ(b.capacity(), 100u);
        EXPECT_EQ(b.data()[99], 7);  // contents are kept
        // A lent buffer is taken off its list, so two borrowers cannot get the same one.
        EXPECT_TRUE(pool.shared_list().empty());
    }
    ASSERT_EQ(pool.shared_list().size(), 1u);
    {
        PoolBuf b = pool.get(200, al(8));
        EXPECT_EQ(b.capacity(), 200u);
        // The 100-byte buffer was released, not kept.
        EXPECT_TRUE(pool.shared_list().empty());
    }
    EXPECT_EQ(pool.shared_list().size(), 1u);
    EXPECT_EQ(pool.shared_list().back().capacity(), 200u);
}

TEST(BufferPool, TheSmallestKeptBufferThatHoldsTheRequestIsLent) {
    BufferPool pool;
    // The optionals let the test choose the order of return: 1000, then 10, then 500. The most
    // recently returned buffer is thus neither the smallest nor the largest.
    std::optional<PoolBuf> large(pool.get(1000, al(1)));
    std::optional<PoolBuf> small(pool.get(10, al(1)));
    std::optional<PoolBuf> middle(pool.get(500, al(1)));
    std::uint8_t* large_data = large->data();
    std::uint8_t* small_data = small->data();
    std::uint8_t* middle_data = middle->data();
    large.reset();
    small.reset();
    middle.reset();
    ASSERT_EQ(pool.shared_list().size(), 3u);
    // A small request takes the small buffer, not the most recently returned or the large one.
    PoolBuf a = pool.get(8, al(1));
    EXPECT_EQ(a.data(), small_data);
    // Both the 500 and the 1000 could hold 400 bytes; the smaller one is lent and the larger stays
    // free.
    PoolBuf b = pool.get(400, al(1));
    EXPECT_EQ(b.data(), middle_data);
    ASSERT_EQ(pool.shared_list().size(), 1u);
    EXPECT_EQ(pool.shared_list()[0].data(), large_data);
}

TEST(BufferPool, ARequestNoKeptBufferHoldsTakesTheMostRecentlyReturnedOutOfThePool) {
    BufferPool pool;
    std::optional<PoolBuf> a(pool.get(1000, al(1)));
    std::optional<PoolBuf> b(pool.get(10, al(1)));
    std::uint8_t* a_data = a->data();
    // The 1000-byte buffer goes back first and the 10-byte one last, so the miss below must free
    // the 10-byte one.
    a.reset();
    b.reset();
    ASSERT_EQ(pool.shared_list().size(), 2u);
    // The pool grows only with the buffers lent at once: the miss frees one kept buffer.
    PoolBuf c = pool.get(5000, al(1));
    EXPECT_NE(c.data(), a_data);
    EXPECT_EQ(c.capacity(), 5000u);
    // One buffer was freed for the miss, and the larger one, returned earlier, is still kept.
    ASSERT_EQ(pool.shared_list().size(), 1u);
    EXPECT_EQ(pool.shared_list()[0].data(), a_data);
}

TEST(BufferPool, KeptBytesFollowLendingReturnsMissesTrimsAndMoves) {
    BufferPool pool;
    // Adds up the capacities again from the lists, as an independent check on the running count
    // behind kept_bytes().
    const auto listed = [](const BufferPool& p) {
        std::size_t bytes = 0;
        for (const auto& b : p.shared_list()) bytes += b.capacity();
        for (const auto& [align, list] : p.aligned_lists()) {
            for (const auto& b : list) bytes += b.capacity();
        }
        return bytes;
    };
    {
        PoolBuf a = pool.get(100, al(1));
        PoolBuf b = pool.get(300, al(128));
        PoolBuf c = pool.get(200, al(1));
    }
    EXPECT_EQ(pool.kept_bytes(), 600u);
    {
        PoolBuf exact = pool.get(200, al(1));  // an exact fit leaves the list
        EXPECT_EQ(pool.kept_bytes(), 400u);
        // Of the shared buffers only the 100 is left, and it is too small. It is freed, and 300
        // bytes remain in the aligned list.
        PoolBuf miss = pool.get(5000, al(1));  // a miss takes the most recently returned out of the pool
        EXPECT_EQ(pool.kept_bytes(), listed(pool));
    }
    EXPECT_EQ(pool.kept_bytes(), listed(pool));
    // The lists now hold 5000 and 200 shared plus 300 aligned. The 200 came back last and stays;
    // either of the others would pass 400.
    pool.trim(400);
    EXPECT_EQ(pool.kept_bytes(), listed(pool));
    EXPECT_LE(pool.kept_bytes(), 400u);
    // Moving is allowed at this point because nothing is lent any more.
    BufferPool moved(std::move(pool));
    EXPECT_EQ(moved.kept_bytes(), listed(moved));
    // The pool is read after the move on purpose: its count must drop to 0 along with the buffers
    // it gave up.
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(BufferPool, ZeroLengthRequests) {
    BufferPool pool;
    {
        PoolBuf z = pool.get(0, al(4));
        EXPECT_EQ(z.capacity(), 0u);
        // No memory stands behind a zero-length buffer. Its address is the class alignment itself,
        // so it is non-null and aligned but must not be read or written.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z.data()), 64u);
    }
    // Even an empty buffer goes back to the list and is lent again.
    ASSERT_EQ(pool.shared_list().size(), 1u);
    EXPECT_EQ(pool.shared_list()[0].capacity(), 0u);
    {
        PoolBuf z = pool.get(0, al(4));
        EXPECT_EQ(z.capacity(), 0u);
        EXPECT_TRUE(pool.shared_list().empty());
    }
    {
        PoolBuf ten = pool.get(10, al(4));
        EXPECT_EQ(ten.capacity(), 10u);
        // The kept zero-length buffer cannot hold 10 bytes, so this is a miss that takes it out of
        // the pool.
        EXPECT_TRUE(pool.shared_list().empty());
    }
    {
        // On a non-empty list a zero-length request takes whatever was returned last.
        PoolBuf z = pool.get(0, al(4));
        EXPECT_EQ(z.capacity(), 10u);
    }
    PoolBuf big = pool.get(0, al(1024));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()), 1024u);
}

TEST(BufferPool, CapacityOverflowIsFatalAndReleasesTheTakenBuffer) {
    BufferPool pool;
    { PoolBuf b = pool.get(16, al(1)); }
    ASSERT_EQ(pool.shared_list().size(), 1u);
    // With 64-bit pointers this is 2^63 - 64, the largest size that can be rounded up to a
    // multiple of 64 without passing 2^63 - 64. One byte more is refused before any allocation.
    const std::size_t limit = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) + 1 - 64;
    EXPECT_EQ(panic_message([&] { pool.get(limit + 1, al(1)); }), "capacity overflow");
    // The request first took the 16-byte buffer off the list as a miss. The panic must release it
    // and must not leave it counted as lent.
    EXPECT_TRUE(pool.shared_list().empty());
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_EQ(panic_message([&] { pool.get(std::numeric_limits<std::size_t>::max(), al(4096)); }), "capacity overflow");
}

TEST(BufferPool, PanicWhileLentLeavesNothingLent) {
    BufferPool pool;
    auto message = panic_message([&] {
        PoolBuf a = pool.get(64, al(8));
        PoolBuf b = pool.get(128, al(256));
        std::vector<PoolBuf> more;
        // Growing the vector moves the buffers already in it, and a move must neither return a
        // buffer nor count it twice; the five lent below confirm this.
        for (int i = 0; i < 3; ++i) more.push_back(pool.get(32, al(16)));
        EXPECT_EQ(pool.lent_count(), 5u);
        qel::panic("attempt to divide by zero");
    });
    EXPECT_EQ(message, "attempt to divide by zero");
    EXPECT_EQ(pool.lent_count(), 0u);
    // The 64-byte buffer and the three of 32 bytes share the class of 64. The one aligned to 256
    // goes to its own list.
    EXPECT_EQ(pool.shared_list().size(), 4u);
    ASSERT_EQ(pool.aligned_lists().size(), 1u);
    EXPECT_EQ(pool.aligned_lists()[0].second.size(), 1u);
}

TEST(BufferPool, MovedBufferReturnsOnce) {
    BufferPool pool;
    {
        PoolBuf a = pool.get(8, al(1));
        // a is empty after this and gives nothing back at the end of the scope.
        PoolBuf b = std::move(a);
        PoolBuf c = pool.get(8, al(1));
        c = std::move(b);  // c's own buffer goes back here
        EXPECT_EQ(pool.shared_list().size(), 1u);
    }
    // Only c still holds a buffer at the end of the scope, which adds one to the one already
    // returned.
    EXPECT_EQ(pool.shared_list().size(), 2u);
    EXPECT_EQ(pool.lent_count(), 0u);
}

TEST(BufferPool, MovingAPoolWithLentBuffersIsFatal) {
    BufferPool pool;
    PoolBuf b = pool.get(8, al(1));
    // A lent buffer keeps a pointer to its pool, so after a move it would return to the wrong
    // object. The move stops instead.
    EXPECT_EQ(panic_message([&] { BufferPool moved(std::move(pool)); }),
              "assertion failed: a BufferPool moved while buffers are lent");
}

TEST(AlignedBytes, AmortisedGrowth) {
    RawAlignedBytes raw(RuntimeAlign::make(128));
    // Before the first allocation the address is just the alignment, as with zero-length requests
    // to the pool.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw.data()), 128u);
    raw.grow_amortized(0, 3);
    // Growth has a floor of 8 bytes, so a need of 3 still gives 8.
    EXPECT_EQ(raw.capacity(), 8u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw.data()) % 128, 0u);

    RawAlignedBytes ten = RawAlignedBytes::allocate(10, RuntimeAlign::make(64));
    for (int i = 0; i < 10; ++i) ten.data()[i] = static_cast<std::uint8_t>(i + 1);
    // The arguments are the bytes in use and the bytes to add. 11 are needed and twice the old
    // capacity is 20, so the larger value wins.
    ten.grow_amortized(10, 1);
    EXPECT_EQ(ten.capacity(), 20u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ten.data()[i], i + 1);
    // Here the need of 20 + 80 = 100 is more than twice 20, so the capacity is exactly 100.
    ten.grow_amortized(20, 80);
    EXPECT_EQ(ten.capacity(), 100u);
    EXPECT_EQ(ten.data()[9], 10);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ten.data()) % 64, 0u);

    // The sum itself overflows in this call. In the next one the sum fits, but the size is too
    // large to allocate once aligned.
    EXPECT_EQ(panic_message([&] { ten.grow_amortized(std::numeric_limits<std::size_t>::max(), 1); }),
              "capacity overflow");
    EXPECT_EQ(panic_message([&] { ten.grow_amortized(0, std::numeric_limits<std::size_t>::max() / 2); }),
              "capacity overflow");
    EXPECT_EQ(ten.capacity(), 100u);  // unchanged by the failures
}

TEST(AlignedBytes, AlignmentMustBeAPowerOfTwo) {
    EXPECT_EQ(panic_message([] { RuntimeAlign::make(48); }), "alignment (48) is not a power of two.");
    EXPECT_EQ(panic_message([] { RuntimeAlign::make(0); }), "alignment (0) is not a power of two.");
    // 1 is the smallest alignment accepted; 0 is refused like any other value that is not a power
    // of two.
    EXPECT_EQ(RuntimeAlign::make(1).get(), 1u);
}

TEST(AlignedBytes, ScratchVectorGrowsOnlyWhenShort) {
    AlignedVec v(RuntimeAlign::make(64));
    v.resize_uninit(100);
    EXPECT_EQ(v.size(), 100u);
    EXPECT_EQ(v.capacity(), 100u);
    const std::uint8_t* data = v.data();
    v.clear();
    // Clearing keeps the memory, and 60 fits in the 100 already there, so the address does not
    // change.
    v.resize_uninit(60);
    EXPECT_EQ(v.data(), data);
    v.resize_uninit(150);
    // 150 no longer fits, and twice the old capacity of 100 is more than the need, so it grows to
    // 200.
    EXPECT_EQ(v.capacity(), 200u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
}

}  // namespace
