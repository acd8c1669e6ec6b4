// IEEE 754 binary16 as a 16-bit pattern with exact software conversions; no half-precision arithmetic.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace qel {

namespace f16_bits {

// All ones when c holds, else zero. The conversions below pick their result with such masks instead of
// branches, so that element loops over them vectorise at every level.
constexpr std::uint32_t mask_if(bool c) { return 0u - static_cast<std::uint32_t>(c); }
constexpr std::uint32_t select(bool c, std::uint32_t a, std::uint32_t b) { return b ^ ((a ^ b) & mask_if(c)); }

// binary16 -> binary32, exact; a NaN keeps sign and fraction and is made quiet.
constexpr std::uint32_t to_f32_bits(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t em = h & 0x7fffu;
    std::uint32_t e = em & 0x7c00u;
    std::uint32_t m = h & 0x3ffu;
    std::uint32_t normal = (em << 13) + (112u << 23);
    std::uint32_t special = (em << 13) | 0x7f800000u | (mask_if(m != 0) & 0x00400000u);
    // Subnormal m * 2^-24: m converts to f32 exactly, with exponent field 127 + p for its highest set bit p;
    // the result needs 103 + p and the same fraction.
    std::uint32_t sub = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(m))) - (24u << 23);
    std::uint32_t r = select(e == 0x7c00u, special, normal);
    r = select(e == 0, sub & mask_if(m != 0), r);
    return sign | r;
}

// binary32 -> binary16, round to nearest, ties to even; NaNs come out quiet with their leading payload bits.
constexpr std::uint16_t from_f32_bits(std::uint32_t x) {
    std::uint32_t sign = (x >> 16) & 0x8000u;
    std::uint32_t a = x & 0x7fffffffu;
    std::uint32_t special = 0x7c00u | ((a & 0x7fffffu) >> 13) | (mask_if(a > 0x7f800000u) & 0x200u);
    // Normal results: rebias, then add just under half a unit plus the last kept bit, so that the shift rounds
    // to nearest with ties to even; the carry runs into the exponent (65520 and up become infinity).
    std::uint32_t t = a - (112u << 23);
    std::uint32_t normal = (t + 0xfffu + ((t >> 13) & 1u)) >> 13;
    // Subnormal results (below 2^-14): adding 0.5, whose unit in the last place is 2^-24, rounds the magnitude
    // to a whole number of 2^-24 units (nearest, ties to even, the default rounding the system never changes);
    // that number is the fraction field, up to 0x400 when it rounds up to the smallest normal.
    std::uint32_t sub = std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) + 0.5f) - 0x3f000000u;
    std::uint32_t r = select(a >= 0x38800000u, normal, sub);
    r = select(a >= 0x47800000u, 0x7c00u, r);
    r = select(a >= 0x7f800000u, special, r);
    return static_cast<std::uint16_t>(sign | r);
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

// The canonical quiet NaN of a floating type: sign clear, no payload. Not constexpr: GCC 12 then folds the
// NaN into `unordered(a, b) ? nan : (a < b ? a : b)` early and no longer finds the vector minimum (maximum) in
// it, and the float max and min loops take more than twice the instructions.
template <class F>
inline F canonical_nan() {
    if constexpr (std::is_same_v<F, f16>) {
        return f16::from_bits(0x7e00);
    } else if constexpr (std::is_same_v<F, float>) {
        return std::bit_cast<float>(std::uint32_t{0x7fc00000});
    } else {
        static_assert(std::is_same_v<F, double>);
        return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
    }
}

// The value order of binary16 patterns, on the patterns themselves.
namespace f16_order {

// A binary16 pattern is a NaN when its magnitude is above the infinity's.
inline bool is_nan(std::uint16_t h) { return (h & 0x7fffu) > 0x7c00u; }

// The value order of non-NaN patterns as a signed 16-bit key: the magnitude, negated when the sign is set.
// The two zeros meet at 0; the infinities are the ends (-0x7c00, 0x7c00). 16-bit lanes throughout, so a
// loop over it vectorises at 8, 16 or 32 elements per vector.
inline std::int16_t key(std::uint16_t h) {
    const auto magnitude = static_cast<std::int16_t>(h & 0x7fffu);
    const auto sign = static_cast<std::int16_t>(static_cast<std::int16_t>(h) >> 15);  // 0 or -1
    return static_cast<std::int16_t>((magnitude ^ sign) - sign);
}

inline bool ordered(std::uint16_t a, std::uint16_t b) { return !is_nan(a) & !is_nan(b); }
inline bool equal(std::uint16_t a, std::uint16_t b) { return ordered(a, b) & (key(a) == key(b)); }
inline bool less(std::uint16_t a, std::uint16_t b) { return ordered(a, b) & (key(a) < key(b)); }
inline bool less_equal(std::uint16_t a, std::uint16_t b) { return ordered(a, b) & (key(a) <= key(b)); }

}  // namespace f16_order

}  // namespace qel
