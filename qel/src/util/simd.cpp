// Detection of the SIMD level from CPUID and XGETBV.
#include "qel/src/util/simd.hpp"

#include <cpuid.h>

namespace qel::util::simd {

namespace {

struct CpuidRegs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// A leaf above the processor's maximum returns the data of its highest leaf, not zeros: check first.
CpuidRegs cpuid(unsigned leaf, unsigned subleaf) {
    CpuidRegs r;
    unsigned max_leaf = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (max_leaf < leaf) return r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XCR0; only valid once CPUID reports OSXSAVE (otherwise the instruction faults).
std::uint64_t xgetbv0() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

constexpr bool bit(unsigned reg, unsigned n) { return ((reg >> n) & 1u) != 0; }

// XCR0 state components: 1 SSE, 2 AVX (upper YMM), 5 opmask, 6 upper ZMM0-15, 7 ZMM16-31.
constexpr std::uint64_t XCR0_YMM = (1u << 1) | (1u << 2);
constexpr std::uint64_t XCR0_ZMM = XCR0_YMM | (1u << 5) | (1u << 6) | (1u << 7);

}  // namespace

std::string_view level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::Baseline:
            return "baseline";
        case SimdLevel::Sse42:
            return "SSE4.2";
        case SimdLevel::Avx512:
            return "AVX-512";
        case SimdLevel::Avx2:
            return "AVX2";
    }
    return "unknown";
}

CpuFeatures read_cpu_features() {
    CpuFeatures f = 0;
    auto set = [&f](bool present, CpuFeature feature) {
        if (present) f |= feature;
    };

    CpuidRegs l1 = cpuid(1, 0);
    set(bit(l1.edx, 26), SSE2);
    set(bit(l1.ecx, 0), SSE3);
    set(bit(l1.ecx, 9), SSSE3);
    set(bit(l1.ecx, 19), SSE41);
    set(bit(l1.ecx, 20), SSE42);
    set(bit(l1.ecx, 22), MOVBE);
    set(bit(l1.ecx, 23), POPCNT);
    set(bit(l1.ecx, 28), AVX);

    CpuidRegs l7 = cpuid(7, 0);
    set(bit(l7.ebx, 3), BMI1);
    set(bit(l7.ebx, 5), AVX2);
    set(bit(l7.ebx, 8), BMI2);
    set(bit(l7.ebx, 16), AVX512F);
    set(bit(l7.ebx, 17), AVX512DQ);
    set(bit(l7.ebx, 28), AVX512CD);
    set(bit(l7.ebx, 30), AVX512BW);
    set(bit(l7.ebx, 31), AVX512VL);
    set(bit(l7.ecx, 1), AVX512VBMI);
    set(bit(l7.ecx, 6), AVX512VBMI2);
    set(bit(l7.ecx, 8), GFNI);
    set(bit(l7.ecx, 12), AVX512BITALG);
    set(bit(l7.ecx, 14), AVX512VPOPCNTDQ);

    CpuidRegs ext = cpuid(0x80000001u, 0);
    set(bit(ext.ecx, 5), LZCNT);

    if (bit(l1.ecx, 27)) {  // OSXSAVE: the OS uses XSAVE, so XCR0 can be read
        std::uint64_t xcr0 = xgetbv0();
        set((xcr0 & XCR0_YMM) == XCR0_YMM, OS_YMM_STATE);
        set((xcr0 & XCR0_ZMM) == XCR0_ZMM, OS_ZMM_STATE);
    }
    return f;
}

CpuFeatures cpu_features() {
    static const CpuFeatures features = read_cpu_features();
    return features;
}

SimdLevel detect_simd_level() { return level_for(cpu_features()); }

}  // namespace qel::util::simd
