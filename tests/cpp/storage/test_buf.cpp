// Strided buffers: byte access per variant, the destination check and destination materialisation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qel/src/storage/buf.hpp"
#include "tests/cpp/support/panic.hpp"
#include "tests/cpp/support/strided.hpp"

namespace {

using qel::Alignment;
using qel::ErrorKind;
using qel::storage::buf::check_out_buf;
using qel::storage::buf::materialize_out_buf;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;
using qel::util::buf_pool::BufferPool;

using qel_test::panic_message;

// The lookup result is dereferenced unchecked, so pass a value that Alignment accepts; the tests
// here use 1, 2, 4 and 8.
Alignment al(std::uint16_t v) { return *Alignment::from_u64(v); }

// An element description of any (itemsize, alignment): only these two matter to a copy.
qel::Dtype element(std::uint16_t itemsize, std::uint16_t alignment) {
    return qel::Dtype::from_static_fields({}, qel::dtype::StructLayout::Aligned, {}, itemsize, al(alignment));
}

// A view reports the pointer and length it was given, while an owned buffer reports what lies
// between its offset and the end of its pooled memory. Strides play no part in data(): they are
// carried along for whoever walks the region.
TEST(StridedBuf, ByteAccessPerVariant) {
    BufferPool pool;
    std::array<std::uint8_t, 32> memory{};

    StridedBuf ro = StridedBuf::read_only(memory.data(), 32, Strides{8, 1});
    EXPECT_TRUE(ro.is_read_only());
    EXPECT_EQ(ro.ndim(), 2u);
    EXPECT_EQ(ro.data().data(), memory.data());
    EXPECT_EQ(ro.data().size(), 32u);
    // Mutable access can be asked for in two ways: data_mut_opt answers with an empty optional on
    // a read-only view, data_mut panics.
    EXPECT_FALSE(ro.data_mut_opt().has_value());
    EXPECT_EQ(panic_message([&] { ro.data_mut(); }), "data_mut on a read-only StridedBuf view");

    // The pointer names the first element, not the lowest address, so a stride of -4 walks towards
    // memory.data() while data_mut() still starts at + 4 and spans the 28 bytes after it.
    StridedBuf wv = StridedBuf::writable(memory.data() + 4, 28, Strides{-4});
    EXPECT_EQ(wv.data_mut().data(), memory.data() + 4);
    EXPECT_EQ(wv.data_mut().size(), 28u);
    EXPECT_EQ(wv.strides()[0], -4);

    // Offset 16 into 64 lent bytes leaves 64 - 16 = 48. The buffer has been moved into the
    // variant, so its base address is read back from there.
    StridedBuf owned = StridedBuf::owned(16, pool.get(64, al(8)), Strides{0, 0, 4});
    const std::uint8_t* base = std::get<StridedBuf::Owned>(owned.variant()).buf.data();
    EXPECT_EQ(owned.data().data(), base + 16);
    EXPECT_EQ(owned.data().size(), 48u);
    EXPECT_EQ(owned.data_mut().size(), 48u);

    // An offset equal to the capacity is an empty region at the end; beyond it is fatal.
    StridedBuf at_end = StridedBuf::owned(64, pool.get(64, al(8)), Strides{});
    EXPECT_EQ(at_end.data().size(), 0u);
    // Construction accepts the bad offset; it is caught when the bytes are asked for, by the const
    // and the mutable accessor alike.
    StridedBuf past = StridedBuf::owned(65, pool.get(64, al(8)), Strides{});
    EXPECT_EQ(panic_message([&] { past.data(); }), "range start index 65 out of range for slice of length 64");
    EXPECT_EQ(panic_message([&] { past.data_mut(); }), "range start index 65 out of range for slice of length 64");
}

// Ownership of pooled memory follows the move: a and b both get destroyed at the end of the inner
// scope, yet the pool must see a single return.
TEST(StridedBuf, DroppingAnOwnedBufferReturnsItsMemory) {
    BufferPool pool;
    const std::uint8_t* data;
    {
        StridedBuf a = StridedBuf::owned(0, pool.get(40, al(4)), Strides{4});
        StridedBuf b = std::move(a);  // the moved-from buffer returns nothing
        data = b.data().data();
        // Both objects are still alive here, but there is one loan, now held by b.
        EXPECT_EQ(pool.lent_count(), 1u);
    }
    EXPECT_EQ(pool.lent_count(), 0u);
    // The pool hands the same memory out again for an equal size and a smaller alignment. The
    // equal address shows that the buffer went back to the pool instead of being freed.
    StridedBuf c = StridedBuf::owned(0, pool.get(40, al(2)), Strides{4});
    EXPECT_EQ(c.data().data(), data);
}

// with_strides replaces the strides alone, and copy_from addresses source and destination each by
// its own strides over a shared box of extents.
TEST(StridedBuf, RestridingKeepsTheMemoryAndCopyFromWritesThroughBothStrides) {
    BufferPool pool;
    auto lent = pool.get(64, al(4));
    // The address is noted before the move below, after which lent no longer holds the buffer.
    const std::uint8_t* base = lent.data();
    StridedBuf owned = StridedBuf::owned(8, std::move(lent), Strides{12, 4});
    // with_strides consumes the buffer, and the number of strides may change, here from two to
    // three. Offset 8 and the loan carry over, so data() stays at base + 8.
    StridedBuf again = std::move(owned).with_strides(Strides{0, 4, 0});
    EXPECT_TRUE(again.is_owned());
    EXPECT_EQ(again.data().data(), base + 8);
    EXPECT_EQ(again.strides(), (Strides{0, 4, 0}));

    // A 2 x 3 box of u16 from a source repeating its one row, into a column-major destination.
    const std::array<std::uint16_t, 3> row{1, 2, 3};
    // Eight slots for a box of six elements: the last two must still be zero after the copy.
    std::array<std::uint16_t, 8> dst{};
    StridedBuf out = StridedBuf::writable(dst.data(), sizeof(dst), Strides{2, 4});
    // Element (i, j) is read from byte 0 * i + 2 * j and written to byte 2 * i + 4 * j. So (1, 2)
    // reads the value 3 at byte 4 and lands at byte 10, which is dst[5].
    const std::ptrdiff_t src_strides[] = {0, 2};
    const std::size_t extents[] = {2, 3};
    const auto* src = reinterpret_cast<const std::uint8_t*>(row.data());
    const qel::Dtype u16 = qel::Dtype::scalar(qel::ScalarKind::U16);
    out.copy_from({src, sizeof(row)}, src_strides, extents, u16);
    EXPECT_EQ(dst, (std::array<std::uint16_t, 8>{1, 1, 2, 2, 3, 3, 0, 0}));

    // An empty box copies nothing; a read-only destination is fatal.
    const std::size_t empty[] = {2, 0};
    std::array<std::uint16_t, 8> untouched{};
    StridedBuf out2 = StridedBuf::writable(untouched.data(), sizeof(untouched), Strides{2, 4});
    out2.copy_from({src, sizeof(row)}, src_strides, empty, u16);
    EXPECT_EQ(untouched, (std::array<std::uint16_t, 8>{}));
    StridedBuf ro = StridedBuf::read_only(dst.data(), sizeof(dst), Strides{2, 4});
    EXPECT_EQ(panic_message([&] { ro.copy_from({src, sizeof(row)}, src_strides, extents, u16); }),
              "data_mut on a read-only StridedBuf view");

    // Neither side may be addressed beyond the end of its memory (negative strides reach back from the first
    // byte into memory the view's owner holds).
    const char* outside_dst = "assertion failed: the box lies inside the destination buffer";
    // The last element, (1, 2), starts at byte 2 + 2 * 4 = 10 and ends at 12. Eleven bytes are
    // therefore one too few, and the 12 given to `fine` below fit exactly.
    StridedBuf short_dst = StridedBuf::writable(dst.data(), 11, Strides{2, 4});
    EXPECT_EQ(panic_message([&] { short_dst.copy_from({src, sizeof(row)}, src_strides, extents, u16); }), outside_dst);
    // Two steps of PTRDIFF_MAX do not fit in ptrdiff_t. The reach must count as outside the buffer
    // rather than wrap round to a small number that passes.
    StridedBuf huge = StridedBuf::writable(dst.data(), sizeof(dst), Strides{2, PTRDIFF_MAX});
    EXPECT_EQ(panic_message([&] { huge.copy_from({src, sizeof(row)}, src_strides, extents, u16); }), outside_dst);
    StridedBuf fine = StridedBuf::writable(dst.data(), 12, Strides{2, 4});
    // The repeated dimension adds nothing to the source's reach: 2 * 2 + 2 = 6 bytes cover it, so
    // 5 fail and 6 pass.
    EXPECT_EQ(panic_message([&] { fine.copy_from({src, 5}, src_strides, extents, u16); }),
              "assertion failed: the box lies inside the source buffer");
    EXPECT_EQ(panic_message([&] { fine.copy_from({src, 6}, src_strides, extents, u16); }), "<no panic>");
}

// check_out_buf reports a destination that cannot be used as an error value, where data_mut would
// panic. Having no destination at all is accepted, since materialize_out_buf then lends one from
// the pool.
TEST(CheckOutBuf, Cases) {
    std::array<std::uint8_t, 8> memory{};
    const std::vector<std::uint64_t> shape3 = {2, 2, 2};
    StridedBuf w2 = StridedBuf::writable(memory.data(), 8, Strides{2, 1});
    StridedBuf w3 = StridedBuf::writable(memory.data(), 8, Strides{4, 2, 1});
    StridedBuf r2 = StridedBuf::read_only(memory.data(), 8, Strides{2, 1});
    StridedBuf r3 = StridedBuf::read_only(memory.data(), 8, Strides{4, 2, 1});
    struct Row {
        const StridedBuf* out;
        const char* message;
    };
    // r2 is wrong in both ways, read-only and one stride short, and must report the strides: their
    // count is compared before writability.
    const Row rows[] = {
        {nullptr, nullptr},
        {&w3, nullptr},
        {&w2, "out buffer has 2 strides but array has 3 dimensions"},
        {&r3, "out buffer must be a writable destination, not a read-only view"},
        {&r2, "out buffer has 2 strides but array has 3 dimensions"},
    };
    for (const Row& r : rows) {
        auto res = check_out_buf(r.out, shape3);
        // A null message stands for a destination that is accepted.
        if (r.message == nullptr) {
            EXPECT_TRUE(res.has_value());
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_EQ(res.error().message(), r.message);
        }
    }
}

// The order lists dimensions from slowest to fastest, and strides are built from its end. For
// extents {2, 3, 5}, itemsize 2 and order {2, 0, 1}, dimension 1 gets stride 2, dimension 0 gets 2
// * 3 = 6 and dimension 2 gets 6 * 2 = 12, making 12 * 5 = 60 bytes. No dimensions means one
// element, and a zero extent means zero bytes.
TEST(MaterializeOutBuf, PooledLayoutFollowsTheOrder) {
    struct Row {
        std::vector<std::size_t> extents;
        std::uint16_t itemsize;
        std::vector<std::uint8_t> order;
        std::size_t bytes;
        std::vector<std::ptrdiff_t> strides;
    };
    const Row rows[] = {
        {{2, 3}, 4, {0, 1}, 24, {12, 4}},          {{2, 3}, 4, {1, 0}, 24, {4, 8}}, {{}, 4, {}, 4, {}},
        {{2, 3, 5}, 2, {2, 0, 1}, 60, {6, 2, 12}}, {{4, 0}, 8, {0, 1}, 0, {0, 8}},
    };
    for (const Row& r : rows) {
        // A new pool per row, so that the count of 1 below belongs to this row's buffer alone. The
        // zero-byte buffer counts as lent too.
        BufferPool pool;
        auto res = materialize_out_buf(nullptr, pool, r.extents, r.itemsize, al(r.itemsize), r.order);
        ASSERT_TRUE(res.has_value());
        ASSERT_TRUE(res->is_owned());
        const auto& owned = std::get<StridedBuf::Owned>(res->variant());
        EXPECT_EQ(owned.offset, 0u);
        // The capacity is the exact byte count of the box, with no rounding up.
        EXPECT_EQ(owned.buf.capacity(), r.bytes);
        EXPECT_EQ(std::vector<std::ptrdiff_t>(res->strides().begin(), res->strides().end()), r.strides);
        EXPECT_EQ(pool.lent_count(), 1u);
    }
}

// With a destination given, the result is a view that borrows its first byte, length and strides.
// The extents, itemsize and order do not change these, and the view must not outlive the caller's
// buffer.
TEST(MaterializeOutBuf, CallerDestinationBecomesAWritableView) {
    BufferPool pool;
    StridedBuf owned = StridedBuf::owned(16, pool.get(64, al(8)), Strides{-8, 24});
    auto view =
        materialize_out_buf(&owned, pool, std::vector<std::size_t>{2, 3}, 8, al(8), std::vector<std::uint8_t>{0, 1});
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(std::holds_alternative<StridedBuf::WritableView>(view->variant()));
    // The view starts at the owned buffer's offset, not at its base, and so spans 64 - 16 = 48
    // bytes.
    EXPECT_EQ(view->data().data(), std::get<StridedBuf::Owned>(owned.variant()).buf.data() + 16);
    EXPECT_EQ(view->data().size(), 48u);
    EXPECT_EQ(view->strides(), (Strides{-8, 24}));
    EXPECT_EQ(pool.lent_count(), 1u);  // nothing lent for it; the owned buffer stays with the caller

    std::array<std::uint8_t, 12> memory{};
    StridedBuf w = StridedBuf::writable(memory.data(), 12, Strides{6, 2});
    auto wv = materialize_out_buf(&w, pool, std::vector<std::size_t>{2, 3}, 2, al(2), std::vector<std::uint8_t>{0, 1});
    ASSERT_TRUE(wv.has_value());
    EXPECT_EQ(wv->data_mut().data(), memory.data());
    EXPECT_EQ(wv->data_mut().size(), 12u);
    EXPECT_EQ(wv->strides(), (Strides{6, 2}));

    StridedBuf r = StridedBuf::read_only(memory.data(), 12, Strides{6, 2});
    // A read-only destination is fatal here, whereas check_out_buf turns it into an error. A
    // caller that wants the error has to run that check first.
    EXPECT_EQ(panic_message([&] {
                  (void)materialize_out_buf(&r, pool, std::vector<std::size_t>{2, 3}, 2, al(2),
                                            std::vector<std::uint8_t>{0, 1});
              }),
              "data_mut on a read-only StridedBuf view");
}

// Index 2 in the order names a dimension that a box of two dimensions does not have.
TEST(MaterializeOutBuf, BadOrderIsFatalAndReturnsTheBuffer) {
    BufferPool pool;
    EXPECT_EQ(panic_message([&] {
                  (void)materialize_out_buf(nullptr, pool, std::vector<std::size_t>{2, 3}, 4, al(4),
                                            std::vector<std::uint8_t>{0, 2});
              }),
              "index out of bounds: the len is 2 but the index is 2");
    // The buffer had already been lent when the bad index was met. Unwinding gives it back, so
    // nothing stays lent and the shared list holds that one buffer.
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_EQ(pool.shared_list().size(), 1u);
}

TEST(MaterializeOutBuf, OversizedRegionsAreRefused) {
    BufferPool pool;
    // The first row's byte count is 2^64, which wraps to 0 in 64 bits. The last row's is 2^63,
    // which fits in size_t but is one more than PTRDIFF_MAX, so the limit is the signed range that
    // strides need.
    const std::size_t big = std::size_t(1) << 32;
    struct Row {
        std::vector<std::size_t> extents;
        std::uint16_t itemsize;
        const char* message;
    };
    const Row rows[] = {
        {{big, big}, 1, "buffer size overflows for extents [4294967296, 4294967296] with itemsize 1"},
        {{big, big / 2}, 4, "buffer size overflows for extents [4294967296, 2147483648] with itemsize 4"},
        {{std::size_t(1) << 62}, 2, "buffer size overflows for extents [4611686018427387904] with itemsize 2"},
    };
    for (const Row& r : rows) {
        std::vector<std::uint8_t> order(r.extents.size());
        // The identity order is valid for any number of dimensions, which leaves the size as the
        // sole reason to refuse.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
        auto res = materialize_out_buf(nullptr, pool, r.extents, r.itemsize, al(1), order);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(res.error().message(), r.message);
    }
    // The size is settled before the pool is asked: nothing is lent and, unlike after a bad order,
    // nothing was returned either.
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_TRUE(pool.shared_list().empty());
}

// Random strided views on both sides (permuted, gapped, reversed and, for the source, broadcast or arbitrary
// strides), into a caller's view and into a pooled buffer whose region starts inside it; every byte of the
// destination memory, gaps included, must equal a naive element-by-element copy.
TEST(CopyFrom, RandomViewsMatchNaiveCopy) {
    struct Layout {
        std::uint16_t itemsize, alignment;
    };
    // Sizes that are no power of two (3 and 12) and alignments below the itemsize are mixed in
    // with the plain cases. Each layout gets 2000 / 8 = 250 rounds.
    const Layout layouts[] = {{1, 1}, {2, 2}, {3, 1}, {4, 4}, {8, 8}, {8, 4}, {12, 4}, {16, 8}};
    // The fixed seed repeats the same rounds on each run, so the round number in the trace is
    // enough to find a failure again.
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> pick(0, 99);
    BufferPool pool;
    for (int round = 0; round < 2000; ++round) {
        const Layout l = layouts[round % std::size(layouts)];
        const std::ptrdiff_t b = l.itemsize;
        const std::size_t ndim = pick(rng) % 6;
        std::vector<std::size_t> shape;
        for (std::size_t k = 0; k < ndim; ++k) {
            const int p = pick(rng);
            // Three dimensions in a hundred are empty. A lone dimension is otherwise 4 to 100
            // long, and with several dimensions each is kept to 1 to 5 so that the box stays
            // small.
            shape.push_back(p < 3 ? 0 : ndim == 1 ? 1 + p : 1 + p % 5);
        }
        // Builds strides from the innermost dimension of a possibly shuffled order outwards. With
        // itemsize 4, shape {2, 3}, no shuffle and a starting step of 4, dimension 1 gets 4 and
        // dimension 0 gets 12. Destination strides come solely from this growing step, so no two
        // of its elements share bytes and the result does not depend on the order of copying.
        auto layout = [&](bool source) {
            std::vector<std::ptrdiff_t> strides(ndim);
            std::vector<std::size_t> order(ndim);
            for (std::size_t k = 0; k < ndim; ++k) order[k] = k;
            if (pick(rng) < 50) std::shuffle(order.begin(), order.end(), rng);
            // Doubling the starting step leaves a gap of one itemsize after each element, whose
            // bytes the copy must not change.
            std::ptrdiff_t step = b * (pick(rng) < 70 ? 1 : 2);
            const bool arbitrary = source && pick(rng) < 15;
            for (auto k = order.rbegin(); k != order.rend(); ++k) {
                const int p = pick(rng);
                if (arbitrary) {
                    // Any byte stride from -3 * b to 3 * b, multiples of the itemsize or not.
                    // Elements may overlap, which is harmless when they are merely read.
                    strides[*k] = std::ptrdiff_t(pick(rng) % (6 * b + 1)) - 3 * b;
                } else if (source && p < 15) {
                    strides[*k] = 0;
                } else {
                    strides[*k] = p < 25 ? -step : step;
                    // An empty dimension counts as 1 here, otherwise the strides of the dimensions
                    // outside it would collapse to 0.
                    step *= std::ptrdiff_t(std::max<std::size_t>(shape[*k], 1));
                }
            }
            return strides;
        };
        const std::vector<std::ptrdiff_t> dst_strides = layout(false);
        // One round in five or so gives both sides equal strides, which two independent draws
        // would seldom do.
        const std::vector<std::ptrdiff_t> src_strides = pick(rng) < 20 ? dst_strides : layout(true);

        const auto [src_lo, src_bytes] = qel_test::byte_reach(shape, src_strides, l.itemsize);
        const auto [dst_lo, dst_bytes] = qel_test::byte_reach(shape, dst_strides, l.itemsize);
        // The pads move the first byte by 0 to 7, so elements need not sit at their type's
        // alignment. The 8 spare bytes at the end of each side make a write past the box show up
        // in the comparison.
        const std::size_t src_pad = rng() % 8, dst_pad = rng() % 8;
        const auto src = qel_test::random_bytes(src_pad + src_bytes + 8, rng);
        const auto before = qel_test::random_bytes(dst_pad + dst_bytes + 8, rng);
        // The lowest offset is zero or negative, and subtracting it moves the first element up far
        // enough to leave room below. With a pad of 3 and a lowest offset of -24 the first element
        // is at 27; the unsigned wrap-around cancels out.
        const std::size_t src_at = src_pad - std::size_t(src_lo), dst_at = dst_pad - std::size_t(dst_lo);
        auto expected = before;
        qel_test::naive_copy(src.data() + src_at, src_strides, expected.data() + dst_at, dst_strides, shape,
                             l.itemsize);

        const Strides dst_view(std::span<const std::ptrdiff_t>(dst_strides.data(), ndim));
        // The span starts at the first element. Bytes reached through negative strides lie before
        // it but still inside src.
        const std::span<const std::uint8_t> source(src.data() + src_at, src.size() - src_at);
        SCOPED_TRACE(testing::Message() << "round " << round << " itemsize " << b << " ndim " << ndim);

        auto memory = before;
        StridedBuf view = StridedBuf::writable(memory.data() + dst_at, memory.size() - dst_at, dst_view);
        view.copy_from(source, src_strides, shape, element(l.itemsize, l.alignment));
        ASSERT_EQ(memory, expected);

        auto lent = pool.get(before.size(), al(l.alignment));
        std::copy(before.begin(), before.end(), lent.data());
        // Kept for the comparison because lent is moved away on the next line; the memory lives as
        // long as `owned` does.
        const std::uint8_t* base = lent.data();
        // The region starts dst_at bytes into the pooled buffer, so negative strides have bytes to
        // reach back into.
        StridedBuf owned = StridedBuf::owned(dst_at, std::move(lent), dst_view);
        owned.copy_from(source, src_strides, shape, element(l.itemsize, l.alignment));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), base));
    }
}

TEST(CopyFrom, ZeroExtentCopiesNothing) {
    std::array<std::uint8_t, 16> memory{};
    memory.fill(0xab);
    const auto before = memory;
    // Two of these extents multiply to 2^80, beyond 64 bits. The zero must settle the matter
    // before any size is computed, whether it stands first or last.
    const std::size_t huge = std::size_t(1) << 40;
    const std::vector<std::vector<std::size_t>> shapes = {{0}, {3, 0}, {huge, huge, 0}, {0, huge, huge}};
    for (const auto& shape : shapes) {
        // The source is never touched: a null pointer and any strides do.
        const std::vector<std::ptrdiff_t> strides(shape.size(), 4);
        StridedBuf dst = StridedBuf::writable(memory.data(), memory.size(), Strides(std::span(strides)));
        dst.copy_from({}, strides, shape, element(4, 4));
        EXPECT_EQ(memory, before);
    }
}

TEST(CopyFrom, ZeroDimensionalRegionCopiesOneElement) {
    const std::array<std::uint8_t, 12> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::array<std::uint8_t, 14> memory{};
    // With no strides and no extents the box is a single element. It fills bytes 1 to 12, and
    // bytes 0 and 13 are there to catch a write on either side.
    StridedBuf dst = StridedBuf::writable(memory.data() + 1, 13, Strides{});
    dst.copy_from(src, {}, {}, element(12, 4));
    EXPECT_TRUE(std::equal(src.begin(), src.end(), memory.begin() + 1));
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[13], 0);
}

TEST(CopyFrom, ReadOnlyDestinationIsFatalEvenWhenEmpty) {
    std::array<std::uint8_t, 8> memory{};
    StridedBuf ro = StridedBuf::read_only(memory.data(), 8, Strides{4});
    const std::vector<std::ptrdiff_t> strides = {4};
    // Writability is checked before the early exit for an empty box, so a wrong destination is
    // found even when there is nothing to copy.
    EXPECT_EQ(panic_message([&] { ro.copy_from({}, strides, std::vector<std::size_t>{0}, element(4, 4)); }),
              "data_mut on a read-only StridedBuf view");
}

}  // namespace

namespace {

// Whether each position of a box has bytes of its own: what an evaluation in place asks of its destination.
TEST(DistinctPositions, Cases) {
    using qel::storage::buf::distinct_positions;
    struct Case {
        const char* name;
        std::vector<std::ptrdiff_t> strides;
        std::vector<std::size_t> extents;
        std::size_t itemsize;
        bool distinct;
    };
    // In the overlapping rows, a row is 4 * 8 = 32 bytes long but the next starts after 24, so (0,
    // 3) and (1, 0) share bytes 24 to 31. In the interleaved case (0, 2) and (1, 0) both sit at
    // byte 16. A zero stride does no harm where the extent is 1, and an empty box has no positions
    // to clash. Strides that are too few, or whose reach overflows, answer false instead of
    // panicking.
    const Case cases[] = {
        {"row-major", {32, 8}, {5, 4}, 8, true},
        {"column-major", {8, 40}, {5, 4}, 8, true},
        {"a column of a wider row-major table", {64, 8}, {5, 1}, 8, true},
        {"rows with a gap", {48, 8}, {5, 4}, 8, true},
        {"negative strides", {-32, -8}, {5, 4}, 8, true},
        {"a repeated row", {0, 8}, {5, 4}, 8, false},
        {"a repeated dimension of extent 1", {0, 8}, {1, 4}, 8, true},
        {"rows that overlap", {24, 8}, {5, 4}, 8, false},
        {"elements that overlap", {4}, {6}, 8, false},
        {"interleaved dimensions", {16, 8}, {3, 3}, 8, false},
        {"an empty box", {0, 0}, {0, 4}, 8, true},
        {"fewer strides than dimensions", {8}, {5, 4}, 8, false},
        {"a reach past the address space", {8, std::numeric_limits<std::ptrdiff_t>::max()}, {4, 3}, 8, false},
    };
    for (const Case& c : cases) EXPECT_EQ(distinct_positions(c.strides, c.extents, c.itemsize), c.distinct) << c.name;
}

}  // namespace
