// The bitwise family's per-element rules against references that walk the bits one at a time: every pair of
// 8-bit operands, every 8- and 16-bit value of the one-input kernels, random and edge values for the wider
// types, the amount rules of the shifts and rotations, and bool bytes other than 0 and 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "qel/src/ops/bitwise_kernels.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

namespace bw = qel::ops::bitwise;
using qel::Bool;

template <class T>
constexpr unsigned width() {
    return 8 * sizeof(T);
}

// The W-bit pattern of x, and the T whose pattern is p.
template <class T>
std::uint64_t bits_of(T x) {
    // Going through the unsigned type of the same width keeps a negative value from being
    // sign-extended: int8 -1 becomes 0xff, not 64 set bits.
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
}
template <class T>
T from_bits(std::uint64_t p) {
    // Bits above the width are dropped, so callers may pass patterns with anything up there: 0x1ff
    // becomes -1 as int8.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(p));
}
template <class T>
bool bit(T x, unsigned i) {
    // i has to stay below 64, the width of the shifted type. The references below pass only
    // positions inside T.
    return ((bits_of(x) >> i) & 1u) != 0;
}

// References, one bit at a time.
template <class T>
std::uint64_t amount_mod_width(std::uint64_t b) {
    // Since b is a pattern, negative amounts need no case of their own: int8 -9 is 247, and 247 %
    // 8 = 7.
    return b % width<T>();  // the width is a power of two: the low bits of the pattern
}
template <class T>
T ref_shift_left(T a, T b) {
    const unsigned k = static_cast<unsigned>(amount_mod_width<T>(bits_of(b)));
    std::uint64_t out = 0;
    // Starting at k leaves the low k bits zero, and stopping at the width drops what is shifted
    // out. Each bit is widened to 64 bits before it is shifted, because shifting an int by 32 or
    // more is undefined.
    for (unsigned i = k; i < width<T>(); ++i) out |= std::uint64_t{bit(a, i - k)} << i;
    return from_bits<T>(out);
}
template <class T>
T ref_shift_right(T a, T b) {
    const unsigned k = static_cast<unsigned>(amount_mod_width<T>(bits_of(b)));
    // Vacated high bits copy the sign for signed types and are zero for unsigned ones. For int8,
    // -5 >> 1 turns 11111011 into 11111101, which is -3.
    const bool fill = std::is_signed_v<T> && bit(a, width<T>() - 1);
    std::uint64_t out = 0;
    for (unsigned i = 0; i < width<T>(); ++i) {
        const bool v = i + k < width<T>() ? bit(a, i + k) : fill;
        out |= std::uint64_t{v} << i;
    }
    return from_bits<T>(out);
}
template <class T>
T ref_rotate_left(T a, std::uint32_t n) {
    const unsigned r = n % width<T>();
    std::uint64_t out = 0;
    // Bit i moves to position i + r and wraps round at the width, so no bit is lost.
    for (unsigned i = 0; i < width<T>(); ++i) out |= std::uint64_t{bit(a, i)} << ((i + r) % width<T>());
    return from_bits<T>(out);
}
template <class T>
T ref_rotate_right(T a, std::uint32_t n) {
    const unsigned r = n % width<T>();
    std::uint64_t out = 0;
    // This loop runs over target positions and fetches the bit r places above, wrapping past the
    // top. For 16 bits, 0x8001 rotated by 1 takes bit 15 from bit 0 and bit 14 from bit 15, giving
    // 0xC000.
    for (unsigned i = 0; i < width<T>(); ++i) out |= std::uint64_t{bit(a, (i + r) % width<T>())} << i;
    return from_bits<T>(out);
}
template <class T>
T ref_reverse_bits(T x) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < width<T>(); ++i) out |= std::uint64_t{bit(x, i)} << (width<T>() - 1 - i);
    return from_bits<T>(out);
}
template <class T>
T ref_swap_bytes(T x) {
    std::uint64_t out = 0;
    // Byte k changes places with its mirror, so 0x1234 becomes 0x3412, while a one-byte type comes
    // back unchanged.
    for (unsigned k = 0; k < sizeof(T); ++k) out |= ((bits_of(x) >> (8 * k)) & 0xffu) << (8 * (sizeof(T) - 1 - k));
    return from_bits<T>(out);
}
template <class T>
std::uint32_t ref_count_ones(T x) {
    std::uint32_t n = 0;
    for (unsigned i = 0; i < width<T>(); ++i) n += bit(x, i);
    return n;
}
template <class T>
std::uint32_t ref_leading_zeros(T x) {
    std::uint32_t n = 0;
    // The test `i-- > 0` compares before it decrements, so bit() sees positions from width - 1
    // down to 0 and never a wrapped index. If x is zero, every position is counted and the result
    // is the width.
    for (unsigned i = width<T>(); i-- > 0 && !bit(x, i);) ++n;
    return n;
}
template <class T>
std::uint32_t ref_trailing_zeros(T x) {
    std::uint32_t n = 0;
    // The bound is tested before the bit, which stops the walk at the width when x is zero.
    for (unsigned i = 0; i < width<T>() && !bit(x, i); ++i) ++n;
    return n;
}

// Every one-input kernel on x against its reference.
template <class T>
void expect_one_input(T x) {
    SCOPED_TRACE(testing::Message() << "x bits " << bits_of(x) << " width " << width<T>());
    // For narrow types ~bits_of(x) also sets the bits above the width. The trip through from_bits
    // removes them before the patterns are compared.
    EXPECT_EQ(bits_of(bw::NotKernel{}(x)), bits_of(from_bits<T>(~bits_of(x))));
    EXPECT_EQ(bw::ReverseBitsKernel{}(x), ref_reverse_bits(x));
    EXPECT_EQ(bw::SwapBytesKernel{}(x), ref_swap_bytes(x));
    EXPECT_EQ(bw::CountOnesKernel{}(x), ref_count_ones(x));
    EXPECT_EQ(bw::CountZerosKernel{}(x), width<T>() - ref_count_ones(x));
    EXPECT_EQ(bw::LeadingZerosKernel{}(x), ref_leading_zeros(x));
    EXPECT_EQ(bw::TrailingZerosKernel{}(x), ref_trailing_zeros(x));
}

// Every two-input kernel on (a, b) against its reference; the rotations take b's pattern as the u32 amount.
template <class T>
void expect_two_input(T a, T b) {
    EXPECT_EQ(bw::AndKernel{}(a, b), from_bits<T>(bits_of(a) & bits_of(b)));
    EXPECT_EQ(bw::OrKernel{}(a, b), from_bits<T>(bits_of(a) | bits_of(b)));
    EXPECT_EQ(bw::XorKernel{}(a, b), from_bits<T>(bits_of(a) ^ bits_of(b)));
    // The unary plus promotes 8-bit values to int, so a failure prints numbers instead of
    // characters.
    EXPECT_EQ(bw::BitwiseShiftLeftKernel{}(a, b), ref_shift_left(a, b)) << +a << " << " << +b;
    EXPECT_EQ(bw::BitwiseShiftRightKernel{}(a, b), ref_shift_right(a, b)) << +a << " >> " << +b;
    // For 64-bit types this keeps only the low 32 bits of b. The rotation is unaffected, because
    // every width tested divides 2^32.
    const auto n = static_cast<std::uint32_t>(bits_of(b));
    EXPECT_EQ(bw::BitwiseRotateLeftKernel{}(a, n), ref_rotate_left(a, n));
    EXPECT_EQ(bw::BitwiseRotateRightKernel{}(a, n), ref_rotate_right(a, n));
}

// The fixture is empty and exists only to carry the type parameter.
template <class T>
class BitwiseKernels8 : public ::testing::Test {};
using Types8 = ::testing::Types<std::uint8_t, std::int8_t>;
TYPED_TEST_SUITE(BitwiseKernels8, Types8);

TYPED_TEST(BitwiseKernels8, EveryPairAndEveryValue) {
    using T = TypeParam;
    // The counters are wider than the operands, since an 8-bit counter could never reach 256 and
    // the loop would not end. Each type sees all 65536 pairs.
    for (unsigned a = 0; a < 256; ++a) {
        expect_one_input(from_bits<T>(a));
        for (unsigned b = 0; b < 256; ++b) expect_two_input(from_bits<T>(a), from_bits<T>(b));
        // Rotation amounts beyond one byte count modulo 8 as well.
        for (std::uint32_t n : {256u, 263u, 4294967288u, 4294967295u}) {
            // Modulo 8 the four amounts are 0, 7, 0 and 7, so using only part of the amount or
            // saturating it at the width would show up.
            EXPECT_EQ(bw::BitwiseRotateLeftKernel{}(from_bits<T>(a), n), ref_rotate_left(from_bits<T>(a), n));
            EXPECT_EQ(bw::BitwiseRotateRightKernel{}(from_bits<T>(a), n), ref_rotate_right(from_bits<T>(a), n));
        }
    }
}

TEST(BitwiseKernels, Every16BitValueOfTheOneInputKernels) {
    for (unsigned v = 0; v < 65536; ++v) {
        expect_one_input(from_bits<std::uint16_t>(v));
        expect_one_input(from_bits<std::int16_t>(v));
    }
}

template <class T>
class BitwiseKernelsWide : public ::testing::Test {};
using TypesWide =
    ::testing::Types<std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, std::uint64_t, std::int64_t>;
TYPED_TEST_SUITE(BitwiseKernelsWide, TypesWide);

TYPED_TEST(BitwiseKernelsWide, RandomAndEdgeValuesAndAmounts) {
    using T = TypeParam;
    // W is 64 bits wide so that amounts such as 2 * W + 1 are computed in full before from_bits
    // cuts them to T.
    constexpr std::uint64_t W = width<T>();
    std::vector<T> values = qel::testing::level_diff::edge_values<T>();
    // Single bits, and their neighbours, across the whole width.
    for (unsigned i = 0; i < W; ++i) {
        values.push_back(from_bits<T>(std::uint64_t{1} << i));
        // Taking one from a single bit sets all the bits below it: i = 4 adds 0x10 and then 0x0f.
        // At i = 0 this gives zero.
        values.push_back(from_bits<T>((std::uint64_t{1} << i) - 1));
    }
    std::vector<T> amounts;
    for (std::uint64_t k : {std::uint64_t{0}, W - 1, W, W + 1, 2 * W + 1, std::uint64_t{255}, std::uint64_t{65535}})
        amounts.push_back(from_bits<T>(k));
    // The signed copy is needed because negating the unsigned W would wrap. As patterns, -1 and -w
    // - 1 both reduce to W - 1, and -w reduces to 0.
    const auto w = static_cast<std::int64_t>(W);
    for (std::int64_t k : {std::int64_t{-1}, std::int64_t{-2}, -w, -w - 1})
        amounts.push_back(from_bits<T>(static_cast<std::uint64_t>(k)));
    // The fixed seed gives the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 rng(20261212);
    for (int i = 0; i < 2000; ++i) {
        values.push_back(from_bits<T>(rng()));
        amounts.push_back(from_bits<T>(rng()));
    }
    for (T a : values) {
        expect_one_input(a);
        // The first 16 amounts are all used, which covers the 11 chosen ones above. After that
        // only every 97th is taken, so each value meets 37 amounts instead of 2011.
        for (std::size_t j = 0; j < amounts.size(); j += (j < 16 ? 1 : 97)) expect_two_input(a, amounts[j]);
    }
}

// The cases the rules name, as data.
TEST(BitwiseKernels, NamedShiftAndRotationCases) {
    const bw::BitwiseShiftLeftKernel shl;
    const bw::BitwiseShiftRightKernel shr;
    // -9 counts as 7, and 5 << 7 = 640 keeps its low eight bits, 128, which is -128 as int8.
    EXPECT_EQ(shl(std::int8_t{5}, std::int8_t{-9}), -128);
    EXPECT_EQ(shl(std::int8_t{5}, std::int8_t{-8}), 5);
    EXPECT_EQ(shl(std::int32_t{1}, std::int32_t{32}), 1);
    EXPECT_EQ(shl(std::int32_t{1}, std::int32_t{33}), 2);
    EXPECT_EQ(shl(std::uint8_t{1}, std::uint8_t{255}), 128);
    EXPECT_EQ(shl(std::uint16_t{1}, std::uint16_t{16}), 1);
    // -1 counts as 31, so only copies of the sign remain: -1 for a negative value, and 0 for the
    // positive one in the next line.
    EXPECT_EQ(shr(std::int32_t{-16}, std::int32_t{-1}), -1);
    EXPECT_EQ(shr(std::int32_t{16}, std::int32_t{-1}), 0);
    // 20 reduces to 4, and a value of all ones stays -1 because the sign fills in.
    EXPECT_EQ(shr(std::int16_t{-1}, std::int16_t{20}), -1);
    EXPECT_EQ(shr(std::int8_t{-5}, std::int8_t{1}), -3);
    EXPECT_EQ(shr(std::uint64_t{18446744073709551615ull}, std::uint64_t{64}), 18446744073709551615ull);
    EXPECT_EQ(shr(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}), -1);
    const bw::BitwiseRotateLeftKernel rol;
    const bw::BitwiseRotateRightKernel ror;
    // The amount reduces to 31, and rotating 32 bits left by 31 is the same as rotating right by
    // 1.
    EXPECT_EQ(rol(std::int32_t{0x12345678}, 4294967295u), 0x091A2B3C);
    EXPECT_EQ(rol(std::int16_t{0x1234}, 4u), 0x2341);
    EXPECT_EQ(ror(std::int16_t{0x1234}, 4u), 0x4123);
    EXPECT_EQ(ror(std::uint16_t{0x8001}, 1u), 0xC000);
    EXPECT_EQ(rol(std::int64_t{0x0000000100000002}, 32u), 0x0000000200000001);
    EXPECT_EQ(rol(std::int64_t{1}, 63u), std::numeric_limits<std::int64_t>::min());
    // 97 - 64 = 33, so both amounts describe the same rotation.
    EXPECT_EQ(rol(std::int64_t{0x1234}, 33u), rol(std::int64_t{0x1234}, 97u));
}

// Bool elements: any non-zero byte is true, and every result is the byte 0 or 1.
TEST(BitwiseKernels, BoolBytesReadAsNonZeroAndGiveZeroOrOne) {
    for (unsigned a = 0; a < 256; ++a) {
        const Bool x{static_cast<std::uint8_t>(a)};
        // Results are compared as raw bytes, so a true result stored as any other non-zero byte
        // fails.
        EXPECT_EQ(bw::NotKernel{}(x).value, a == 0 ? 1 : 0);
        for (unsigned b = 0; b < 256; ++b) {
            const Bool y{static_cast<std::uint8_t>(b)};
            EXPECT_EQ(bw::AndKernel{}(x, y).value, (a != 0 && b != 0) ? 1 : 0);
            EXPECT_EQ(bw::OrKernel{}(x, y).value, (a != 0 || b != 0) ? 1 : 0);
            // Xor compares truth values: 2 and 1 are both true and give 0, although the xor of
            // their bytes is 3.
            EXPECT_EQ(bw::XorKernel{}(x, y).value, ((a != 0) != (b != 0)) ? 1 : 0);
        }
    }
}

}  // namespace
