// Strided buffers: byte access per variant, the destination check and destination materialisation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "qel/src/storage/buf.hpp"

namespace {

using qel::Alignment;
using qel::ErrorKind;
using qel::storage::buf::check_out_buf;
using qel::storage::buf::materialize_out_buf;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;
using qel::util::buf_pool::BufferPool;

template <class F>
std::string panic_message(F&& f) {
    try {
        f();
    } catch (const qel::Panic& p) {
        return p.message;
    }
    return "<no panic>";
}

Alignment al(std::uint16_t v) { return *Alignment::from_u64(v); }

TEST(StridedBuf, ByteAccessPerVariant) {
    BufferPool pool;
    std::array<std::uint8_t, 32> memory{};

    StridedBuf ro = StridedBuf::read_only(memory.data(), 32, Strides{8, 1});
    EXPECT_TRUE(ro.is_read_only());
    EXPECT_EQ(ro.ndim(), 2u);
    EXPECT_EQ(ro.data().data(), memory.data());
    EXPECT_EQ(ro.data().size(), 32u);
    EXPECT_FALSE(ro.data_mut_opt().has_value());
    EXPECT_EQ(panic_message([&] { ro.data_mut(); }), "data_mut on a read-only StridedBuf view");

    StridedBuf wv = StridedBuf::writable(memory.data() + 4, 28, Strides{-4});
    EXPECT_EQ(wv.data_mut().data(), memory.data() + 4);
    EXPECT_EQ(wv.data_mut().size(), 28u);
    EXPECT_EQ(wv.strides()[0], -4);

    StridedBuf owned = StridedBuf::owned(16, pool.get(64, al(8)), Strides{0, 0, 4});
    const std::uint8_t* base = std::get<StridedBuf::Owned>(owned.variant()).buf.data();
    EXPECT_EQ(owned.data().data(), base + 16);
    EXPECT_EQ(owned.data().size(), 48u);
    EXPECT_EQ(owned.data_mut().size(), 48u);

    // An offset equal to the capacity is an empty region at the end; beyond it is fatal.
    StridedBuf at_end = StridedBuf::owned(64, pool.get(64, al(8)), Strides{});
    EXPECT_EQ(at_end.data().size(), 0u);
    StridedBuf past = StridedBuf::owned(65, pool.get(64, al(8)), Strides{});
    EXPECT_EQ(panic_message([&] { past.data(); }), "range start index 65 out of range for slice of length 64");
    EXPECT_EQ(panic_message([&] { past.data_mut(); }), "range start index 65 out of range for slice of length 64");
}

TEST(StridedBuf, DroppingAnOwnedBufferReturnsItsMemory) {
    BufferPool pool;
    const std::uint8_t* data;
    {
        StridedBuf a = StridedBuf::owned(0, pool.get(40, al(4)), Strides{4});
        StridedBuf b = std::move(a);  // the moved-from buffer returns nothing
        data = b.data().data();
        EXPECT_EQ(pool.lent_count(), 1u);
    }
    EXPECT_EQ(pool.lent_count(), 0u);
    StridedBuf c = StridedBuf::owned(0, pool.get(40, al(2)), Strides{4});
    EXPECT_EQ(c.data().data(), data);
}

TEST(StridedBuf, RestridingKeepsTheMemoryAndCopyFromWritesThroughBothStrides) {
    BufferPool pool;
    auto lent = pool.get(64, al(4));
    const std::uint8_t* base = lent.data();
    StridedBuf owned = StridedBuf::owned(8, std::move(lent), Strides{12, 4});
    StridedBuf again = std::move(owned).with_strides(Strides{0, 4, 0});
    EXPECT_TRUE(again.is_owned());
    EXPECT_EQ(again.data().data(), base + 8);
    EXPECT_EQ(again.strides(), (Strides{0, 4, 0}));

    // A 2 x 3 box of u16 from a source repeating its one row, into a column-major destination.
    const std::array<std::uint16_t, 3> row{1, 2, 3};
    std::array<std::uint16_t, 8> dst{};
    StridedBuf out = StridedBuf::writable(dst.data(), sizeof(dst), Strides{2, 4});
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

    // Neither side may be addressed beyond its memory, whichever way its strides run.
    const char* outside_dst = "assertion failed: the box lies inside the destination buffer";
    StridedBuf short_dst = StridedBuf::writable(dst.data(), 11, Strides{2, 4});
    EXPECT_EQ(panic_message([&] { short_dst.copy_from({src, sizeof(row)}, src_strides, extents, u16); }), outside_dst);
    StridedBuf backwards = StridedBuf::writable(dst.data() + 4, 12, Strides{2, -4});
    EXPECT_EQ(panic_message([&] { backwards.copy_from({src, sizeof(row)}, src_strides, extents, u16); }),
              outside_dst);
    StridedBuf huge = StridedBuf::writable(dst.data(), sizeof(dst), Strides{2, PTRDIFF_MAX});
    EXPECT_EQ(panic_message([&] { huge.copy_from({src, sizeof(row)}, src_strides, extents, u16); }), outside_dst);
    StridedBuf fine = StridedBuf::writable(dst.data(), 12, Strides{2, 4});
    EXPECT_EQ(panic_message([&] { fine.copy_from({src, 5}, src_strides, extents, u16); }),
              "assertion failed: the box lies inside the source buffer");
    EXPECT_EQ(panic_message([&] { fine.copy_from({src, 6}, src_strides, extents, u16); }), "<no panic>");
}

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
    const Row rows[] = {
        {nullptr, nullptr},
        {&w3, nullptr},
        {&w2, "out buffer has 2 strides but array has 3 dimensions"},
        {&r3, "out buffer must be a writable destination, not a read-only view"},
        {&r2, "out buffer has 2 strides but array has 3 dimensions"},
    };
    for (const Row& r : rows) {
        auto res = check_out_buf(r.out, shape3);
        if (r.message == nullptr) {
            EXPECT_TRUE(res.has_value());
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_EQ(res.error().message(), r.message);
        }
    }
}

TEST(MaterializeOutBuf, PooledLayoutFollowsTheOrder) {
    struct Row {
        std::vector<std::size_t> extents;
        std::uint16_t itemsize;
        std::vector<std::uint8_t> order;
        std::size_t bytes;
        std::vector<std::ptrdiff_t> strides;
    };
    const Row rows[] = {
        {{2, 3}, 4, {0, 1}, 24, {12, 4}},
        {{2, 3}, 4, {1, 0}, 24, {4, 8}},
        {{}, 4, {}, 4, {}},
        {{2, 3, 5}, 2, {2, 0, 1}, 60, {6, 2, 12}},
        {{4, 0}, 8, {0, 1}, 0, {0, 8}},
    };
    for (const Row& r : rows) {
        BufferPool pool;
        auto res = materialize_out_buf(nullptr, pool, r.extents, r.itemsize, al(r.itemsize), r.order);
        ASSERT_TRUE(res.has_value());
        ASSERT_TRUE(res->is_owned());
        const auto& owned = std::get<StridedBuf::Owned>(res->variant());
        EXPECT_EQ(owned.offset, 0u);
        EXPECT_EQ(owned.buf.capacity(), r.bytes);
        EXPECT_EQ(std::vector<std::ptrdiff_t>(res->strides().begin(), res->strides().end()), r.strides);
        EXPECT_EQ(pool.lent_count(), 1u);
    }
}

TEST(MaterializeOutBuf, CallerDestinationBecomesAWritableView) {
    BufferPool pool;
    StridedBuf owned = StridedBuf::owned(16, pool.get(64, al(8)), Strides{-8, 24});
    auto view = materialize_out_buf(&owned, pool, std::vector<std::size_t>{2, 3}, 8, al(8),
                                    std::vector<std::uint8_t>{0, 1});
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(std::holds_alternative<StridedBuf::WritableView>(view->variant()));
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
    EXPECT_EQ(panic_message([&] {
                  (void)materialize_out_buf(&r, pool, std::vector<std::size_t>{2, 3}, 2, al(2),
                                            std::vector<std::uint8_t>{0, 1});
              }),
              "data_mut on a read-only StridedBuf view");
}

TEST(MaterializeOutBuf, BadOrderIsFatalAndReturnsTheBuffer) {
    BufferPool pool;
    EXPECT_EQ(panic_message([&] {
                  (void)materialize_out_buf(nullptr, pool, std::vector<std::size_t>{2, 3}, 4, al(4),
                                            std::vector<std::uint8_t>{0, 2});
              }),
              "index out of bounds: the len is 2 but the index is 2");
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_EQ(pool.shared_list().size(), 1u);
}

TEST(MaterializeOutBuf, OversizedRegionsAreRefused) {
    BufferPool pool;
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
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
        auto res = materialize_out_buf(nullptr, pool, r.extents, r.itemsize, al(1), order);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(res.error().message(), r.message);
    }
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_TRUE(pool.shared_list().empty());
}

}  // namespace
