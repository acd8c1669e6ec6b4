// Differential harness for per-level builds: every build the processor supports against the baseline,
// byte for byte, over random bit patterns and edge values, many lengths and misaligned buffers.
//
// A kernel family describes its contiguous loop once (input streams, output element size, how to run
// the build of one level) and calls check_levels_against_baseline. Name the test suites of level builds
// and dispatch `Simd...`: those run under emulated processors of every level too (CTest label "qemu").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "qel/src/element_type.hpp"
#include "qel/src/util/simd.hpp"

namespace qel::testing::level_diff {

using util::simd::SimdLevel;

// Values that kernels tend to get wrong: zeros of both signs, extremes, infinities, NaNs of both kinds
// and with payloads, subnormals; for bool bytes other than 0 and 1.
template <class T>
std::vector<T> edge_values();

template <>
inline std::vector<float> edge_values<float>() {
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.5f,
                            3.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::epsilon()};
    for (std::uint32_t bits : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fa5a5a5u, 0xff800123u, 0x007fffffu})
        v.push_back(std::bit_cast<float>(bits));
    return v;
}

template <>
inline std::vector<double> edge_values<double>() {
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             3.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::epsilon(),
                             9007199254740993.0,
                             0x1p63,
                             0x1p64};
    for (std::uint64_t bits : {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000001ull,
                               0x7ff4a5a5a5a5a5a5ull, 0x000fffffffffffffull})
        v.push_back(std::bit_cast<double>(bits));
    return v;
}

template <>
inline std::vector<f16> edge_values<f16>() {
    std::vector<f16> v;
    for (std::uint16_t bits : {0x0000, 0x8000, 0x3c00, 0xbc00, 0x3800, 0x7c00, 0xfc00, 0x7bff, 0xfbff, 0x0400, 0x0001,
                               0x8001, 0x03ff, 0x7e00, 0xfe00, 0x7c01, 0x7d55})
        v.push_back(f16::from_bits(bits));
    return v;
}

template <>
inline std::vector<Bool> edge_values<Bool>() {
    return {Bool{0}, Bool{1}, Bool{2}, Bool{0x80}, Bool{0xff}};
}

template <class T>
    requires std::is_integral_v<T>
std::vector<T> edge_values_integral() {
    using L = std::numeric_limits<T>;
    std::vector<T> v = {T(0), T(1), T(2), L::max(), L::min(), T(L::max() - 1), T(L::min() + 1)};
    if constexpr (std::is_signed_v<T>) {
        v.push_back(T(-1));
        v.push_back(T(-2));
    }
    v.push_back(static_cast<T>(static_cast<std::make_unsigned_t<T>>(0x5555555555555555ull)));
    v.push_back(static_cast<T>(static_cast<std::make_unsigned_t<T>>(0xaaaaaaaaaaaaaaaaull)));
    return v;
}

#define QEL_LEVEL_DIFF_INT_EDGES_(type)            \
    template <>                                    \
    inline std::vector<type> edge_values<type>() { \
        return edge_values_integral<type>();       \
    }
QEL_LEVEL_DIFF_INT_EDGES_(std::int8_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::int16_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::int32_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::int64_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::uint8_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::uint16_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::uint32_t)
QEL_LEVEL_DIFF_INT_EDGES_(std::uint64_t)
#undef QEL_LEVEL_DIFF_INT_EDGES_

// Complex edges: every pairing of a few part edges, so NaN and infinity meet finite and signed zeros.
template <class F>
std::vector<Complex<F>> complex_edge_values() {
    std::vector<F> parts = edge_values<F>();
    std::vector<Complex<F>> v;
    for (std::size_t i = 0; i < parts.size(); i += 2)
        for (std::size_t j = 1; j < parts.size(); j += 3) v.push_back(Complex<F>{parts[i], parts[j]});
    return v;
}
template <>
inline std::vector<c32> edge_values<c32>() {
    return complex_edge_values<float>();
}
template <>
inline std::vector<c64> edge_values<c64>() {
    return complex_edge_values<double>();
}

// One input stream of a loop: its element size and how to fill n elements.
struct Stream {
    std::size_t elem_size = 0;
    std::function<void(std::byte* dst, std::size_t n, std::mt19937_64& rng)> fill;
};

// Random bit patterns, with about one element in four replaced by an edge value.
template <class T>
Stream stream_of() {
    return Stream{sizeof(T), [](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
                      static const std::vector<T> edges = edge_values<T>();
                      for (std::size_t i = 0; i < n * sizeof(T); ++i) dst[i] = static_cast<std::byte>(rng());
                      for (std::size_t i = 0; i < n; ++i) {
                          std::uint64_t r = rng();
                          if (r % 4 == 0) std::memcpy(dst + i * sizeof(T), &edges[(r >> 8) % edges.size()], sizeof(T));
                      }
                  }};
}

// The loop under test: runs the build of `level` over n elements of every input into out.
using RunFn =
    std::function<void(SimdLevel level, std::span<const std::byte* const> inputs, std::byte* out, std::size_t n)>;

// Where a family's results may differ between builds (which NaN a two-NaN operation returns), an element
// comparison that accepts both; nullptr compares bytes.
using SameFn = bool (*)(const std::byte* a, const std::byte* b);

// Bytes equal, or both NaN in every floating part where they differ: for the kernels whose results may
// carry either NaN when two NaNs meet.
template <class T>
bool same_up_to_nan_choice(const std::byte* a, const std::byte* b) {
    if constexpr (std::is_floating_point_v<T>) {
        T x, y;
        std::memcpy(&x, a, sizeof(T));
        std::memcpy(&y, b, sizeof(T));
        return std::memcmp(a, b, sizeof(T)) == 0 || (x != x && y != y);
    } else if constexpr (element_type::is_complex_v<T>) {
        using F = decltype(T{}.re);
        return same_up_to_nan_choice<F>(a, b) && same_up_to_nan_choice<F>(a + sizeof(F), b + sizeof(F));
    } else {
        return std::memcmp(a, b, sizeof(T)) == 0;
    }
}

struct Family {
    std::string name;
    std::vector<Stream> inputs;  // at most 3
    std::size_t out_elem_size = 0;
    std::size_t widest_bytes = 0;  // sizes the kernel blocks whose boundaries the lengths straddle
    RunFn run;
    SameFn same = nullptr;
};

// 0, 1, block - 1, block, block + 1 and 2 × block + 3 for the block of every level, 8192 and 20000.
std::vector<std::size_t> lengths(std::size_t widest_bytes);

// Levels whose builds this processor can run, baseline first.
std::vector<SimdLevel> supported_levels();

// Runs every supported build against the baseline for every length and misalignment; reports mismatches
// and writes outside the output as test failures. Returns the levels compared with the baseline.
std::vector<SimdLevel> check_levels_against_baseline(const Family& family);

}  // namespace qel::testing::level_diff
