// The level builds of the sum, mean and product folds: contiguous one-cell runs follow the order of their own
// level's fold block (checked against the fold model, and on the worked examples whose results differ between
// levels); mean finalisation, the f16 sum's rounding and state copies give the baseline's bits at every level. The
// multi-cell folds and row groups are checked in test_reduction_multi_cell_levels.cpp and
// test_reduction_*rows_levels.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tests/cpp/ops/reduction_fold_model.hpp"
#include "tests/cpp/ops/reduction_level_support.hpp"

namespace {

using namespace qel_test::reduction;
using namespace qel_test::reduction_levels;

// Finite values of many magnitudes and both signs, so that the grouping of the operations shows in the last
// bits (integers: any bits).
template <class T>
std::vector<T> finite_values(std::size_t n, std::mt19937_64& rng) {
    auto real = [&rng](int spread) {
        return std::ldexp(static_cast<double>(rng() % 2000001) - 1000000.0, static_cast<int>(rng() % spread) - 20);
    };
    std::vector<T> x(n);
    for (auto& v : x) {
        if constexpr (qel::element_type::is_complex_v<T>) {
            using F = decltype(T{}.re);
            v = T{static_cast<F>(real(24)), static_cast<F>(real(24))};
        } else if constexpr (std::is_same_v<T, f16>) {
            // Magnitudes near 1, so that long f16 sums stay finite.
            v = f16::from_f64(std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, -10));
        } else if constexpr (std::is_floating_point_v<T>) {
            v = static_cast<T>(real(24));
        } else if constexpr (std::is_same_v<T, qel::Bool>) {
            v = qel::Bool{static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng())};
        } else {
            v = static_cast<T>(rng());
        }
    }
    return x;
}

// Random bit patterns with edge values (NaNs, infinities, signed zeros, subnormals).
template <class T>
std::vector<T> edge_mix(std::size_t n, std::mt19937_64& rng) {
    std::vector<T> x(n);
    diff::stream_of<T>().fill(reinterpret_cast<std::byte*>(x.data()), n, rng);
    return x;
}

template <class T, class K>
void check_one_cell_levels(const std::string& name) {
    using S = StateOf<T, K>;
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    std::vector<std::size_t> lengths = {1, 2, 2047, 2048, 2049, 4100, 8195};
    for (SimdLevel level : LEVELS) {
        const std::size_t b = fold_block<S>(level);
        lengths.insert(lengths.end(), {b - 1, b, b + 1, 2 * b + 3});
    }
    for (SimdLevel level : diff::supported_levels()) {
        const std::size_t block = fold_block<S>(level);
        for (std::size_t n : lengths) {
            for (int mode = 0; mode < 2; ++mode) {
                const std::vector<T> x = mode == 0 ? finite_values<T>(n, rng) : edge_mix<T>(n, rng);
                const S got = build_run<T, K>(level, x);
                const S want = model_run<T, K>(x, block);
                EXPECT_TRUE(same_state(got, want))
                    << name << ", " << level_name(level) << " build, n = " << n << (mode ? " (edge values)" : "")
                    << ": got " << show(got) << ", the order of its fold block gives " << show(want);
                if constexpr (std::is_integral_v<S>) {
                    // Integer states do not depend on the grouping at all.
                    const S base = build_run<T, K>(SimdLevel::Baseline, x);
                    EXPECT_EQ(std::memcmp(&got, &base, sizeof(S)), 0) << name << " differs from the baseline";
                }
            }
        }
    }
}

TEST(SimdReductionOneCell, EachBuildFollowsItsLevelsOrder) {
#define QEL_ONE_CELL_CHECK_(T, K) check_one_cell_levels<T, K>(#T " " #K);
    QEL_REDUCTION_LEVEL_SUM_CASES(QEL_ONE_CELL_CHECK_)
    QEL_REDUCTION_LEVEL_PRODUCT_CASES(QEL_ONE_CELL_CHECK_)
#undef QEL_ONE_CELL_CHECK_
}

// Runs folded one position at a time across many outputs (rows whose elements lie in column blocks): each build's
// state is its own whole-run fold, stored or merged with the state before, whatever the run's length (one leaf and a
// tail, a tree that splits, a run shorter than a fold block).
template <class T, class K>
void check_across_levels(const std::string& name) {
    using S = StateOf<T, K>;
    using Ops = qel::ops::reduction::ReductionKernel<K, T>;
    constexpr std::size_t ROWS = 13;
    std::mt19937_64 rng(std::hash<std::string>{}(name + " across"));
    for (SimdLevel level : diff::supported_levels()) {
        for (std::size_t n : {1u, 5u, 100u, 200u, 2049u, 4500u}) {
            const std::vector<T> x = finite_values<T>(ROWS * n, rng);
            const std::size_t cursor = qel::ops::reduction::RunCursorBuilds<T, K>::table[level](n);
            ASSERT_EQ(cursor % sizeof(S), 0u);
            for (bool first : {true, false}) {
                std::vector<S> cursors(ROWS * cursor / sizeof(S)), states(ROWS);
                const std::vector<T> before = finite_values<T>(ROWS, rng);
                for (std::size_t r = 0; r < ROWS; ++r) states[r] = Ops::init(before[r]);
                for (std::size_t pos = 0; pos < n; ++pos) {
                    qel::ops::reduction::SegmentAcrossBuilds<T, K>::table[level](
                        reinterpret_cast<std::uint8_t*>(cursors.data()), static_cast<std::ptrdiff_t>(cursor),
                        reinterpret_cast<const std::uint8_t*>(x.data() + pos),
                        static_cast<std::ptrdiff_t>(n * sizeof(T)), reinterpret_cast<std::uint8_t*>(states.data()),
                        sizeof(S), ROWS, pos, n, first);
                }
                for (std::size_t r = 0; r < ROWS; ++r) {
                    const S run = build_run<T, K>(level, std::vector<T>(x.begin() + r * n, x.begin() + (r + 1) * n));
                    const S want =
                        first ? run
                              : qel::ops::reduction::folds_detail::merge_with_stored<Ops>(run, Ops::init(before[r]));
                    EXPECT_TRUE(same_state(states[r], want))
                        << name << ", " << level_name(level) << " build, n = " << n << ", row " << r
                        << (first ? "" : " (merged)") << ": got " << show(states[r]) << ", want " << show(want);
                }
            }
        }
    }
}

TEST(SimdReductionAcross, EachRunFoldsAsItsWholeRunAtEveryLevel) {
    check_across_levels<f16, qel::ops::reduction::SumKernel>("f16 SumKernel");
    check_across_levels<float, qel::ops::reduction::SumKernel>("float SumKernel");
    check_across_levels<double, qel::ops::reduction::SumKernel>("double SumKernel");
    check_across_levels<c64, qel::ops::reduction::SumKernel>("c64 SumKernel");
    check_across_levels<float, qel::ops::reduction::ProductKernel>("float ProductKernel");
    check_across_levels<double, qel::ops::reduction::ProductKernel>("double ProductKernel");
}

// Per level: the expected run state, checked on the model at every level and on every build this processor runs.
template <class T, class K, class S = StateOf<T, K>>
void expect_per_level(const std::vector<T>& x, const S (&per_level)[4], const char* what) {
    for (std::size_t i = 0; i < 4; ++i) {
        const SimdLevel level = LEVELS[i];
        const S model = model_run<T, K>(x, fold_block<S>(level));
        EXPECT_TRUE(same_state(model, per_level[i]))
            << what << ": the model at " << level_name(level) << " gives " << show(model);
        if (!qel::util::simd::level_supported(level)) continue;
        const S got = build_run<T, K>(level, x);
        EXPECT_TRUE(same_state(got, per_level[i]))
            << what << ": the " << level_name(level) << " build gives " << show(got);
    }
}

TEST(SimdReductionOneCell, WorkedExamplesThatDependOnTheLevel) {
    {
        std::vector<double> x(48, 0.0);
        x[1] = 1e16;
        x[32] = -1e16;
        x[33] = 1.0;
        const double want[4] = {0.0, 0.0, 1.0, 1.0};
        expect_per_level<double, SumKernel>(x, want, "f64 sum of 48");
    }
    {
        std::vector<double> x(48, 1.0);
        x[0] = x[32] = 1e-200;
        x[1] = x[33] = 1e200;
        const double want[4] = {NAN, NAN, 1.0, 1.0};
        expect_per_level<double, ProductKernel>(x, want, "f64 product of 48");
    }
    {
        std::mt19937_64 rng(32);
        const std::vector<double> x = finite_values<double>(32, rng);
        const double base = model_run<double, SumKernel>(x, 16);
        const double want[4] = {base, base, base, model_run<double, SumKernel>(x, 64)};
        expect_per_level<double, SumKernel>(x, want, "f64 sum of 32");
    }
    {
        // f16 sums keep f32 states (fold blocks 32 to 128): 1024 first, 2^-14 at 32 and 96. At the baseline and
        // SSE4.2 both small values share 1024's position and are lost to it one by one (ties to even); above, they
        // meet first and their sum is kept.
        std::vector<f16> x(128, f16::from_bits(0));
        x[0] = f16::from_bits(0x6400);
        x[32] = x[96] = f16::from_bits(0x0400);
        const float want[4] = {1024.0f, 1024.0f, 1024.0f + 0x1p-13f, 1024.0f + 0x1p-13f};
        expect_per_level<f16, SumKernel>(x, want, "f16 sum of 128");
    }
    {
        // With f16 steps these three depended on the level (3000 ones gave 2944 or 2816); their f32 states hold the
        // exact sums at every level.
        std::vector<f16> x(512, f16::from_bits(0));
        x[0] = f16::from_bits(0x3c00);
        for (std::size_t k = 64; k < 512; k += 64) x[k] = f16::from_bits(0x1000);
        const float want[4] = {1.0f + 7 * 0x1p-11f, 1.0f + 7 * 0x1p-11f, 1.0f + 7 * 0x1p-11f, 1.0f + 7 * 0x1p-11f};
        expect_per_level<f16, SumKernel>(x, want, "f16 sum of 512");
        const std::vector<f16> ones(3000, f16::from_bits(0x3c00));
        const float want_ones[4] = {3000.0f, 3000.0f, 3000.0f, 3000.0f};
        expect_per_level<f16, SumKernel>(ones, want_ones, "f16 sum of 3000 ones");
        const std::vector<f16> tenths(1000, f16::from_bits(0x2e66));
        const float tenths_sum = 1000 * f16::from_bits(0x2e66).to_f32();
        const float want_tenths[4] = {tenths_sum, tenths_sum, tenths_sum, tenths_sum};
        expect_per_level<f16, SumKernel>(tenths, want_tenths, "f16 sum of 1000 x 0x2e66");
        // The product keeps its f16 steps.
        const std::vector<f16> grow(1000, f16::from_bits(0x3c01));
        const f16 want_grow[4] = {f16::from_f32(2.611328125f), f16::from_f32(2.611328125f), f16::from_f32(2.578125f),
                                  f16::from_f32(2.5625f)};
        expect_per_level<f16, ProductKernel>(grow, want_grow, "f16 product of 1000 x 0x3c01");
    }
    {
        // Eight complex elements: a whole block at the baseline and SSE4.2 levels, folded one by one above.
        std::mt19937_64 rng(8);
        const std::vector<c64> x = finite_values<c64>(8, rng);
        const c64 pairwise = model_run<c64, SumKernel>(x, 8);
        const c64 sequential = model_run<c64, SumKernel>(x, 16);
        const c64 want[4] = {pairwise, pairwise, sequential, sequential};
        expect_per_level<c64, SumKernel>(x, want, "c64 sum of 8");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Bit-identical builds: finalisation, copies

// The finaliser of K over T (the mean's, or the f16 sum's rounding) at every level against the baseline.
template <class T, class K = MeanKernel>
void check_finalize(const std::string& name, std::uint64_t count, bool in_place) {
    using Ops = ReductionKernel<K, T>;
    using S = typename Ops::State;
    using O = typename Ops::Output;
    diff::Family family;
    family.name = fmt::format("{} {} of count {}{}", name, K::NAME, count, in_place ? " in place" : "");
    family.inputs = {diff::stream_of<S>()};
    family.out_elem_size = sizeof(O);
    family.widest_bytes = std::max(sizeof(S), sizeof(O));
    family.run = [count, in_place](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                                   std::size_t n) {
        const auto f = Ops::finalizer(K{}, count);
        if constexpr (sizeof(S) == sizeof(O)) {
            if (in_place) {
                std::memcpy(out, in[0], n * sizeof(S));
                qel::ops::reduction::FinalizeInPlaceBuilds<T, K>::table[level](out, n, f);
                return;
            }
        }
        qel::ops::reduction::FinalizeBuilds<T, K>::table[level](in[0], out, n, f);
    };
    if constexpr (std::is_same_v<O, f16>) {
        family.same = nullptr;  // one operation per element, rounded to f16: the same NaN at every level
    } else {
        family.same = diff::same_up_to_nan_choice<O>;
    }
    diff::check_levels_against_baseline(family);
}

template <class W>
void check_copy(const std::string& name) {
    diff::Family family;
    family.name = name + " state copy";
    family.inputs = {diff::Stream{sizeof(W), [](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
                                      for (std::size_t i = 0; i < n * sizeof(W); ++i) dst[i] = std::byte(rng());
                                  }}};
    family.out_elem_size = sizeof(W);
    family.widest_bytes = sizeof(W);
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        qel::ops::reduction::CopyBuilds<W>::table[level](in[0], out, n);
    };
    diff::check_levels_against_baseline(family);
}

TEST(SimdReductionFinalize, EveryBuildGivesTheBaselinesBits) {
    for (std::uint64_t count : {3ull, (1ull << 24) + 1, (1ull << 53) + 1}) {
        for (bool in_place : {false, true}) {
            check_finalize<std::int32_t>("i32", count, in_place);
            check_finalize<std::uint16_t>("u16", count, in_place);
            check_finalize<qel::Bool>("bool", count, in_place);
            check_finalize<f16>("f16", count, in_place);
            check_finalize<float>("f32", count, in_place);
            check_finalize<double>("f64", count, in_place);
            check_finalize<c32>("c32", count, in_place);
            check_finalize<c64>("c64", count, in_place);
        }
    }
    // The f16 sum's rounding of its f32 states (the count is not used).
    check_finalize<f16, SumKernel>("f16", 1, false);
    check_copy<std::uint16_t>("2-byte");
    check_copy<std::uint32_t>("4-byte");
    check_copy<std::uint64_t>("8-byte");
    check_copy<c64>("16-byte");
}

}  // namespace
