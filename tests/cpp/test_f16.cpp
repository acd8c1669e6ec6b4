// binary16 conversions: exhaustive widening and round trips, rounding against an independent nearest search,
// and against NumPy's float16 when the oracle file is present.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "qel/src/f16.hpp"

namespace {

using qel::f16;

bool is_nan_bits(std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// Value of an f16 pattern computed by arithmetic, independent of the bit-level conversion.
double reference_value(std::uint16_t h) {
    int sign = (h & 0x8000) ? -1 : 1;
    int e = (h >> 10) & 0x1f;
    int m = h & 0x3ff;
    if (e == 31) return m ? std::nan("") : sign * INFINITY;
    if (e == 0) return sign * std::ldexp(m, -24);
    return sign * std::ldexp(1024 + m, e - 25);
}

// Nearest f16 to a finite double, ties to even, by search over every finite pattern of the sign.
std::uint16_t reference_round(double x) {
    std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    double a = std::fabs(x);
    // Finite magnitudes 0..0x7bff are increasing in value with the pattern.
    std::uint16_t lo = 0, hi = 0x7bff;
    if (a >= 65520.0) return sign | 0x7c00;
    while (lo < hi) {
        std::uint16_t mid = static_cast<std::uint16_t>((lo + hi + 1) / 2);
        if (reference_value(mid) <= a)
            lo = mid;
        else
            hi = mid - 1;
    }
    if (lo == 0x7bff) return sign | lo;  // a < 65520 rounds down to the largest finite
    double below = reference_value(lo), above = reference_value(lo + 1);
    std::uint16_t r;
    if (a - below < above - a)
        r = lo;
    else if (a - below > above - a)
        r = lo + 1;
    else
        r = (lo & 1) ? lo + 1 : lo;
    return sign | r;
}

TEST(F16, ExhaustiveWideningAndRoundTrip) {
    for (std::uint32_t i = 0; i < 65536; ++i) {
        auto h = static_cast<std::uint16_t>(i);
        float f = f16::from_bits(h).to_f32();
        double d = f16::from_bits(h).to_f64();
        if (is_nan_bits(h)) {
            ASSERT_TRUE(std::isnan(f));
            std::uint32_t fb = std::bit_cast<std::uint32_t>(f);
            // Sign and fraction kept, quiet bit set.
            EXPECT_EQ(fb, (std::uint32_t(h & 0x8000) << 16) | 0x7fc00000u | (std::uint32_t(h & 0x3ff) << 13));
            EXPECT_EQ(f16::from_f32(f).bits, h | 0x200) << i;
            EXPECT_EQ(f16::from_f64(d).bits, h | 0x200) << i;
        } else {
            ASSERT_EQ(double(f), reference_value(h)) << i;
            ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0);
            ASSERT_EQ(d, reference_value(h));
            ASSERT_EQ(f16::from_f32(f).bits, h) << i;
            ASSERT_EQ(f16::from_f64(d).bits, h) << i;
        }
    }
}

TEST(F16, NarrowingEdges) {
    struct Row {
        std::uint32_t f32_bits;
        std::uint16_t expected;
    };
    const Row rows[] = {
        {0x477ff000u, 0x7c00},                         // 65520: the tie goes to 65536, which overflows
        {0x477fefffu, 0x7bff},                         // just below 65520
        {0x33000000u, 0x0000},                         // 2^-25: a tie, rounds to zero
        {0x33000001u, 0x0001},                         // just above 2^-25
        {0xb3000000u, 0x8000},                         // -2^-25
        {0x387fc000u, 0x03ff},                         // largest subnormal
        {0x387fe000u, 0x0400},                         // rounds up into the smallest normal
        {0x7f800000u, 0x7c00},                         // inf
        {0xff800000u, 0xfc00}, {0x7f800001u, 0x7e00},  // NaN with payload only in dropped bits
        {0xffc00000u, 0xfe00}, {0x7fa00000u, 0x7f00},  // signalling NaN made quiet, payload kept
        {0x00000001u, 0x0000},                         // f32 subnormal
        {0x3f801000u, 0x3c00},                         // 1 + 2^-11: tie to even (down)
        {0x3f803000u, 0x3c02},                         // 1 + 3*2^-11: tie to even (up)
    };
    for (const Row& r : rows) {
        EXPECT_EQ(f16::from_f32(std::bit_cast<float>(r.f32_bits)).bits, r.expected) << std::hex << r.f32_bits;
    }
    // Round trips of every f16 through f32 then back are exact; f64 converts with one rounding.
    EXPECT_EQ(f16::from_f64(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)).bits, 0x3c01);
    EXPECT_EQ(f16::from_f32(static_cast<float>(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40))).bits, 0x3c00);
}

TEST(F16, RandomNarrowingAgainstNearestSearch) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 300000; ++i) {
        auto bits = static_cast<std::uint32_t>(rng());
        // Bias toward the f16 range: exponents 96..150.
        if (i % 2 == 0) bits = (bits & 0x807fffffu) | ((96u + (bits >> 24) % 55u) << 23);
        float f = std::bit_cast<float>(bits);
        if (std::isnan(f)) continue;
        ASSERT_EQ(f16::from_f32(f).bits, reference_round(f)) << std::hex << bits;
        double d = std::bit_cast<double>(rng());
        if (i % 2 == 0) d = std::ldexp(std::fmod(std::fabs(d), 2.0) + 0.0, static_cast<int>(rng() % 50) - 30);
        if (std::isnan(d) || std::isinf(d)) continue;
        ASSERT_EQ(f16::from_f64(d).bits, reference_round(d)) << d;
    }
}

// Pairs (input bits, NumPy's float16 bits) written by f16_oracle.py; skipped when absent.
TEST(F16, AgainstNumpyOracle) {
    const char* path = std::getenv("QEL_F16_ORACLE");
    if (path == nullptr) GTEST_SKIP() << "QEL_F16_ORACLE not set";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::uint64_t n32 = 0, n64 = 0;
    in.read(reinterpret_cast<char*>(&n32), 8);
    in.read(reinterpret_cast<char*>(&n64), 8);
    std::vector<std::uint32_t> f32s(n32);
    std::vector<std::uint16_t> h32(n32);
    std::vector<std::uint64_t> f64s(n64);
    std::vector<std::uint16_t> h64(n64);
    in.read(reinterpret_cast<char*>(f32s.data()), std::streamsize(n32 * 4));
    in.read(reinterpret_cast<char*>(h32.data()), std::streamsize(n32 * 2));
    in.read(reinterpret_cast<char*>(f64s.data()), std::streamsize(n64 * 8));
    in.read(reinterpret_cast<char*>(h64.data()), std::streamsize(n64 * 2));
    ASSERT_TRUE(in.good());
    ASSERT_GT(n32, 0u);
    for (std::uint64_t i = 0; i < n32; ++i) {
        ASSERT_EQ(f16::from_f32(std::bit_cast<float>(f32s[i])).bits, h32[i]) << std::hex << f32s[i];
    }
    for (std::uint64_t i = 0; i < n64; ++i) {
        ASSERT_EQ(f16::from_f64(std::bit_cast<double>(f64s[i])).bits, h64[i]) << std::hex << f64s[i];
    }
}

}  // namespace
