// IEEE 754 binary16 as a 16-bit pattern with exact software conversions; no half-precision arithmetic.
#pragma once

#include <bit>
#include <cstdint>

namespace qel {

namespace f16_bits {

// binary16 -> binary32, exact; a NaN keeps sign and fraction and is made quiet.
constexpr std::uint32_t to_f32_bits(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t e = (h >> 10) & 0x1fu;
    std::uint32_t m = h & 0x3ffu;
    if (e == 31) {
        return m == 0 ? (sign | 0x7f800000u) : (sign | 0x7fc00000u | (m << 13));
    }
    if (e == 0) {
        if (m == 0) return sign;
        // Subnormal m * 2^-24: normalise on the highest set bit p.
        std::uint32_t p = 31u - static_cast<std::uint32_t>(std::countl_zero(m));
        return sign | ((103u + p) << 23) | ((m << (23u - p)) & 0x7fffffu);
    }
    return sign | ((e + 112u) << 23) | (m << 13);
}

// binary32 -> binary16, round to nearest, ties to even, on the bit pattern; NaNs come out quiet.
constexpr std::uint16_t from_f32_bits(std::uint32_t x) {
    std::uint32_t sign = (x >> 16) & 0x8000u;
    std::uint32_t exp = (x >> 23) & 0xffu;
    std::uint32_t frac = x & 0x7fffffu;
    if (exp == 255) {
        return static_cast<std::uint16_t>(sign | 0x7c00u | (frac >> 13) | (frac != 0 ? 0x200u : 0u));
    }
    if (exp >= 143) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (exp >= 113) {
        std::uint32_t h = ((exp - 112u) << 10) | (frac >> 13);
        // Round up when the first dropped bit is set and the last kept bit or a further dropped bit is set;
        // the carry runs into the exponent (up to infinity).
        if ((frac & 0x1000u) != 0 && (frac & 0x2fffu) != 0) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    if (exp >= 102) {
        std::uint32_t sig = frac | 0x800000u;
        std::uint32_t shift = 126u - exp;  // 14..24
        std::uint32_t h = sig >> shift;
        std::uint32_t first_out = (sig >> (shift - 1)) & 1u;
        std::uint32_t rest = sig & ((1u << (shift - 1)) - 1u);
        if (first_out != 0 && ((h & 1u) != 0 || rest != 0)) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    return static_cast<std::uint16_t>(sign);
}

// binary64 -> binary16 with one rounding (nearest, ties to even); NaNs come out quiet.
constexpr std::uint16_t from_f64_bits(std::uint64_t x) {
    std::uint32_t sign = static_cast<std::uint32_t>(x >> 48) & 0x8000u;
    std::uint32_t exp = static_cast<std::uint32_t>(x >> 52) & 0x7ffu;
    std::uint64_t frac = x & 0xfffffffffffffull;
    if (exp == 0x7ff) {
        return static_cast<std::uint16_t>(sign | 0x7c00u | static_cast<std::uint32_t>(frac >> 42) |
                                          (frac != 0 ? 0x200u : 0u));
    }
    int e = static_cast<int>(exp) - 1023;
    if (e >= 16) return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint64_t sig;
    unsigned shift;
    std::uint64_t h;
    if (e >= -14) {
        h = (static_cast<std::uint64_t>(e + 15) << 10) | (frac >> 42);
        sig = frac;
        shift = 42;
    } else if (e >= -25) {
        sig = frac | (1ull << 52);
        shift = static_cast<unsigned>(28 - e);  // 43..53: units of 2^-24
        h = sig >> shift;
    } else {
        return static_cast<std::uint16_t>(sign);
    }
    std::uint64_t rem = sig & ((1ull << shift) - 1u);
    std::uint64_t half = 1ull << (shift - 1);
    if (rem > half || (rem == half && (h & 1u) != 0)) ++h;
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(h));
}

}  // namespace f16_bits

// A binary16 element. Arithmetic on it goes through f32, element by element, in the kernels.
struct f16 {
    std::uint16_t bits = 0;

    static constexpr f16 from_bits(std::uint16_t b) { return f16{b}; }
    static constexpr f16 from_f32(float v) { return f16{f16_bits::from_f32_bits(std::bit_cast<std::uint32_t>(v))}; }
    static constexpr f16 from_f64(double v) { return f16{f16_bits::from_f64_bits(std::bit_cast<std::uint64_t>(v))}; }
    constexpr float to_f32() const { return std::bit_cast<float>(f16_bits::to_f32_bits(bits)); }
    constexpr double to_f64() const { return static_cast<double>(to_f32()); }
    constexpr bool is_nan() const { return (bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu) != 0; }
};

static_assert(sizeof(f16) == 2 && alignof(f16) == 2);

}  // namespace qel
