// The filter interface: each kind's implementation, its use of the dtype's itemsize and of the pool.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qel/src/codec/filter.hpp"
#include "qel/src/codec/filter/bit_shuffle.hpp"
#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace {

using qel::Dtype;
using qel::ScalarKind;
using qel::codec::filter::Filter;
using qel::codec::filter::filter_impl;
using qel::util::buf_pool::BufferPool;
using Bytes = std::vector<std::byte>;

// The same length and seed give the same bytes on each run, so a failure can be repeated. Each
// byte takes the low eight bits of its own 64-bit draw.
Bytes random_bytes(std::size_t len, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

// A 12-byte struct: the element is the whole item, not its scalars.
Dtype struct12() {
    // The F32 fills bytes 0 to 3 and the I64 bytes 4 to 11, so the 12-byte item has no padding.
    // Offset 4 is not a multiple of eight, hence the alignment of one passed below.
    std::vector<qel::dtype::Field> fields = {{"a", 0, Dtype::scalar(ScalarKind::F32)},
                                             {"b", 4, Dtype::scalar(ScalarKind::I64)}};
    return Dtype::new_struct(std::move(fields), {}, 12, qel::Alignment::of(1)).value();
}

// Each kind runs its own filter with the dtype's itemsize (sub-arrays and structs included).
TEST(FilterImpl, KindsRunTheirFilterWithTheItemsize) {
    Dtype c64 = Dtype::scalar(ScalarKind::ComplexF64);
    Dtype sub = Dtype::scalar(ScalarKind::F32);
    const std::uint16_t two[] = {2};
    // Two F32 scalars per element make an itemsize of 8, not 4. The filter must shuffle by that
    // whole size.
    ASSERT_TRUE(sub.set_shape(two).has_value());
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::F32), c64, sub, struct12()};
    BufferPool pool;
    for (const Dtype& dtype : dtypes) {
        const std::size_t s = dtype.itemsize();
        // 37 elements are four groups of eight and five left over, so the count is not a multiple
        // of eight, which matters to a shuffle of bits.
        const Bytes src = random_bytes(s * 37, s);
        Bytes expected(src.size()), got(src.size()), back(src.size()), scratch(src.size());

        qel::codec::filter::byte_shuffle::encode(src, expected, s);
        filter_impl(Filter::ByteShuffle).encode(src, got, dtype, pool);
        EXPECT_EQ(got, expected) << dtype.debug();
        filter_impl(Filter::ByteShuffle).decode(got, back, dtype, pool);
        EXPECT_EQ(back, src) << dtype.debug();

        // This overwrites the byte shuffle's expected result. The direct call is handed its
        // scratch buffer, while the call through the interface gets only the pool.
        qel::codec::filter::bit_shuffle::encode(src, expected, s, scratch);
        filter_impl(Filter::BitShuffle).encode(src, got, dtype, pool);
        EXPECT_EQ(got, expected) << dtype.debug();
        filter_impl(Filter::BitShuffle).decode(got, back, dtype, pool);
        EXPECT_EQ(back, src) << dtype.debug();
    }
}

// The byte shuffle takes nothing from the pool; the bit shuffle takes one buffer per call, gives it back,
// and reuses it for the next block of the same size.
TEST(FilterImpl, PoolUse) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const Bytes src = random_bytes(8 * 100, 1);
    Bytes dst(src.size());
    BufferPool pool;

    filter_impl(Filter::ByteShuffle).encode(src, dst, f64, pool);
    // The pool started empty, so a buffer taken and given back would show up in this list.
    EXPECT_TRUE(pool.shared_list().empty());

    filter_impl(Filter::BitShuffle).encode(src, dst, f64, pool);
    EXPECT_EQ(pool.lent_count(), 0u);
    ASSERT_EQ(pool.shared_list().size(), 1u);
    // The address is kept only to be compared after the decode.
    const std::uint8_t* buffer = pool.shared_list()[0].data();
    // 100 elements rounded down to a multiple of eight are 96, which is 768 of the 800 source
    // bytes.
    EXPECT_GE(pool.shared_list()[0].capacity(), 8u * 96);

    Bytes back(src.size());
    filter_impl(Filter::BitShuffle).decode(dst, back, f64, pool);
    EXPECT_EQ(back, src);
    ASSERT_EQ(pool.shared_list().size(), 1u);
    // One listed buffer at the old address means the decode borrowed the encode's buffer and
    // returned it. A fresh allocation would have left a second entry or another address.
    EXPECT_EQ(pool.shared_list()[0].data(), buffer);
}

TEST(FilterImpl, UnequalLengthsAreFatalAndReturnThePoolBuffer) {
    const Dtype u16 = Dtype::scalar(ScalarKind::U16);
    // Eight and nine whole U16 elements: both lengths are multiples of the itemsize, so only their
    // inequality can be at fault.
    Bytes sixteen(16), eighteen(18);
    BufferPool pool;
    for (Filter kind : {Filter::ByteShuffle, Filter::BitShuffle}) {
        for (bool forward : {true, false}) {
            // If the call returns without a panic, this text stays and the comparison below fails.
            std::string message = "<no panic>";
            try {
                if (forward)
                    filter_impl(kind).encode(sixteen, eighteen, u16, pool);
                else
                    filter_impl(kind).decode(sixteen, eighteen, u16, pool);
            } catch (const qel::Panic& p) { message = p.message; }
            EXPECT_EQ(message, "assertion failed: source and destination have equal lengths");
            // The count must be back at zero after the exception has unwound the call, so the
            // buffer's return cannot depend on a normal exit.
            EXPECT_EQ(pool.lent_count(), 0u);
        }
    }
}

}  // namespace
