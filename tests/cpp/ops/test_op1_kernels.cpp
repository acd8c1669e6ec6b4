// The unary kernels element by element: edge tables of negation, absolute value, square, sign, the complex
// parts and the predicates; every f16 pattern against the kernels' bit rules and, for the kernels computed
// through f32, against the C library's single-precision function; the roundings against the C library over a
// sweep of f32 patterns and random f64 values; the log-with-base step.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "qel/src/ops/complex.hpp"
#include "qel/src/ops/logical1.hpp"
#include "qel/src/ops/map.hpp"
#include "qel/src/ops/op1_kernels.hpp"

namespace {

using namespace qel::ops::op1;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::ops::logical1::IsFiniteKernel;
using qel::ops::logical1::IsInfiniteKernel;
using qel::ops::logical1::IsNanKernel;

// The tests exchange values as bit patterns because == takes -0 for +0 and fails on a NaN even
// against itself; comparing integers also checks the sign of a zero and the payload of a NaN.
float f32(std::uint32_t b) { return std::bit_cast<float>(b); }
double f64(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
f16 h(std::uint16_t b) { return f16::from_bits(b); }

constexpr double INF = std::numeric_limits<double>::infinity();

// The C library's functions through pointers, so that the compiler cannot replace them with its own code.
float (*volatile libm_floorf)(float) = ::floorf;
// The volatile belongs to the pointer, not to the function: each call has to load the pointer
// again, so the call cannot be folded at compile time.
float (*volatile libm_ceilf)(float) = ::ceilf;
float (*volatile libm_roundf)(float) = ::roundf;
double (*volatile libm_floor)(double) = ::floor;
double (*volatile libm_ceil)(double) = ::ceil;
double (*volatile libm_round)(double) = ::round;

TEST(UnaryKernels, IntegerNegationAbsoluteValueAndSquareWrap) {
    const NegKernel neg;
    const AbsKernel abs;
    const SquareKernel sq;
    // The minimum has no positive counterpart: 128 modulo 256 reads back as -128 in eight bits.
    // The 64-bit minimum below, and the absolute values of the minima, return themselves for the
    // same reason.
    EXPECT_EQ(neg(std::int8_t{-128}), -128);
    EXPECT_EQ(neg(std::int8_t{127}), -127);
    EXPECT_EQ(neg(std::int64_t{std::numeric_limits<std::int64_t>::min()}), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(abs(std::int8_t{-128}), -128);
    EXPECT_EQ(abs(std::int8_t{-127}), 127);
    EXPECT_EQ(abs(std::int16_t{-32768}), -32768);
    EXPECT_EQ(abs(std::int32_t{std::numeric_limits<std::int32_t>::min()}), std::numeric_limits<std::int32_t>::min());
    struct Row {
        std::int64_t x;
        // Expected squares modulo 2^8, 2^16, 2^32 and 2^64, read as signed. For 12 the i8 column
        // is 144 - 256 = -112; for 182 the i16 column is 33124 - 65536 = -32412.
        std::int64_t i8, i16, i32, i64;
    };
    // Each input squared in every signed width (the input truncated to the width first).
    for (const Row& r : {Row{11, 121, 121, 121, 121}, Row{-11, 121, 121, 121, 121}, Row{12, -112, 144, 144, 144},
                         Row{16, 0, 256, 256, 256}, Row{127, 1, 16129, 16129, 16129}, Row{-128, 0, 16384, 16384, 16384},
                         Row{181, 0, 32761, 32761, 32761}, Row{182, 0, -32412, 33124, 33124},
                         Row{46341, 0, 0, -2147479015, 2147488281}, Row{65536, 0, 0, 0, 4294967296},
                         Row{3037000500, 0, 0, 0, -9223372036709301616}, Row{4294967296, 0, 0, 0, 0}}) {
        const auto i8 = static_cast<std::int8_t>(r.x);
        const auto i16 = static_cast<std::int16_t>(r.x);
        const auto i32 = static_cast<std::int32_t>(r.x);
        // A width is compared when the input survives the cast to it unchanged. For 181 the cast
        // to i8 gives -75, so that row's i8 column is skipped and i16 is the first width checked.
        if (static_cast<std::int64_t>(i8) == r.x) { EXPECT_EQ(sq(i8), r.i8) << r.x; }
        if (static_cast<std::int64_t>(i16) == r.x) { EXPECT_EQ(sq(i16), r.i16) << r.x; }
        if (static_cast<std::int64_t>(i32) == r.x) { EXPECT_EQ(sq(i32), r.i32) << r.x; }
        // The 64-bit column has no guard, since r.x already has that width. 3037000500 is the
        // first positive integer whose square passes the signed 64-bit maximum, so it wraps to a
        // negative result.
        EXPECT_EQ(sq(r.x), r.i64) << r.x;
    }
    EXPECT_EQ(sq(std::uint8_t{15}), 225);
    EXPECT_EQ(sq(std::uint8_t{255}), 1);
    // 65535 × 65535 = 4294836225 does not fit a 32-bit int, to which 16-bit operands are promoted,
    // so a plain product would overflow a signed type. The defined result is that product modulo
    // 65536, which is 1.
    EXPECT_EQ(sq(std::uint16_t{65535}), 1);
    EXPECT_EQ(sq(std::uint64_t{18446744073709551615ull}), 1u);
    EXPECT_EQ(sq(std::uint64_t{4294967296ull}), 0u);
}

TEST(UnaryKernels, FloatNegationAndAbsoluteValueTouchOnlyTheSignBit) {
    const NegKernel neg;
    const AbsKernel abs;
    struct Row32 {
        // Expected patterns: neg is x with the top bit flipped, abs is x with it cleared.
        // Subtracting from zero would not do for negation, as 0 - 0 gives +0 where the first row
        // wants 0x80000000.
        std::uint32_t x, neg, abs;
    };
    // The rows with 0x7f800001 and 0xff800001 are signalling NaNs and must stay signalling, which
    // rules out arithmetic that would set the quiet bit. The last row is the smallest subnormal,
    // which would be lost if subnormals were flushed to zero.
    for (const Row32& r : {Row32{0x00000000, 0x80000000, 0x00000000}, Row32{0x80000000, 0x00000000, 0x00000000},
                           Row32{0xff800000, 0x7f800000, 0x7f800000}, Row32{0x7fc00001, 0xffc00001, 0x7fc00001},
                           Row32{0xffc00001, 0x7fc00001, 0x7fc00001}, Row32{0x7f800001, 0xff800001, 0x7f800001},
                           Row32{0xff800001, 0x7f800001, 0x7f800001}, Row32{0x80000001, 0x00000001, 0x00000001}}) {
        EXPECT_EQ(bits(neg(f32(r.x))), r.neg) << std::hex << r.x;
        EXPECT_EQ(bits(abs(f32(r.x))), r.abs) << std::hex << r.x;
    }
    EXPECT_EQ(bits(neg(0.0)), 0x8000000000000000ull);
    EXPECT_EQ(bits(abs(-0.0)), 0u);
    EXPECT_EQ(bits(abs(f64(0xfff8000000000001ull))), 0x7ff8000000000001ull);
    EXPECT_EQ(bits(neg(f64(0x7ff0000000000001ull))), 0xfff0000000000001ull);
    // Complex negation works on each part separately, so an imaginary -0 becomes +0 although the
    // real part is nonzero.
    const c32 n = neg(c32{1.0f, -0.0f});
    EXPECT_EQ(bits(n.re), bits(-1.0f));
    EXPECT_EQ(bits(n.im), 0u);
    const c64 m = neg(c64{f64(0x7ff8000000000123ull), 2.0});
    EXPECT_EQ(bits(m.re), 0xfff8000000000123ull);
    EXPECT_EQ(m.im, -2.0);
}

TEST(UnaryKernels, ComplexMagnitudeIsTheLibraryHypot) {
    const AbsKernel abs;
    EXPECT_EQ(abs(c32{3.0f, 4.0f}), 5.0f);
    EXPECT_EQ(abs(c32{-3.0f, -4.0f}), 5.0f);
    EXPECT_EQ(bits(abs(c32{-0.0f, 0.0f})), 0u);
    // An infinite part wins over a NaN in the C library's hypot, whereas the square root of re² +
    // im² would give NaN here.
    EXPECT_EQ(abs(c64{INF, std::nan("")}), INF);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> d(0.0, 1e3);
    for (int i = 0; i < 1000; ++i) {
        const c64 z{d(rng), d(rng)};
        EXPECT_EQ(bits(abs(z)), bits(::hypot(z.re, z.im)));
        // The single-precision magnitude is compared with hypotf on the narrowed parts, not with a
        // narrowed double result, which could differ in the last bit.
        const c32 w{static_cast<float>(z.re), static_cast<float>(z.im)};
        EXPECT_EQ(bits(abs(w)), bits(::hypotf(w.re, w.im)));
    }
}

TEST(UnaryKernels, ComplexSquareRoundsEachProduct) {
    const SquareKernel sq;
    struct Row {
        c64 x, expected;
    };
    // The parts are re × re - im × im and twice re × im: for 3 + 4i, 9 - 16 = -7 and 2 × 12 = 24.
    // In the last row the real square overflows to infinity while the imaginary part stays finite
    // at 2e8.
    for (const Row& r :
         {Row{{0, 1}, {-1, 0}}, Row{{1, 1}, {0, 2}}, Row{{3, 4}, {-7, 24}}, Row{{1e308, 1e-300}, {INF, 2e8}}}) {
        const c64 y = sq(r.x);
        EXPECT_EQ(y.re, r.expected.re);
        EXPECT_EQ(y.im, r.expected.im);
    }
    // The square follows plain arithmetic with no special care for infinities: inf × 0 is NaN, so
    // the imaginary part is NaN although the real part is a proper infinity.
    const c64 inf_re = sq(c64{INF, 0});
    EXPECT_EQ(inf_re.re, INF);
    EXPECT_TRUE(std::isnan(inf_re.im));
    const c64 inf_im = sq(c64{0, INF});
    EXPECT_EQ(inf_im.re, -INF);
    EXPECT_TRUE(std::isnan(inf_im.im));
    // The imaginary part doubles the rounded product: 2 × re overflows, re × im does not.
    const c32 big = sq(c32{3e38f, 0.5f});
    // 3e38 × 0.5 = 1.5e38, doubled to 3e38, still fits; doubling 3e38 first would give 6e38,
    // beyond the f32 maximum of about 3.4e38.
    EXPECT_EQ(big.im, 3e38f);
    EXPECT_EQ(bits(sq(-0.0f)), 0u);
    EXPECT_EQ(sq(1e20f), std::numeric_limits<float>::infinity());
}

TEST(UnaryKernels, SignOfIntegersAndFloats) {
    const SignKernel sign;
    EXPECT_EQ(sign(std::int8_t{-128}), -1);
    EXPECT_EQ(sign(std::int64_t{std::numeric_limits<std::int64_t>::min()}), -1);
    EXPECT_EQ(sign(std::int32_t{0}), 0);
    EXPECT_EQ(sign(std::int16_t{7}), 1);
    EXPECT_EQ(sign(std::uint8_t{255}), 1);
    EXPECT_EQ(sign(std::uint64_t{0}), 0u);
    // With its top bit set this value would read as -1 in a signed type; the expected 1 requires
    // an unsigned comparison.
    EXPECT_EQ(sign(std::uint64_t{std::numeric_limits<std::uint64_t>::max()}), 1u);
    // A zero keeps its sign; every NaN gives the canonical quiet NaN.
    struct Row32 {
        std::uint32_t x, sign;
    };
    // 0x3f800000 is 1.0 and 0xbf800000 is -1.0. The subnormals 0x00000001 and 0x80000001 count as
    // nonzero and so give ±1 rather than a zero.
    for (const Row32& r : {Row32{0x00000000, 0x00000000}, Row32{0x80000000, 0x80000000}, Row32{0x7f800000, 0x3f800000},
                           Row32{0xff800000, 0xbf800000}, Row32{0x00000001, 0x3f800000}, Row32{0x80000001, 0xbf800000},
                           Row32{0xffc00000, 0x7fc00000}, Row32{0x7f800001, 0x7fc00000}, Row32{0x7fffffff, 0x7fc00000},
                           Row32{0xc2280000, 0xbf800000}}) {
        EXPECT_EQ(bits(sign(f32(r.x))), r.sign) << std::hex << r.x;
    }
    EXPECT_EQ(bits(sign(-0.0)), 0x8000000000000000ull);
    EXPECT_EQ(bits(sign(-3.0)), 0xbff0000000000000ull);
    // Sign and payload of the NaN are both dropped here, unlike in negation and absolute value,
    // which keep the payload.
    EXPECT_EQ(bits(sign(f64(0xfff0000000000001ull))), 0x7ff8000000000000ull);
}

// Every f16 pattern: negation flips the sign bit; absolute value clears it and quiets a NaN; sign gives ±1, the
// zero itself or 0x7e00; the square is the f32 square rounded once; the predicates partition the patterns.
TEST(UnaryKernels, EveryF16PatternFollowsTheBitRules) {
    // The counter is wider than 16 bits because a 16-bit one would wrap from 0xffff to 0 and the
    // loop would not end.
    for (std::uint32_t b = 0; b <= 0xffff; ++b) {
        const f16 x = h(static_cast<std::uint16_t>(b));
        const std::uint16_t magnitude = b & 0x7fff;
        // With the sign removed, 0x7c00 is infinity, and a larger pattern has the full exponent
        // with a nonzero fraction, which makes it a NaN.
        const bool nan = magnitude > 0x7c00;
        ASSERT_EQ(NegKernel{}(x).bits, b ^ 0x8000);
        // The f16 absolute value differs from the f32 and f64 ones on signalling NaNs: 0xfc01
        // becomes 0x7e01, with the quiet bit 0x0200 set, while negation leaves it signalling as
        // 0x7c01.
        ASSERT_EQ(AbsKernel{}(x).bits, nan ? (magnitude | 0x0200) : magnitude);
        // 0x3c00 is 1.0 in f16, so 0x8001, the negative smallest subnormal, gives 0xbc00, which is
        // -1.0.
        const std::uint16_t sign = nan ? 0x7e00 : magnitude == 0 ? b : ((b & 0x8000) | 0x3c00);
        ASSERT_EQ(SignKernel{}(x).bits, sign) << std::hex << b;
        // An f16 has 11 significant bits, so a product needs at most 22 and is exact in the 24
        // bits of an f32. The conversion back is then the single rounding.
        ASSERT_EQ(SquareKernel{}(x).bits, f16::from_f32(x.to_f32() * x.to_f32()).bits);
        const bool inf = magnitude == 0x7c00;
        ASSERT_EQ(IsNanKernel{}(x).value, nan ? 1 : 0) << std::hex << b;
        ASSERT_EQ(IsInfiniteKernel{}(x).value, inf ? 1 : 0) << std::hex << b;
        ASSERT_EQ(IsFiniteKernel{}(x).value, nan || inf ? 0 : 1) << std::hex << b;
    }
    EXPECT_EQ(SquareKernel{}(h(0xbbff)).bits, f16::from_f32(0.99951172f * 0.99951172f).bits);
    // 255.875² is 65472.015625, and f16 values are 32 apart at this size, so it rounds to 65472.
    // The next line's 65536 is past the largest finite value, 65504, and becomes infinity.
    EXPECT_EQ(SquareKernel{}(f16::from_f32(255.875f)).to_f32(), 65472.0f);
    EXPECT_EQ(SquareKernel{}(f16::from_f32(-256.0f)).bits, 0x7c00);
    // The smallest subnormal is 2^-24; its square 2^-48 is far below half of it and rounds to
    // zero.
    EXPECT_EQ(SquareKernel{}(h(0x0001)).bits, 0x0000);
}

TEST(UnaryKernels, PredicatesOfF32AndF64Patterns) {
    struct Row32 {
        std::uint32_t x;
        // Exactly one of the three flags is set in each row, as the three predicates must split
        // the values without overlap.
        bool nan, finite, infinite;
    };
    for (const Row32& r : {Row32{0x7f800001, true, false, false}, Row32{0xffc00000, true, false, false},
                           Row32{0xff800000, false, false, true}, Row32{0x7f7fffff, false, true, false},
                           Row32{0x00000001, false, true, false}, Row32{0x80000000, false, true, false}}) {
        EXPECT_EQ(IsNanKernel{}(f32(r.x)).value, r.nan) << std::hex << r.x;
        EXPECT_EQ(IsFiniteKernel{}(f32(r.x)).value, r.finite) << std::hex << r.x;
        EXPECT_EQ(IsInfiniteKernel{}(f32(r.x)).value, r.infinite) << std::hex << r.x;
    }
    struct Row64 {
        std::uint64_t x;
        bool nan, finite, infinite;
    };
    // The first two rows differ in the lowest bit alone, so a predicate that looked just at the
    // upper half of the word would confuse a NaN with infinity.
    for (const Row64& r :
         {Row64{0x7ff0000000000001ull, true, false, false}, Row64{0x7ff0000000000000ull, false, false, true},
          Row64{0xfff0000000000000ull, false, false, true}, Row64{0x7ff8000000000000ull, true, false, false},
          Row64{0x7fefffffffffffffull, false, true, false}}) {
        EXPECT_EQ(IsNanKernel{}(f64(r.x)).value, r.nan) << std::hex << r.x;
        EXPECT_EQ(IsFiniteKernel{}(f64(r.x)).value, r.finite) << std::hex << r.x;
        EXPECT_EQ(IsInfiniteKernel{}(f64(r.x)).value, r.infinite) << std::hex << r.x;
    }
}

TEST(UnaryKernels, ComplexPartsAreCopiedBitForBit) {
    const qel::ops::complex::RealKernel<float> re;
    const qel::ops::complex::ImaginaryKernel<float> im;
    // The real part is a signalling NaN, so passing it through any arithmetic would set its quiet
    // bit and change the pattern; the imaginary part carries both a sign and a payload.
    const c32 z{f32(0x7fa00001), f32(0xffc00123)};
    EXPECT_EQ(bits(re(z)), 0x7fa00001u);
    EXPECT_EQ(bits(im(z)), 0xffc00123u);
    const qel::ops::complex::ImaginaryKernel<double> im64;
    EXPECT_EQ(bits(im64(c64{1.0, -0.0})), 0x8000000000000000ull);
    EXPECT_EQ(bits(im64(c64{1.0, f64(0x7ff0000000000001ull)})), 0x7ff0000000000001ull);
}

// The roundings equal the C library's: every 251st f32 pattern (all exponents and both signs), random f64
// values of every magnitude, and the halfway cases. NaNs compare as NaNs (the kernels quiet them as the
// library does).
template <class F, class K>
void expect_rounding_like(K kernel, F (*libm)(F), F x) {
    // The ASSERT macros return from this helper alone, so after a mismatch the calling loop goes
    // on with its next value.
    const F got = kernel(x);
    const F expected = libm(x);
    if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(got)) << x;
        // x + x serves as the quieting reference: 0x7f800001 becomes 0x7fc00001 on hardware that
        // keeps payloads. A kernel returning one canonical NaN would pass the check above and fail
        // here.
        ASSERT_EQ(bits(got), bits(x + x)) << "a NaN comes back quiet with its payload";
    } else {
        ASSERT_EQ(bits(got), bits(expected)) << std::hexfloat << x;
    }
}

TEST(UnaryKernels, RoundingsEqualTheCLibrary) {
    // The 64-bit counter lets the last step go past 0xffffffff and end the loop instead of
    // wrapping. The odd step also varies the low bits, over about 17 million patterns.
    for (std::uint64_t b = 0; b <= 0xffffffffull; b += 251) {
        const float x = f32(static_cast<std::uint32_t>(b));
        expect_rounding_like<float>(FloorKernel{}, libm_floorf, x);
        expect_rounding_like<float>(CeilKernel{}, libm_ceilf, x);
        expect_rounding_like<float>(RoundKernel{}, libm_roundf, x);
    }
    std::mt19937_64 rng(8);
    for (int i = 0; i < 200000; ++i) {
        // An odd r is used directly as a bit pattern. An even one gives a 53-bit integer, exact in
        // a double, divided by a power of two from 2^0 to 2^58, so the fraction starts at varying
        // bit positions.
        const std::uint64_t r = rng();
        // Exponents near the integral range, where rounding decides anything, in half the cases.
        const double x = (r & 1) ? f64(r) : std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(r % 60));
        expect_rounding_like<double>(FloorKernel{}, libm_floor, x);
        expect_rounding_like<double>(CeilKernel{}, libm_ceil, x);
        expect_rounding_like<double>(RoundKernel{}, libm_round, x);
    }
    // 0.49999999999999994 is the largest double below 0.5: adding 0.5 and taking the floor would
    // give 1, since the sum rounds up to 1.0. 4503599627370497 is already an integer, and adding
    // 0.5 to it would round to the next even one.
    for (double x : {0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, -0.3, 4503599627370497.0, 4503599627370495.5}) {
        expect_rounding_like<double>(RoundKernel{}, libm_round, x);
        // The narrowing changes some cases: 0.49999999999999994 becomes 0.5f, which is why the
        // float just below one half has its own check after the loop.
        expect_rounding_like<float>(RoundKernel{}, libm_roundf, static_cast<float>(x));
    }
    EXPECT_EQ(RoundKernel{}(0.49999997f), 0.0f);
    EXPECT_EQ(RoundKernel{}(8388607.5f), 8388608.0f);
    // Results that round to zero keep the sign of the input, which a comparison with == would not
    // show.
    EXPECT_EQ(bits(RoundKernel{}(-0.4)), bits(-0.0));
    EXPECT_EQ(bits(CeilKernel{}(-0.5f)), bits(-0.0f));
    EXPECT_EQ(FloorKernel{}(-0.5), -1.0);
    // The signalling NaN the baseline's inline floor would pass through comes back quiet.
    EXPECT_EQ(bits(FloorKernel{}(f32(0x7f800001))), 0x7fc00001u);
    EXPECT_EQ(bits(CeilKernel{}(f64(0xfff0000000000001ull))), 0xfff8000000000001ull);
}

TEST(UnaryKernels, F16RoundingsAndSquareRootGoThroughF32) {
    for (std::uint32_t b = 0; b <= 0xffff; ++b) {
        const f16 x = h(static_cast<std::uint16_t>(b));
        const float w = x.to_f32();
        ASSERT_EQ(FloorKernel{}(x).bits, f16::from_f32(libm_floorf(w)).bits) << std::hex << b;
        ASSERT_EQ(CeilKernel{}(x).bits, f16::from_f32(libm_ceilf(w)).bits) << std::hex << b;
        ASSERT_EQ(RoundKernel{}(x).bits, f16::from_f32(libm_roundf(w)).bits) << std::hex << b;
        // A NaN is left out because it would fail an equality test against itself; its bits are
        // covered by the three checks above.
        if (!x.is_nan()) {
            ASSERT_EQ(RoundKernel{}(x).to_f32(), libm_roundf(w)) << "rounding never changes f16 integers";
        }
    }
    EXPECT_EQ(RoundKernel{}(f16::from_f32(1023.5f)).to_f32(), 1024.0f);
    EXPECT_EQ(FloorKernel{}(h(0x8000)).bits, 0x8000);
    EXPECT_EQ(SqrtKernel{}(h(0x0001)).to_f32(), 0x1p-12f);
    // The root lies just under 255.9375, the midpoint of the neighbours 255.875 and 256, so it
    // must round down. An f32 root rounded up to that midpoint would tie to the even neighbour and
    // give 256.
    EXPECT_EQ(SqrtKernel{}(f16::from_f32(65504.0f)).to_f32(), 255.875f);
    EXPECT_EQ(SqrtKernel{}(h(0x7c01)).bits, 0x7e01);
    EXPECT_EQ(SqrtKernel{}(h(0x8000)).bits, 0x8000);
}

TEST(UnaryKernels, LogWithABaseMultipliesTheLogarithmByTheStoredFactor) {
    using qel::ops::map::log_factor_as;
    using qel::ops::map::LogBaseFn;
    const double factor2 = 1.0 / std::log(2.0);
    // The factor is rounded to the element type before use: 1.442695 becomes 1 + 453/1024 =
    // 1.4423828 in f16.
    EXPECT_EQ(log_factor_as<f16>(factor2).bits, 0x3dc5);
    EXPECT_EQ(log_factor_as<f16>(1.0 / std::log(10.0)).bits, 0x36f3);
    EXPECT_EQ(log_factor_as<float>(factor2), static_cast<float>(factor2));
    const LnKernel ln;
    const LogBaseFn<double> log2_64{factor2};
    // The expected pattern is one step below 3.0: the rounded logarithm times the rounded factor
    // need not give an exact integer, so a direct log2 would not match.
    EXPECT_EQ(bits(log2_64(ln(8.0))), 0x4007ffffffffffffull);
    const LogBaseFn<float> log2_32{log_factor_as<float>(factor2)};
    EXPECT_EQ(log2_32(ln(8.0f)), 3.0f);
    EXPECT_EQ(log2_32(ln(1024.0f)), 10.0f);
    const LogBaseFn<f16> log2_16{log_factor_as<f16>(factor2)};
    EXPECT_EQ(log2_16(ln(f16::from_f32(8.0f))).bits, 0x4200);
    // The f16 logarithm of 1024 is 6.9296875; times 1.4423828 it is about 9.9953, which rounds to
    // 9.9921875, or 0x48ff, and not to 10. Keeping more precision between the two steps would
    // change this result.
    EXPECT_EQ(log2_16(ln(f16::from_f32(1024.0f))).bits, 0x48ff);
    EXPECT_EQ(log2_16(ln(f16::from_f32(65504.0f))).bits, 0x4c00);
    // Base 1: the factor +inf; 1 gives NaN (0 × inf), 0 gives -inf.
    const LogBaseFn<double> base1{log_factor_as<double>(1.0 / std::log(1.0))};
    EXPECT_TRUE(std::isnan(base1(ln(1.0))));
    EXPECT_EQ(base1(ln(0.0)), -INF);
    // A negative logarithm times +inf is -inf, so in base 1 inputs between 0 and 1 give the same
    // result as 0 does.
    EXPECT_EQ(base1(ln(0.5)), -INF);
    const LogBaseFn<double> nan_factor{std::nan("")};
    EXPECT_TRUE(std::isnan(nan_factor(ln(2.0))));
}

}  // namespace
