// The process-wide SIMD level: the processor's vector capability, detected once from CPUID and XGETBV.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qel::util::simd {

// The stored codes are not ordered by capability: 2 is AVX-512 and 3 is AVX2.
enum class SimdLevel : std::uint8_t {
    Baseline = 0,  // SSE2
    Sse42 = 1,
    Avx512 = 2,
    Avx2 = 3,
};

inline constexpr std::size_t LEVEL_COUNT = 4;

// Every level in code order, for tables indexed by the code.
inline constexpr std::array<SimdLevel, LEVEL_COUNT> ALL_LEVELS = {SimdLevel::Baseline, SimdLevel::Sse42,
                                                                  SimdLevel::Avx512, SimdLevel::Avx2};

constexpr std::size_t level_code(SimdLevel level) { return static_cast<std::size_t>(level); }

std::string_view level_name(SimdLevel level);

// Bytes of one native vector of the level.
constexpr std::size_t native_vector_bytes(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return 64;
        case SimdLevel::Avx2:
            return 32;
        default:
            return 16;
    }
}

// One bit per instruction group a level build may use; the two OS bits say that the operating system
// saves the wider register state (a processor can report AVX under a kernel that does not enable it).
enum CpuFeature : std::uint32_t {
    SSE2 = 1u << 0,
    SSE3 = 1u << 1,
    SSSE3 = 1u << 2,
    SSE41 = 1u << 3,
    SSE42 = 1u << 4,
    POPCNT = 1u << 5,
    AVX = 1u << 6,
    AVX2 = 1u << 7,
    BMI1 = 1u << 8,
    BMI2 = 1u << 9,
    LZCNT = 1u << 10,
    MOVBE = 1u << 11,
    AVX512F = 1u << 12,
    AVX512BW = 1u << 13,
    AVX512DQ = 1u << 14,
    AVX512VL = 1u << 15,
    AVX512CD = 1u << 16,
    AVX512VPOPCNTDQ = 1u << 17,
    AVX512BITALG = 1u << 18,
    AVX512VBMI = 1u << 19,
    AVX512VBMI2 = 1u << 20,
    GFNI = 1u << 21,
    OS_YMM_STATE = 1u << 22,  // XCR0: SSE and AVX state enabled
    OS_ZMM_STATE = 1u << 23,  // XCR0: opmask and both upper ZMM states enabled as well
};

using CpuFeatures = std::uint32_t;

// What a processor must report, and the OS enable, before a level is chosen: every group its builds use.
inline constexpr CpuFeatures BASELINE_FEATURES = SSE2;
inline constexpr CpuFeatures SSE42_FEATURES = BASELINE_FEATURES | SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT;
inline constexpr CpuFeatures AVX2_FEATURES = SSE42_FEATURES | AVX | AVX2 | BMI1 | BMI2 | LZCNT | MOVBE | OS_YMM_STATE;
inline constexpr CpuFeatures AVX512_FEATURES = AVX2_FEATURES | AVX512F | AVX512BW | AVX512DQ | AVX512VL | AVX512CD |
                                               AVX512VPOPCNTDQ | AVX512BITALG | AVX512VBMI | AVX512VBMI2 | GFNI |
                                               OS_ZMM_STATE;

constexpr CpuFeatures required_features(SimdLevel level) {
    switch (level) {
        case SimdLevel::Sse42:
            return SSE42_FEATURES;
        case SimdLevel::Avx512:
            return AVX512_FEATURES;
        case SimdLevel::Avx2:
            return AVX2_FEATURES;
        default:
            return BASELINE_FEATURES;
    }
}

// The preferred level for a feature set: AVX-512, else AVX2, else SSE4.2, else baseline.
constexpr SimdLevel level_for(CpuFeatures features) {
    for (SimdLevel level : {SimdLevel::Avx512, SimdLevel::Avx2, SimdLevel::Sse42}) {
        CpuFeatures need = required_features(level);
        if ((features & need) == need) return level;
    }
    return SimdLevel::Baseline;
}

// Reads the processor's features and the register state the OS enables (CPUID, XGETBV). Never fails.
CpuFeatures read_cpu_features();

// The features read once per process.
CpuFeatures cpu_features();

// The detected level, initialised on first use under the one-time guard of a function-local static
// (concurrent first callers wait); later calls are a plain load.
SimdLevel detect_simd_level();
inline SimdLevel simd_level() {
    static const SimdLevel level = detect_simd_level();
    return level;
}

// Whether this processor can run the builds of a level (not only the detected one: tests run every
// supported build against the baseline).
inline bool level_supported(SimdLevel level) {
    CpuFeatures need = required_features(level);
    return (cpu_features() & need) == need;
}

}  // namespace qel::util::simd

namespace qel {
using util::simd::simd_level;
using util::simd::SimdLevel;
}  // namespace qel
