// The level builds of the sum, mean and product folds: contiguous one-cell runs follow the order of their own
// level's fold block (checked against the fold model, and on the worked examples whose results differ between
// levels); multi-cell folds, row groups, mean finalisation and state copies give the baseline's bits at every
// level, and row groups the bits of merging row by row.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "tests/cpp/ops/reduction_fold_model.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using namespace qel_test::reduction;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::ops::reduction::AllKernel;
using qel::ops::reduction::AnyKernel;
using qel::ops::reduction::MaxKernel;
using qel::ops::reduction::MeanKernel;
using qel::ops::reduction::MinKernel;
using qel::ops::reduction::ProductKernel;
using qel::ops::reduction::ReductionKernel;
using qel::ops::reduction::SumKernel;
using qel::util::simd::level_name;
using qel::util::simd::SimdLevel;
namespace diff = qel::testing::level_diff;

template <class T, class K>
using StateOf = typename ReductionKernel<K, T>::State;

// Equal bits, or NaN in the same floating parts (which NaN survives where two meet is free).
template <class S>
bool same_state(const S& a, const S& b) {
    if constexpr (std::is_same_v<S, f16>) {
        return a.bits == b.bits || (a.is_nan() && b.is_nan());
    } else {
        return diff::same_up_to_nan_choice<S>(reinterpret_cast<const std::byte*>(&a),
                                              reinterpret_cast<const std::byte*>(&b));
    }
}

template <class S>
std::string show(const S& s) {
    unsigned char b[sizeof(S)];
    std::memcpy(b, &s, sizeof(S));
    std::string out;
    for (std::size_t i = sizeof(S); i-- > 0;) out += fmt::format("{:02x}", b[i]);
    return out;
}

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

// clang-format off: one row a line
#define QEL_ONE_CELL_CASES_(X)                                                                                         \
    X(std::int8_t, SumKernel)                                                                                          \
    X(std::int16_t, SumKernel)                                                                                         \
    X(std::int32_t, SumKernel)                                                                                         \
    X(std::int64_t, SumKernel)                                                                                         \
    X(std::uint8_t, SumKernel)                                                                                         \
    X(std::uint16_t, SumKernel)                                                                                        \
    X(std::uint32_t, SumKernel)                                                                                        \
    X(qel::Bool, SumKernel)                                                                                            \
    X(f16, SumKernel)                                                                                                  \
    X(float, SumKernel)                                                                                                \
    X(double, SumKernel)                                                                                               \
    X(c32, SumKernel)                                                                                                  \
    X(c64, SumKernel)                                                                                                  \
    X(std::int8_t, ProductKernel)                                                                                      \
    X(std::int16_t, ProductKernel)                                                                                     \
    X(std::int32_t, ProductKernel)                                                                                     \
    X(std::int64_t, ProductKernel)                                                                                     \
    X(std::uint8_t, ProductKernel)                                                                                     \
    X(std::uint16_t, ProductKernel)                                                                                    \
    X(std::uint32_t, ProductKernel)                                                                                    \
    X(f16, ProductKernel)                                                                                              \
    X(float, ProductKernel)                                                                                            \
    X(double, ProductKernel)                                                                                           \
    X(c32, ProductKernel)                                                                                              \
    X(c64, ProductKernel)
// clang-format on

TEST(SimdReductionOneCell, EachBuildFollowsItsLevelsOrder) {
#define QEL_ONE_CELL_CHECK_(T, K) check_one_cell_levels<T, K>(#T " " #K);
    QEL_ONE_CELL_CASES_(QEL_ONE_CELL_CHECK_)
#undef QEL_ONE_CELL_CHECK_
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
        // f16: every 64th element non-zero, 1.0 first, then seven times 2^-11.
        std::vector<f16> x(512, f16::from_bits(0));
        x[0] = f16::from_bits(0x3c00);
        for (std::size_t k = 64; k < 512; k += 64) x[k] = f16::from_bits(0x1000);
        const f16 want[4] = {f16::from_f32(1.0f), f16::from_f32(1.0f), f16::from_f32(1.0f + 0x1p-9f),
                             f16::from_f32(1.0f + 3 * 0x1p-10f)};
        expect_per_level<f16, SumKernel>(x, want, "f16 sum of 512");
    }
    {
        const std::vector<f16> ones(3000, f16::from_bits(0x3c00));
        const f16 want[4] = {f16::from_f32(2944), f16::from_f32(2944), f16::from_f32(2944), f16::from_f32(2816)};
        expect_per_level<f16, SumKernel>(ones, want, "f16 sum of 3000 ones");
        const std::vector<f16> tenths(1000, f16::from_bits(0x2e66));
        const f16 want_tenths[4] = {f16::from_f32(100.875f), f16::from_f32(100.875f), f16::from_f32(102.625f),
                                    f16::from_f32(105.75f)};
        expect_per_level<f16, SumKernel>(tenths, want_tenths, "f16 sum of 1000 x 0x2e66");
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
// Bit-identical builds: multi-cell folds, row groups, finalisation, copies

// same_state of two states' bytes.
template <class S>
bool same_state_bytes(const std::byte* a, const std::byte* b) {
    S x, y;
    std::memcpy(&x, a, sizeof(S));
    std::memcpy(&y, b, sizeof(S));
    return same_state(x, y);
}

template <class T, class K, bool FIRST>
void check_multi_cell(const std::string& name) {
    using S = StateOf<T, K>;
    diff::Family family;
    family.name = name + (FIRST ? " multi-cell first visit" : " multi-cell merge");
    family.inputs = {diff::stream_of<T>(), diff::stream_of<S>()};
    family.out_elem_size = sizeof(S);
    family.widest_bytes = std::max(sizeof(T), sizeof(S));
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        std::memcpy(out, in[1], n * sizeof(S));
        qel::ops::reduction::MultiCellBuilds<T, K, FIRST>::table[level](in[0], out, n);
    };
    family.same = same_state_bytes<S>;
    diff::check_levels_against_baseline(family);
}

TEST(SimdReductionMultiCell, EveryBuildGivesTheBaselinesBits) {
#define QEL_MULTI_CELL_CHECK_(T, K)          \
    check_multi_cell<T, K, true>(#T " " #K); \
    check_multi_cell<T, K, false>(#T " " #K);
    QEL_ONE_CELL_CASES_(QEL_MULTI_CELL_CHECK_)
#undef QEL_MULTI_CELL_CHECK_
}

// Rows folded into one run of states, 15 of them (passes over 8, 4, 2 and 1 rows), row r a rotation by 3r of
// one input stream, laid out a run's length plus one element apart.
constexpr std::size_t ROWS = 15;

template <class T>
std::vector<std::byte> rows_of(const std::byte* x, std::size_t n, std::size_t row_bytes) {
    std::vector<std::byte> rows(ROWS * row_bytes);
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(rows.data() + r * row_bytes + i * sizeof(T), x + (i + 3 * r) % n * sizeof(T), sizeof(T));
        }
    }
    return rows;
}

template <class T, class K>
void check_rows(const std::string& name) {
    using S = StateOf<T, K>;
    diff::Family family;
    family.name = name + " rows";
    family.inputs = {diff::stream_of<T>(), diff::stream_of<S>()};
    family.out_elem_size = sizeof(S);
    family.widest_bytes = std::max(sizeof(T), sizeof(S));
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        const std::size_t row_bytes = (n + 1) * sizeof(T);
        const std::vector<std::byte> rows = rows_of<T>(in[0], n, row_bytes);
        std::memcpy(out, in[1], n * sizeof(S));
        qel::ops::reduction::RowsBuilds<T, K>::table[level](rows.data(), static_cast<std::ptrdiff_t>(row_bytes), ROWS,
                                                            out, n);
    };
    family.same = same_state_bytes<S>;
    diff::check_levels_against_baseline(family);
}

// Row groups against the baseline's multi-cell merge applied row by row (rows upwards in memory too).
template <class T, class K>
void check_rows_against_row_by_row(const std::string& name) {
    using S = StateOf<T, K>;
    std::mt19937_64 rng(21);
    for (std::size_t n : {1u, 7u, 40u, 133u}) {
        std::vector<std::byte> x(n * sizeof(T)), states(n * sizeof(S));
        diff::stream_of<T>().fill(x.data(), n, rng);
        diff::stream_of<S>().fill(states.data(), n, rng);
        const std::size_t row_bytes = (n + 2) * sizeof(T);
        const std::vector<std::byte> rows = rows_of<T>(x.data(), n, row_bytes);
        for (std::size_t count : {1u, 2u, 3u, 8u, 11u, 15u}) {
            for (bool upwards : {false, true}) {
                const std::byte* first = rows.data() + (upwards ? (count - 1) * row_bytes : 0);
                const auto stride = static_cast<std::ptrdiff_t>(row_bytes) * (upwards ? -1 : 1);
                std::vector<std::byte> want = states, got = states;
                for (std::size_t r = 0; r < count; ++r) {
                    qel::ops::reduction::MultiCellBuilds<T, K, false>::table[SimdLevel::Baseline](
                        qel::ops::reduction::strided_at(first, r, stride), want.data(), n);
                }
                qel::ops::reduction::RowsBuilds<T, K>::run(first, stride, count, got.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    S a, b;
                    std::memcpy(&a, want.data() + i * sizeof(S), sizeof(S));
                    std::memcpy(&b, got.data() + i * sizeof(S), sizeof(S));
                    ASSERT_TRUE(same_state(a, b)) << name << ": " << count << " rows of " << n << ", state " << i
                                                  << (upwards ? ", rows upwards" : "");
                }
            }
        }
    }
}

// clang-format off: one row a line
#define QEL_ROWS_CASES_(X)                                                                                             \
    QEL_ONE_CELL_CASES_(X)                                                                                             \
    X(std::uint64_t, SumKernel)                                                                                        \
    X(f16, MaxKernel)                                                                                                  \
    X(float, MaxKernel)                                                                                                \
    X(double, MinKernel)                                                                                               \
    X(std::int32_t, MaxKernel)                                                                                         \
    X(std::uint8_t, MinKernel)                                                                                         \
    X(qel::Bool, MaxKernel)                                                                                            \
    X(qel::Bool, AllKernel)                                                                                            \
    X(qel::Bool, AnyKernel)
// clang-format on

TEST(SimdReductionRows, EveryBuildGivesTheBaselinesBits){
#define QEL_ROWS_CHECK_(T, K) check_rows<T, K>(#T " " #K);
    QEL_ROWS_CASES_(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

TEST(ReductionRows, EachStateTakesItsRowsInOrder) {
#define QEL_ROWS_CHECK_(T, K) check_rows_against_row_by_row<T, K>(#T " " #K);
    QEL_ROWS_CASES_(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

template <class T>
void check_mean_finalize(const std::string& name, std::uint64_t count, bool in_place) {
    using Ops = ReductionKernel<MeanKernel, T>;
    using S = typename Ops::State;
    using O = typename Ops::Output;
    diff::Family family;
    family.name = fmt::format("{} mean of count {}{}", name, count, in_place ? " in place" : "");
    family.inputs = {diff::stream_of<S>()};
    family.out_elem_size = sizeof(O);
    family.widest_bytes = std::max(sizeof(S), sizeof(O));
    family.run = [count, in_place](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                                   std::size_t n) {
        const auto f = Ops::finalizer(MeanKernel{}, count);
        if constexpr (sizeof(S) == sizeof(O)) {
            if (in_place) {
                std::memcpy(out, in[0], n * sizeof(S));
                qel::ops::reduction::FinalizeInPlaceBuilds<T, MeanKernel>::table[level](out, n, f);
                return;
            }
        }
        qel::ops::reduction::FinalizeBuilds<T, MeanKernel>::table[level](in[0], out, n, f);
    };
    if constexpr (std::is_same_v<O, f16>) {
        family.same = nullptr;  // one division per element: the same NaN at every level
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
            check_mean_finalize<std::int32_t>("i32", count, in_place);
            check_mean_finalize<std::uint16_t>("u16", count, in_place);
            check_mean_finalize<qel::Bool>("bool", count, in_place);
            check_mean_finalize<f16>("f16", count, in_place);
            check_mean_finalize<float>("f32", count, in_place);
            check_mean_finalize<double>("f64", count, in_place);
            check_mean_finalize<c32>("c32", count, in_place);
            check_mean_finalize<c64>("c64", count, in_place);
        }
    }
    check_copy<std::uint16_t>("2-byte");
    check_copy<std::uint32_t>("4-byte");
    check_copy<std::uint64_t>("8-byte");
    check_copy<c64>("16-byte");
}

}  // namespace
