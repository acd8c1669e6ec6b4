// Detection of the SIMD level: the choice from a feature set, the per-level sizes, and the level found on
// this processor (or on the emulated one named by QEL_EXPECT_SIMD_LEVEL).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qel/src/util/simd.hpp"
#include "qel/src/util/simd_builds.hpp"

namespace {

using namespace qel::util::simd;

// Each level needs every group of its set: a processor missing any one of them (or an OS that does not
// save the wider registers) gets a lower level.
TEST(SimdLevelChoice, EveryRequiredGroupIsNeeded) {
    EXPECT_EQ(level_for(0), SimdLevel::Baseline);
    EXPECT_EQ(level_for(~CpuFeatures{0}), SimdLevel::Avx512);
    for (SimdLevel level : {SimdLevel::Sse42, SimdLevel::Avx2, SimdLevel::Avx512}) {
        CpuFeatures need = required_features(level);
        EXPECT_EQ(level_for(need), level) << level_name(level);
        for (CpuFeatures bit = 1; bit != 0; bit <<= 1) {
            if (!(need & bit)) continue;
            SimdLevel got = level_for(need & ~bit);
            EXPECT_NE(got, level) << level_name(level) << " chosen without feature bit " << std::countr_zero(bit);
        }
    }
}

TEST(SimdLevelChoice, PrefersTheWidestCompleteLevel) {
    struct Row {
        CpuFeatures features;
        SimdLevel level;
    };
    const Row rows[] = {
        {SSE2 | SSE3 | SSSE3, SimdLevel::Baseline},               // a Core 2
        {SSE42_FEATURES, SimdLevel::Sse42},                       // a Nehalem
        {SSE42_FEATURES | AVX | OS_YMM_STATE, SimdLevel::Sse42},  // AVX without AVX2
        {AVX2_FEATURES & ~OS_YMM_STATE, SimdLevel::Sse42},        // OS without YMM state
        {AVX2_FEATURES, SimdLevel::Avx2},                         // a Haswell
        {AVX2_FEATURES | AVX512F | AVX512BW | AVX512DQ | AVX512VL | AVX512CD | OS_ZMM_STATE,
         SimdLevel::Avx2},                                   // a Skylake server
        {AVX512_FEATURES & ~OS_ZMM_STATE, SimdLevel::Avx2},  // OS without ZMM state
        {AVX512_FEATURES, SimdLevel::Avx512},                // an Ice Lake
        {AVX512_FEATURES & ~LZCNT, SimdLevel::Sse42},        // an AVX2-level group missing
    };
    for (const Row& r : rows) EXPECT_EQ(level_for(r.features), r.level) << std::hex << r.features;
}

// The kernel block of the level table: 64 bytes at baseline and SSE4.2, 128 at AVX2, 256 at AVX-512.
TEST(SimdLevelChoice, KernelBlockPerLevel) {
    struct Row {
        std::size_t widest;
        std::size_t baseline, sse42, avx2, avx512;
    };
    const Row rows[] = {
        {1, 64, 64, 128, 256}, {2, 32, 32, 64, 128}, {4, 16, 16, 32, 64}, {8, 8, 8, 16, 32}, {16, 4, 4, 8, 16}};
    for (const Row& r : rows) {
        EXPECT_EQ(kernel_block<SimdLevel::Baseline>(r.widest), r.baseline);
        EXPECT_EQ(kernel_block<SimdLevel::Sse42>(r.widest), r.sse42);
        EXPECT_EQ(kernel_block<SimdLevel::Avx2>(r.widest), r.avx2);
        EXPECT_EQ(kernel_block<SimdLevel::Avx512>(r.widest), r.avx512);
    }
}

// Under emulation the expected level is given; natively the test has nothing to compare with.
TEST(SimdLevelDetected, MatchesTheExpectedLevel) {
    const char* expected = std::getenv("QEL_EXPECT_SIMD_LEVEL");
    if (expected == nullptr) GTEST_SKIP() << "QEL_EXPECT_SIMD_LEVEL not set";
    EXPECT_EQ(static_cast<int>(simd_level()), std::atoi(expected))
        << "detected " << level_name(simd_level()) << ", features " << std::hex << cpu_features();
    EXPECT_TRUE(level_supported(simd_level()));
}

// The kernel's view of the processor as an independent check of the CPUID bit positions (the library
// itself never reads this file). The OS-state bits have no flag of their own and are left out.
TEST(SimdLevelDetected, FeaturesAgreeWithTheKernel) {
    if (std::getenv("QEL_EXPECT_SIMD_LEVEL") != nullptr) GTEST_SKIP() << "emulated processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1);
            break;
        }
    }
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";

    const std::map<std::string, CpuFeature> names = {
        {"sse2", SSE2},
        {"pni", SSE3},
        {"ssse3", SSSE3},
        {"sse4_1", SSE41},
        {"sse4_2", SSE42},
        {"popcnt", POPCNT},
        {"avx", AVX},
        {"avx2", AVX2},
        {"bmi1", BMI1},
        {"bmi2", BMI2},
        {"abm", LZCNT},
        {"movbe", MOVBE},
        {"avx512f", AVX512F},
        {"avx512bw", AVX512BW},
        {"avx512dq", AVX512DQ},
        {"avx512vl", AVX512VL},
        {"avx512cd", AVX512CD},
        {"avx512_vpopcntdq", AVX512VPOPCNTDQ},
        {"avx512_bitalg", AVX512BITALG},
        {"avx512vbmi", AVX512VBMI},
        {"avx512_vbmi2", AVX512VBMI2},
        {"gfni", GFNI},
    };
    CpuFeatures from_kernel = 0;
    std::istringstream words(flags);
    for (std::string w; words >> w;) {
        auto it = names.find(w);
        if (it != names.end()) from_kernel |= it->second;
    }
    const CpuFeatures groups = ~CpuFeatures{OS_YMM_STATE | OS_ZMM_STATE};
    EXPECT_EQ(read_cpu_features() & groups, from_kernel) << std::hex;
}

}  // namespace
