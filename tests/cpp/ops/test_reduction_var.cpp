// The variance and standard deviation kernels: the leaves and one-cell folds of every build against the fold
// order of their own fold block (and the worked examples whose last bits show that order), the merge order of a
// stored state and a run, multi-cell folds and finalisation bit-identical at every level, the finalisation rules
// (divisor, canonical NaN, f16 double rounding) and the empty values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_var_folds.hpp"
#include "tests/cpp/ops/reduction_fold_model.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using namespace qel_test::reduction;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::ops::reduction::FoldInnerLoopArgs;
using qel::ops::reduction::ReductionKernel;
using qel::ops::reduction::StandardDeviationKernel;
using qel::ops::reduction::VarianceKernel;
using qel::ops::reduction::VarianceLeafBuilds;
using qel::ops::reduction::VarianceOneCellBuilds;
using qel::ops::reduction::VarianceStridedOneCellBuilds;
using qel::ops::reduction::var_detail::StateOf;
using qel::util::simd::level_name;
using qel::util::simd::SimdLevel;
namespace diff = qel::testing::level_diff;

// Gives the number of accumulators a build folds side by side: 16 for AVX-512, 8 for every other
// level. The block decides which elements are added together first, so expected last bits differ
// between the two sizes, and the tests pick constants and input lengths by it.
std::size_t block_of(SimdLevel level) { return level == SimdLevel::Avx512 ? 16 : 8; }

// Compares two states by bits, so that a change in the last place or in the sign of a zero fails.
// Counts must be equal too.
template <class S>
bool same_state(const S& a, const S& b) {
    // The bit comparison tells -0.0 from +0.0, which == would not. Two NaNs count as equal
    // whatever their sign and payload, since only the fact that a part is NaN is compared.
    auto same = [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) || (std::isnan(x) && std::isnan(y));
    };
    bool mean_same;
    // c32 and c64 share one state type, with an f64 mean of two parts, so this one branch serves
    // both. The z32 check in the leaf examples relies on that: it passes both states as the same
    // S.
    if constexpr (std::is_same_v<S, StateOf<c64>>) {
        mean_same = same(a.mean.re, b.mean.re) && same(a.mean.im, b.mean.im);
    } else {
        mean_same = same(a.mean, b.mean);
    }
    return mean_same && same(a.m2, b.m2) && a.count == b.count;
}

// Text for failure messages. A plain {} in fmt prints the shortest digits that read back as the
// same double, so two states that differ in the last bit print differently.
template <class S>
std::string show(const S& s) {
    if constexpr (std::is_same_v<S, StateOf<c64>>) {
        return fmt::format("({}, {}), m2 {}, count {}", s.mean.re, s.mean.im, s.m2, s.count);
    } else {
        return fmt::format("mean {}, m2 {}, count {}", s.mean, s.m2, s.count);
    }
}

// Calls one level's leaf directly, with no splitting of long runs. The tests pass it whole blocks
// only: inputs of 8 elements stand behind block_of(level) == 8, the rest are multiples of 16.
template <class T>
StateOf<T> leaf_at(SimdLevel level, const std::vector<T>& x) {
    return VarianceLeafBuilds<T>::table[level](reinterpret_cast<const std::byte*>(x.data()), x.size());
}

// The strided one-cell fold of a level over x at every `gap`-th element of a buffer (backwards when `gap` is
// negative).
template <class T>
StateOf<T> strided_at(SimdLevel level, const std::vector<T>& x, std::ptrdiff_t gap) {
    // The magnitude serves for indexing in unsigned arithmetic; the sign of `gap` only decides at
    // which end the run starts.
    const std::size_t step = static_cast<std::size_t>(gap < 0 ? -gap : gap);
    // Places between the elements stay zero, so a fold that strays into a gap changes the state.
    // With 3 elements and a gap of -2 the buffer holds 6, and the run sits at indices 5, 3, 1;
    // with a gap of 2 it sits at 0, 2, 4.
    std::vector<T> spread(step * x.size());
    // A backward run starts at the buffer's last element and ends at index step - 1, so the
    // subtraction below never passes zero. With a negative gap x must hold at least one element,
    // or size() - 1 would wrap.
    const std::size_t first = gap < 0 ? spread.size() - 1 : 0;
    for (std::size_t i = 0; i < x.size(); ++i) spread[gap < 0 ? first - step * i : step * i] = x[i];
    // The pointer names the first element of the run in fold order, not the lowest address, and
    // the stride is signed and in bytes.
    return VarianceStridedOneCellBuilds<T>::table[level](reinterpret_cast<const std::uint8_t*>(spread.data() + first),
                                                         gap * static_cast<std::ptrdiff_t>(sizeof(T)), x.size());
}

// Runs one level's whole one-cell fold, which takes lengths that fill no block and splits runs too
// long for a single leaf, unlike leaf_at.
template <class T>
StateOf<T> one_cell_at(SimdLevel level, const std::vector<T>& x) {
    return VarianceOneCellBuilds<T>::table[level](reinterpret_cast<const std::byte*>(x.data()), x.size());
}

// The one-cell fold through the fold selector's entry, strided (elements `gap` apart) or contiguous, into a
// state that holds `stored` and is merged into at a non-zero offset.
template <class T>
StateOf<T> fold_run(const std::vector<T>& x, std::size_t gap, std::uint64_t offset, StateOf<T> stored = {}) {
    std::vector<T> spread(gap * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) spread[gap * i] = x[i];
    // The fold works on a local copy, so a caller can pass the same `stored` to several runs and
    // compare their results.
    StateOf<T> state = stored;
    // The input span covers the gaps as well, while the length is the number of elements and the
    // stride is in bytes. For 3 doubles with a gap of 2 that is 48 bytes, length 3, stride 16.
    FoldInnerLoopArgs args{{reinterpret_cast<const std::uint8_t*>(spread.data()), spread.size() * sizeof(T)},
                           {reinterpret_cast<std::uint8_t*>(&state), sizeof(state)},
                           x.size(),
                           static_cast<std::ptrdiff_t>(gap * sizeof(T)),
                           0,
                           1,
                           offset};
    // The template flag promises contiguous elements, so it has to agree with the stride in
    // `args`. No level is passed here: the entry picks the build itself, which is why
    // check_one_cell compares its results only with each other.
    if (gap == 1) {
        qel::ops::reduction::VarianceFolds<T, VarianceKernel>::template one_cell<true>(VarianceKernel{}, args);
    } else {
        qel::ops::reduction::VarianceFolds<T, VarianceKernel>::template one_cell<false>(VarianceKernel{}, args);
    }
    return state;
}

// A braced list cannot deduce T for leaf_at or one_cell_at; this gives it the type vector<double>.
std::vector<double> doubles(std::initializer_list<double> v) { return v; }

// ---------------------------------------------------------------------------------------------------------
// Worked examples of the leaves

TEST(SimdVarianceLeaf, WorkedExamples) {
    std::vector<double> one_to_8, one_to_16, fifths;
    for (int k = 1; k <= 8; ++k) one_to_8.push_back(k);
    for (int k = 1; k <= 16; ++k) one_to_16.push_back(k);
    // Multiples of a third are inexact in binary, so every grouping rounds differently. The
    // whole-number inputs above are exact in all groupings and serve to check the plain values: 1
    // to 16 has mean 8.5 and m2 16 * (256 - 1) / 12 = 340.
    for (int k = 0; k < 32; ++k) fifths.push_back((k % 5) / 3.0);
    const double inf = INFINITY;
    for (SimdLevel level : diff::supported_levels()) {
        SCOPED_TRACE(level_name(level));
        const auto s16 = leaf_at(level, one_to_16);
        EXPECT_EQ(s16.mean, 8.5);
        EXPECT_EQ(s16.m2, 340.0);
        EXPECT_EQ(s16.count, 16u);
        const auto f = leaf_at(level, fifths);
        EXPECT_EQ(f.mean, 0.6354166666666666);
        // Eight accumulators round the last bit up; sixteen (the AVX-512 leaf) do not.
        EXPECT_EQ(f.m2, block_of(level) == 8 ? 7.190972222222222 : 7.190972222222221);
        // Eight elements fill one block of 8. The infinity at index 7 is the right operand of each
        // merge, so the mean stays infinite; at index 3 it is a left operand at least once, where
        // inf + (-inf) gives NaN.
        if (block_of(level) == 8) {
            const auto s8 = leaf_at(level, one_to_8);
            EXPECT_EQ(s8.mean, 4.5);
            EXPECT_EQ(s8.m2, 42.0);
            EXPECT_EQ(s8.count, 8u);
            const auto tail_inf = leaf_at(level, doubles({1, 2, 3, 4, 5, 6, 7, inf}));
            EXPECT_EQ(tail_inf.mean, inf);
            EXPECT_TRUE(std::isnan(tail_inf.m2));
            const auto mid_inf = leaf_at(level, doubles({1, 2, 3, inf, 5, 6, 7, 8}));
            EXPECT_TRUE(std::isnan(mid_inf.mean) && std::isnan(mid_inf.m2));
        } else {
            std::vector<double> x = one_to_16;
            x[15] = inf;  // accumulator 15: the right operand of every merge on its way up
            const auto right = leaf_at(level, x);
            EXPECT_EQ(right.mean, inf);
            EXPECT_TRUE(std::isnan(right.m2));
            // In a tree of pairs over 16 accumulators only index 15 is on the right at each merge.
            // Indices 0, 7 and 8 are each on the left at least once, so the mean turns NaN as well
            // as m2.
            for (std::size_t at : {0, 7, 8}) {
                x = one_to_16;
                x[at] = inf;
                const auto s = leaf_at(level, x);
                EXPECT_TRUE(std::isnan(s.mean) && std::isnan(s.m2)) << at;
            }
        }
        // Integers: 0 .. 255 eight times rounds the mean 4 units below 127.5 with eight accumulators.
        std::vector<std::uint8_t> bytes(2048);
        // The cast wraps at 256, so 2048 elements hold the ramp 0 to 255 eight times and the exact
        // mean is 127.5.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        if (block_of(level) == 8) { EXPECT_EQ(leaf_at(level, bytes).mean, 127.49999999999994); }
        // The ramp 0 to 2047 is as long as a single leaf gets. Its mean 1023.5 and its m2, n * (n
        // * n - 1) / 12 = 715827712, come out exactly with either block size.
        std::vector<double> ramp(2048);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
        const auto r = leaf_at(level, ramp);
        EXPECT_EQ(r.mean, 2047.0 / 2);
        EXPECT_EQ(r.m2, 2048.0 * (2048.0 * 2048.0 - 1) / 12);
        // Elements become f64 before they are folded, rounding to nearest with ties to even: 2^53
        // + 1 becomes 2^53 and 2^64 - 1 becomes 2^64. INT64_MIN is a power of two and stays exact.
        EXPECT_EQ(leaf_at(level, std::vector<std::uint64_t>(16, (1ull << 53) + 1)).mean, 0x1p53);
        EXPECT_EQ(leaf_at(level, std::vector<std::uint64_t>(16, ~0ull)).mean, 0x1p64);
        EXPECT_EQ(leaf_at(level, std::vector<std::int64_t>(16, INT64_MIN)).mean, -0x1p63);
        // INT64_MAX rounds to 2^63. With 8 accumulators each one takes 2^63 and then -2^63, which
        // gives mean 0 and m2 2^127; the eight equal means then merge without a further term, and
        // 8 * 2^127 = 2^130.
        std::vector<std::int64_t> extremes(8, INT64_MAX);
        extremes.resize(16, INT64_MIN);
        if (block_of(level) == 8) {
            const auto e = leaf_at(level, extremes);
            EXPECT_EQ(e.mean, 0.0);
            EXPECT_EQ(e.m2, 0x1p130);
        }
        // Bit pattern 1 is the smallest subnormal f16, 2^-24. It must survive widening and not be
        // flushed to zero.
        const auto sub = leaf_at(level, std::vector<f16>(16, f16::from_bits(1)));
        EXPECT_EQ(sub.mean, 0x1p-24);
        EXPECT_EQ(sub.m2, 0.0);
        std::vector<f16> wide(16);
        // 0x7bff and 0xfbff are the largest finite f16 and its negative, 65504 and -65504. The
        // squares go far beyond the range of f16 but are exact in f64.
        for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = f16::from_bits(i % 2 ? 0xfbff : 0x7bff);
        EXPECT_EQ(leaf_at(level, wide).mean, 0.0);
        EXPECT_EQ(leaf_at(level, wide).m2, 16 * 65504.0 * 65504.0);
        const auto zeros = leaf_at(level, std::vector<double>(16, -0.0));
        // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign is checked by itself: a run of
        // negative zeros gives a positive zero mean.
        EXPECT_FALSE(std::signbit(zeros.mean));
        EXPECT_FALSE(std::signbit(zeros.m2));
        // In a constant run each deviation from the running mean is zero, so 0.1 comes back
        // unchanged and m2 is exactly 0, although 0.1 itself is inexact.
        const auto same = leaf_at(level, std::vector<double>(2048, 0.1));
        EXPECT_EQ(same.mean, 0.1);
        EXPECT_EQ(same.m2, 0.0);
        std::vector<qel::Bool> bools;
        // A Bool whose byte is 7 counts as 1, not as 7. Half ones give mean 0.5 and m2 16 * 0.25 =
        // 4.
        for (int i = 0; i < 16; ++i) bools.push_back(qel::Bool{static_cast<std::uint8_t>(i % 2 ? 0 : 7)});
        EXPECT_EQ(leaf_at(level, bools).mean, 0.5);
        EXPECT_EQ(leaf_at(level, bools).m2, 4.0);
        // Complex: the squared magnitudes of the deviations.
        std::vector<c64> z = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {1.5, 2.5}, {3.5, 4.5}, {5.5, 6.5}, {7.5, 8.5}};
        // Each part contributes 40.5 to m2, which makes 81. The values are exact in f32 too, so
        // the c32 run must give the very same state.
        if (block_of(level) == 8) {
            const auto zs = leaf_at(level, z);
            EXPECT_EQ(zs.mean.re, 4.25);
            EXPECT_EQ(zs.mean.im, 5.25);
            EXPECT_EQ(zs.m2, 81.0);
            std::vector<c32> z32;
            for (const c64& v : z) z32.push_back({static_cast<float>(v.re), static_cast<float>(v.im)});
            EXPECT_TRUE(same_state(leaf_at(level, z32), zs));
            // The infinity is in the last element, where a real run keeps an infinite mean. In a
            // complex run both parts end as NaN, because the complex product in the merge mixes
            // them; VarianceMerge below shows a single such step.
            z[7].im = inf;
            const auto zi = leaf_at(level, z);
            EXPECT_TRUE(std::isnan(zi.mean.re) && std::isnan(zi.mean.im) && std::isnan(zi.m2));
        } else {
            // The complex form of 1 to 16, for the block of 16: both parts have an m2 of 340,
            // together 680.
            std::vector<c64> w;
            for (int k = 1; k <= 16; ++k) w.push_back({double(k), -double(k)});
            const auto ws = leaf_at(level, w);
            EXPECT_EQ(ws.mean.re, 8.5);
            EXPECT_EQ(ws.mean.im, -8.5);
            EXPECT_EQ(ws.m2, 680.0);
        }
    }
    // A strided run groups as a contiguous one of the same level.
    for (SimdLevel level : diff::supported_levels()) {
        SCOPED_TRACE(level_name(level));
        // The same constants as for the contiguous leaf, so taking the elements two apart may not
        // change which accumulator an element goes to.
        const auto s = strided_at(level, fifths, 2);
        EXPECT_EQ(s.mean, 0.6354166666666666);
        EXPECT_EQ(s.m2, block_of(level) == 8 ? 7.190972222222222 : 7.190972222222221);
        EXPECT_EQ(strided_at(level, one_to_16, 2).m2, 340.0);
    }
}

TEST(SimdVarianceOneCell, WorkedExamples) {
    std::vector<double> thirds;
    // Eight elements fill a block of 8 but only half a block of 16. The order of folding therefore
    // differs between the levels, and so does the last bit of m2, while the mean agrees.
    for (int k = 0; k < 8; ++k) thirds.push_back((k % 3) / 3.0);
    // Seven elements are shorter than either block, and whole numbers leave nothing to round: m2 =
    // 9 + 4 + 1 + 0 + 1 + 4 + 9 = 28 at each level.
    std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
    for (SimdLevel level : diff::supported_levels()) {
        SCOPED_TRACE(level_name(level));
        const auto t = one_cell_at(level, thirds);
        EXPECT_EQ(t.mean, 0.29166666666666663);
        EXPECT_EQ(t.m2, block_of(level) == 8 ? 0.5416666666666666 : 0.5416666666666665);
        const auto s = one_cell_at(level, seven);
        EXPECT_EQ(s.mean, 4.0);
        EXPECT_EQ(s.m2, 28.0);
        EXPECT_EQ(s.count, 7u);
        // The shortest run. A lone -0.0 gives a mean of +0.0, and a lone infinity keeps its
        // infinite mean but has a NaN m2.
        const auto one = one_cell_at(level, doubles({-0.0}));
        EXPECT_FALSE(std::signbit(one.mean));
        EXPECT_EQ(one.m2, 0.0);
        const auto inf = one_cell_at(level, doubles({INFINITY}));
        EXPECT_EQ(inf.mean, INFINITY);
        EXPECT_TRUE(std::isnan(inf.m2));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Every build follows the order of its fold block

template <class T>
std::vector<T> values(std::size_t n, std::mt19937_64& rng, bool edges) {
    // Input for the order checks: with `edges` the level_diff stream of the type fills the vector,
    // otherwise each element is drawn below in a range that suits its type.
    std::vector<T> x(n);
    if (edges) {
        diff::stream_of<T>().fill(reinterpret_cast<std::byte*>(x.data()), n, rng);
        return x;
    }
    // Values around 1000 with a spread from about 1e6 down to about 2e-3. The mixed magnitudes
    // make nearly every addition round, so that a wrong order shows in the bits.
    auto real = [&rng] { return 1000.0 + std::ldexp(static_cast<double>(rng() % 2000001) - 1e6, -int(rng() % 30)); };
    for (auto& v : x) {
        if constexpr (qel::element_type::is_complex_v<T>) {
            using F = decltype(T{}.re);
            v = T{static_cast<F>(real()), static_cast<F>(real())};
        } else if constexpr (std::is_same_v<T, f16>) {
            // Sixty-fourths between -15.625 and 15.625, exact in f16. The values of real() can
            // reach about a million, beyond the largest f16 of 65504.
            v = f16::from_f64(std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, -6));
        } else if constexpr (std::is_floating_point_v<T>) {
            v = static_cast<T>(real());
        } else if constexpr (std::is_same_v<T, qel::Bool>) {
            // At least a third of the elements are false; the others take a random byte, so true
            // is mostly stored as something other than 1.
            v = qel::Bool{static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng())};
        } else {
            v = static_cast<T>(rng());
        }
    }
    return x;
}

// Checks one element type at many lengths: each level's contiguous, strided and unaligned folds
// must all give the state that model_run computes for that level's block size.
template <class T>
void check_one_cell(const std::string& name) {
    // The seed comes from the type's name, so each type has its own values and a failure repeats
    // on the next run of the same build.
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    // The lengths lie on and beside the places where the path changes: below, at and just past
    // blocks of 8 and 16, the leaf limit of 2048, that limit plus one block with and without a
    // leftover element, and runs that split more than once.
    const std::size_t lengths[] = {1,    2,    7,    8,    9,    13,   15,   16,   17,   31,  33,
                                   2047, 2048, 2049, 2056, 2057, 2064, 2065, 4104, 4112, 8195};
    for (std::size_t n : lengths) {
        for (bool edges : {false, true}) {
            const std::vector<T> x = values<T>(n, rng, edges);
            // Through the fold selector, a strided run gives the contiguous run's bits at the process's level.
            EXPECT_TRUE(same_state(fold_run(x, 3, 0), fold_run(x, 1, 0))) << name << " strided, n = " << n;
            for (SimdLevel level : diff::supported_levels()) {
                const auto got = one_cell_at(level, x);
                // The reference takes the level's own block, so builds with 8 and 16 accumulators
                // are each held to their own order and not to each other's bits.
                const auto want = model_run<T, VarianceKernel>(x, block_of(level));
                EXPECT_TRUE(same_state(got, want))
                    << name << ", " << level_name(level) << " build, n = " << n << (edges ? " (edge values)" : "")
                    << ": " << show(got) << ", the order of its block gives " << show(want);
                // One forward gap and one backward gap. Both must give the bits of the contiguous
                // order, since the fold follows the run and not the addresses.
                for (std::ptrdiff_t gap : {3, -2}) {
                    const auto strided = strided_at(level, x, gap);
                    EXPECT_TRUE(same_state(strided, want))
                        << name << ", " << level_name(level) << " build, n = " << n << ", elements " << gap
                        << " apart: " << show(strided) << ", the order of its block gives " << show(want);
                }
                // Elements at an odd address: the same state.
                std::vector<std::byte> odd(n * sizeof(T) + 1);
                // The copy is bytewise because a T may not be stored at an odd address. The build
                // has to load its elements without assuming that they are aligned to sizeof(T).
                std::memcpy(odd.data() + 1, x.data(), n * sizeof(T));
                const auto moved = VarianceOneCellBuilds<T>::table[level](odd.data() + 1, n);
                EXPECT_TRUE(same_state(moved, got))
                    << name << ", " << level_name(level) << " build, n = " << n << " at an odd address";
            }
        }
    }
}

TEST(SimdVarianceOneCell, EachBuildFollowsItsBlocksOrder){
#define QEL_VAR_CHECK_(T) check_one_cell<T>(#T);
    QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QEL_VAR_CHECK_)
#undef QEL_VAR_CHECK_
}

TEST(VarianceOneCell, SplitsAboveTwoThousandAndFortyEight) {
    // 4104 elements with block 8: merge(leaf(0, 2048), merge(leaf(2048, 1024), leaf(3072, 1032))).
    std::mt19937_64 rng(4104);
    // Two cuts happen: 4104 into 2048 and 2056, and 2056, still above 2048, into 1024 and 1032.
    // Both match half the length rounded down to a multiple of 8: 2052 to 2048 and 1028 to 1024.
    const std::vector<double> x = values<double>(4104, rng, false);
    using Ops = ReductionKernel<VarianceKernel, double>;
    const auto leaf = [&x](std::size_t s, std::size_t n) {
        return VarianceLeafBuilds<double>::table[SimdLevel::Baseline](reinterpret_cast<const std::byte*>(x.data() + s),
                                                                      n);
    };
    // Floating-point merges are not associative, so the nesting is part of the result: merging the
    // three leaves from left to right could give other last bits.
    const auto want = Ops::merge(leaf(0, 2048), Ops::merge(leaf(2048, 1024), leaf(3072, 1032)));
    EXPECT_TRUE(same_state(one_cell_at(SimdLevel::Baseline, x), want));
}

TEST(VarianceOneCell, OffsetZeroOverwritesLaterRunsMergeOnTheRight) {
    // The fields are mean, m2 and count. At offset 0 these values must leave no trace: `fresh` is
    // the state of 1, 2, 3 alone.
    const StateOf<double> stored{5.0, 2.0, 2};
    const std::vector<double> x = {1, 2, 3};
    const auto fresh = fold_run(x, 1, 0, stored);
    EXPECT_EQ(fresh.mean, 2.0);
    EXPECT_EQ(fresh.m2, 2.0);
    EXPECT_EQ(fresh.count, 3u);
    using Ops = ReductionKernel<VarianceKernel, double>;
    for (std::size_t gap : {1, 2}) {
        // Any stale use of the offset as a count would show here: the offset is 4, but the stored
        // count is 2, so the merged count is 2 + 3 = 5. The mean goes from 5 to 5 - 3 * 3 / 5 =
        // 3.2.
        const auto merged = fold_run(x, gap, 4, stored);
        EXPECT_TRUE(same_state(merged, Ops::merge(stored, fresh)));
        EXPECT_EQ(merged.count, 5u);
        // The stored state is the left operand: a stored count of 0 leaves the run's state as it is.
        EXPECT_TRUE(same_state(fold_run(x, gap, 4, StateOf<double>{7.0, 1.0, 0}), fresh));
    }
}

TEST(VarianceMerge, ComplexProductMakesTheOtherPartNaN) {
    using Ops = ReductionKernel<VarianceKernel, c64>;
    // The difference of the means is multiplied as a complex number whose second factor has a zero
    // imaginary part. An infinite part times that zero is NaN, and it lands in the other part; a
    // NaN in one part reaches both.
    const StateOf<c64> a{{1, 1}, 0, 1};
    const auto re_inf = Ops::merge(a, StateOf<c64>{{INFINITY, 1}, 0, 1});
    EXPECT_TRUE(std::isnan(re_inf.mean.im));
    const auto im_inf = Ops::merge(a, StateOf<c64>{{1, INFINITY}, 0, 1});
    EXPECT_TRUE(std::isnan(im_inf.mean.re));
    const auto im_nan = Ops::merge(a, StateOf<c64>{{1, NAN}, 0, 1});
    EXPECT_TRUE(std::isnan(im_nan.mean.re) && std::isnan(im_nan.mean.im));
    // Equal means: only the m2 values add.
    const auto eq = ReductionKernel<VarianceKernel, double>::merge({3.0, 1.5, 4}, {3.0, 2.25, 6});
    EXPECT_EQ(eq.m2, 3.75);
    EXPECT_EQ(eq.mean, 3.0);
    // Two empty states give the right one.
    const auto empty = ReductionKernel<VarianceKernel, double>::merge({1.0, 0, 0}, {2.0, 0, 0});
    EXPECT_EQ(empty.mean, 2.0);
}

// ---------------------------------------------------------------------------------------------------------
// Multi-cell folds and finalisation: the same bits at every level

template <class T>
diff::Stream state_stream() {
    using S = StateOf<T>;
    // Builds random states for n cells: edge values, infinities and NaNs included as far as
    // edge_values supplies them, mixed with ordinary numbers of widely different size.
    return diff::Stream{sizeof(S), [](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
                            static const std::vector<double> edges = diff::edge_values<double>();
                            auto value = [&rng]() {
                                const std::uint64_t r = rng();
                                // A quarter of the draws are edge values. The index uses the bits
                                // from 8 up, because the lowest two are always zero in this branch
                                // and would leave part of the table unused.
                                if (r % 4 == 0) return edges[(r >> 8) % edges.size()];
                                return std::ldexp(static_cast<double>(rng() % 2000001) - 1e6, int(rng() % 40) - 20);
                            };
                            for (std::size_t i = 0; i < n; ++i) {
                                S s;
                                if constexpr (std::is_same_v<S, StateOf<c64>>) {
                                    s.mean = {value(), value()};
                                } else {
                                    s.mean = value();
                                }
                                // m2 is a sum of squares, so the sign is removed to keep the
                                // random states plausible.
                                s.m2 = std::abs(value());
                                // Most counts are below 5000 and can be 0, the empty state. A
                                // quarter use all 64 bits, and so mostly lie above 2^53, where f64
                                // no longer holds each integer.
                                s.count = rng() % 4 == 0 ? rng() : rng() % 5000;
                                std::memcpy(dst + i * sizeof(S), &s, sizeof(S));
                            }
                        }};
}

template <class T>
bool same_state_bytes(const std::byte* a, const std::byte* b) {
    // Copies both states out of raw bytes, which need not be aligned, and compares as same_state
    // does, so that a NaN's payload does not make two levels differ.
    StateOf<T> x, y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    return same_state(x, y);
}

template <class T, bool FIRST>
void check_multi_cell(const std::string& name) {
    using S = StateOf<T>;
    diff::Family family;
    family.name = name + (FIRST ? " variance multi-cell first visit" : " variance multi-cell step");
    // in[0] holds the elements and in[1] one starting state per element: cell i folds element i
    // into state i.
    family.inputs = {diff::stream_of<T>(), state_stream<T>()};
    family.out_elem_size = sizeof(S);
    family.widest_bytes = sizeof(S);
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // The fold updates its output in place, so each level first gets a fresh copy of the same
        // starting states. Without the copy a level would go on from whatever the buffer held.
        std::memcpy(out, in[1], n * sizeof(S));
        qel::ops::reduction::MultiCellBuilds<T, VarianceKernel, FIRST>::table[level](in[0], out, n);
    };
    family.same = same_state_bytes<T>;
    diff::check_levels_against_baseline(family);
}

TEST(SimdVarianceMultiCell, EveryBuildGivesTheBaselinesBits) {
#define QEL_VAR_CHECK_(T)          \
    check_multi_cell<T, true>(#T); \
    check_multi_cell<T, false>(#T);
    QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QEL_VAR_CHECK_)
#undef QEL_VAR_CHECK_
}

// Rows folded into one run of states: every build's state equals the baseline's multi-cell step applied row by row, for
// row counts across the group and lane blocks, rows upwards in memory too.
template <class T>
void check_rows_against_row_by_row(const std::string& name) {
    using S = StateOf<T>;
    std::mt19937_64 rng(23);
    for (std::size_t n : {1u, 7u, 40u, 133u}) {
        std::vector<std::byte> states(n * sizeof(S));
        // Each row is followed by three spare elements, so the stride is larger than the row and a
        // build that takes rows as adjacent reads the wrong elements.
        const std::size_t row_bytes = (n + 3) * sizeof(T);
        std::vector<std::byte> rows(37 * row_bytes);
        diff::stream_of<T>().fill(rows.data(), rows.size() / sizeof(T), rng);
        state_stream<T>().fill(states.data(), n, rng);
        for (std::size_t count : {1u, 3u, 15u, 16u, 17u, 37u}) {
            for (bool upwards : {false, true}) {
                // For upward rows the fold starts at row count - 1 and steps back: with a count of
                // 3 it visits rows 2, 1, 0. The state depends on that order, so reading the rows
                // in address order would not match.
                const std::byte* first = rows.data() + (upwards ? (count - 1) * row_bytes : 0);
                const auto stride = static_cast<std::ptrdiff_t>(row_bytes) * (upwards ? -1 : 1);
                std::vector<std::byte> want = states;
                for (std::size_t r = 0; r < count; ++r) {
                    // The expected states come from one baseline step per row. The qualified
                    // strided_at is the library's address helper, not the test function of the
                    // same name above.
                    qel::ops::reduction::MultiCellBuilds<T, VarianceKernel, false>::table[SimdLevel::Baseline](
                        qel::ops::reduction::strided_at(first, r, stride), want.data(), n);
                }
                for (SimdLevel level : diff::supported_levels()) {
                    // Each level starts again from the untouched random states, as `want` did.
                    std::vector<std::byte> got = states;
                    qel::ops::reduction::RowsBuilds<T, VarianceKernel>::table[level](first, stride, count, got.data(),
                                                                                     n);
                    for (std::size_t i = 0; i < n; ++i) {
                        // The assertion ends the check for this element type at the first state
                        // that differs, which keeps one fault from printing thousands of lines.
                        ASSERT_TRUE(same_state_bytes<T>(want.data() + i * sizeof(S), got.data() + i * sizeof(S)))
                            << name << ": " << count << " rows of " << n << ", state " << i << ", level "
                            << static_cast<int>(level) << (upwards ? ", rows upwards" : "");
                    }
                }
            }
        }
    }
}

TEST(SimdVarianceRows, EachStateTakesItsRowsInOrderAtEveryLevel){
#define QEL_VAR_CHECK_(T) check_rows_against_row_by_row<T>(#T);
    QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QEL_VAR_CHECK_)
#undef QEL_VAR_CHECK_
}

TEST(VarianceMultiCell, InitialiseAndStep) {
    using Ops = ReductionKernel<VarianceKernel, double>;
    const auto a = Ops::init(1.0);
    // Folding 3 into the state of 1 gives mean 2 and m2 1 + 1 = 2. In the complex case each part
    // adds 2, which makes 4.
    const auto b = Ops::fold(a, 3.0);
    EXPECT_EQ(b.mean, 2.0);
    EXPECT_EQ(b.m2, 2.0);
    EXPECT_EQ(b.count, 2u);
    using C = ReductionKernel<VarianceKernel, c64>;
    const auto z = C::fold(C::init({1, 1}), {3, 3});
    EXPECT_EQ(z.mean.re, 2.0);
    EXPECT_EQ(z.mean.im, 2.0);
    EXPECT_EQ(z.m2, 4.0);
    const auto neg = Ops::init(-0.0);
    EXPECT_FALSE(std::signbit(neg.mean));
    EXPECT_EQ(neg.count, 1u);
    EXPECT_TRUE(std::isnan(Ops::init(INFINITY).m2));
    const auto step_inf = Ops::fold(b, INFINITY);
    EXPECT_EQ(step_inf.mean, INFINITY);
    EXPECT_TRUE(std::isnan(step_inf.m2));
    // A first visit converts integers as the leaves do, with ties to even, so 2^53 + 1 enters as
    // 2^53 and 2^64 - 1 as 2^64.
    EXPECT_EQ((ReductionKernel<VarianceKernel, std::int64_t>::init((1ll << 53) + 1).mean), 0x1p53);
    EXPECT_EQ((ReductionKernel<VarianceKernel, std::uint64_t>::init(~0ull).mean), 0x1p64);
    // A signalling f16 NaN enters quiet, its fraction moved up by 42 bits.
    const double q = ReductionKernel<VarianceKernel, f16>::init(f16::from_bits(0x7d00)).mean;
    // An f16 has 10 fraction bits and an f64 has 52, hence the shift by 42. The fraction 0x100 of
    // 0x7d00 stays in place below the quiet bit, which 0x7ff8 sets.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(q), 0x7ff8000000000000ull | (0x100ull << 42));
}

template <class T, class K>
void check_finalize(const std::string& name, std::uint64_t count, double ddof) {
    using Ops = ReductionKernel<K, T>;
    using S = typename Ops::State;
    using O = typename Ops::Output;
    diff::Family family;
    family.name = fmt::format("{} {} of count {} ddof {}", name, K::NAME, count, ddof);
    family.inputs = {state_stream<T>()};
    family.out_elem_size = sizeof(O);
    family.widest_bytes = sizeof(S);
    family.run = [count, ddof](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // The finalizer is built once from the kernel and the count and then used for all n
        // states, so the divisor is the same for each cell whatever count its state holds.
        const auto f = Ops::finalizer(K{ddof}, count);
        qel::ops::reduction::FinalizeBuilds<T, K>::table[level](in[0], out, n, f);
    };
    diff::check_levels_against_baseline(family);
}

TEST(SimdVarianceFinalize, EveryBuildGivesTheBaselinesBits) {
    // A plain divisor, a divisor of 0 (NaN), one above the count and a count not exact in f64.
    const std::pair<std::uint64_t, double> cases[] = {{7, 0.0}, {7, 7.0}, {1, -1.5}, {(1ull << 53) + 1, 1.0}};
    // Runs both kernels over the real output widths and one kernel for each complex type; the
    // output of a complex variance is real, as wide as one part.
    for (const auto& [count, ddof] : cases) {
        {
            check_finalize<double, VarianceKernel>("f64", count, ddof);
            check_finalize<double, StandardDeviationKernel>("f64", count, ddof);
            check_finalize<float, VarianceKernel>("f32", count, ddof);
            check_finalize<float, StandardDeviationKernel>("f32", count, ddof);
            check_finalize<f16, VarianceKernel>("f16", count, ddof);
            check_finalize<f16, StandardDeviationKernel>("f16", count, ddof);
            check_finalize<c32, StandardDeviationKernel>("c32", count, ddof);
            check_finalize<c64, VarianceKernel>("c64", count, ddof);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Finalisation rules

template <class T, class K>
auto finalize(double m2, std::uint64_t count, double ddof) {
    using Ops = ReductionKernel<K, T>;
    // Only m2 is set. The state's own count stays 0, so the divisor in these tests comes from the
    // `count` argument alone, less ddof.
    typename Ops::State s{};
    s.m2 = m2;
    return Ops::finalizer(K{ddof}, count)(s);
}

// Exact bits of an output, so that a NaN's sign and payload and the sign of a zero can be
// compared. Narrow types are widened as integers, not as numbers.
template <class O>
std::uint64_t bits(O v) {
    if constexpr (std::is_same_v<O, f16>) {
        return v.bits;
    } else if constexpr (std::is_same_v<O, float>) {
        return std::bit_cast<std::uint32_t>(v);
    } else {
        return std::bit_cast<std::uint64_t>(v);
    }
}

TEST(VarianceFinalize, DivisorAndCanonicalNaN) {
    using V = VarianceKernel;
    using SD = StandardDeviationKernel;
    EXPECT_EQ((finalize<double, V>(28.0, 7, 0.0)), 4.0);
    EXPECT_EQ((finalize<std::int8_t, SD>(28.0, 7, 0.0)), 2.0);
    EXPECT_EQ((finalize<double, V>(3.0, 3, 2.5)), 6.0);  // d = 0.5
    EXPECT_EQ((finalize<double, V>(8.0, 3, -1.0)), 2.0);
    // With ddof of minus infinity the divisor is plus infinity: 5 / inf is +0.0, while inf / inf
    // is NaN. A NaN ddof makes the divisor, and so the result, NaN.
    EXPECT_EQ(bits(finalize<double, V>(5.0, 1, -INFINITY)), 0u);
    EXPECT_TRUE(std::isnan(finalize<double, V>(INFINITY, 1, -INFINITY)));
    EXPECT_TRUE(std::isnan(finalize<double, V>(5.0, 3, NAN)));
    EXPECT_EQ(bits(finalize<double, V>(0.0, 1, 0.0)), 0u);
    // d <= 0: the positive quiet NaN of the output type, whatever m2 holds.
    for (double ddof : std::initializer_list<double>{3.0, 4.0, INFINITY}) {
        // A negative signalling NaN with a payload. The expected bits are the plain positive quiet
        // NaN, so nothing of m2 may pass through; the three ddof values make the divisor 0, -1 and
        // minus infinity.
        const double nan_m2 = std::bit_cast<double>(0xfff0000000000123ull);
        EXPECT_EQ(bits(finalize<double, V>(nan_m2, 3, ddof)), 0x7ff8000000000000u);
        EXPECT_EQ(bits(finalize<c64, SD>(1.0, 3, ddof)), 0x7ff8000000000000u);
        EXPECT_EQ(bits(finalize<float, V>(1.0, 3, ddof)), 0x7fc00000u);
        EXPECT_EQ(bits(finalize<c32, SD>(1.0, 3, ddof)), 0x7fc00000u);
        EXPECT_EQ(bits(finalize<f16, V>(1.0, 3, ddof)), 0x7e00u);
        EXPECT_EQ(bits(finalize<f16, SD>(1.0, 3, ddof)), 0x7e00u);
    }
}

TEST(VarianceFinalize, NarrowOutputsRoundStepByStep) {
    using V = VarianceKernel;
    using SD = StandardDeviationKernel;
    // f64 -> f32 lands on the f16 tie, which goes to even; one rounding would give 0x3c01.
    EXPECT_EQ(bits(finalize<f16, V>(1 + 0x1p-11 + 0x1p-30, 2, 1.0)), 0x3c00u);
    // The extra 2^-30 puts the value just above the midpoint between 1 and 1 + 2^-10, so rounding
    // straight to f16 goes up. Near 1 the spacing of f32 is 2^-23, which drops the 2^-30 and
    // leaves an exact tie.
    EXPECT_EQ(f16::from_f64(1 + 0x1p-11 + 0x1p-30).bits, 0x3c01u);
    EXPECT_EQ(bits(finalize<f16, V>(3.0, 1, 0.0)), f16::from_f32(3.0f).bits);
    EXPECT_EQ((finalize<f16, SD>(3.0, 1, 0.0).to_f32()), 1.732421875f);
    // The f16 variance overflows: its square root is taken of the infinity.
    EXPECT_EQ(bits(finalize<f16, V>(65520.0, 1, 0.0)), 0x7c00u);
    // The root of 65520 is about 255.97 and would fit in f16. The infinity shows that the variance
    // is rounded to f16 before the root is taken.
    EXPECT_EQ(bits(finalize<f16, SD>(65520.0, 1, 0.0)), 0x7c00u);
    EXPECT_EQ(bits(finalize<float, SD>(1e300, 1, 0.0)), 0x7f800000u);
    // f32: the square root of the f32 variance.
    const double v = 2.0000000298023224;
    // The spacing of f32 at 2 is about 2.4e-7, so v rounds to 2.0f and the f32 result is the root
    // of exactly 2. The f64 result keeps the small excess.
    EXPECT_EQ((finalize<float, SD>(v, 1, 0.0)), std::sqrt(static_cast<float>(v)));
    EXPECT_EQ((finalize<double, SD>(v, 1, 0.0)), std::sqrt(v));
}

TEST(VarianceFinalize, EmptyValues) {
    // With no elements the divisor is 0 - ddof, here 0 or negative, and the result is the
    // canonical NaN of the output type.
    for (double ddof : std::initializer_list<double>{0.0, -0.0, INFINITY, 2.0}) {
        EXPECT_EQ((bits(ReductionKernel<VarianceKernel, double>::empty_value({ddof}))), 0x7ff8000000000000u);
        EXPECT_EQ((bits(ReductionKernel<StandardDeviationKernel, float>::empty_value({ddof}))), 0x7fc00000u);
        EXPECT_EQ((bits(ReductionKernel<VarianceKernel, f16>::empty_value({ddof}))), 0x7e00u);
        EXPECT_EQ((bits(ReductionKernel<StandardDeviationKernel, f16>::empty_value({ddof}))), 0x7e00u);
    }
    // A negative ddof gives an empty reduction a positive divisor, 1 or infinity, and 0 divided by
    // it is +0.0. The bits are compared, so a negative zero would fail.
    for (double ddof : std::initializer_list<double>{-1.0, -INFINITY}) {
        EXPECT_EQ((bits(ReductionKernel<VarianceKernel, double>::empty_value({ddof}))), 0u);
        EXPECT_EQ((bits(ReductionKernel<StandardDeviationKernel, c64>::empty_value({ddof}))), 0u);
        EXPECT_EQ((bits(ReductionKernel<VarianceKernel, c32>::empty_value({ddof}))), 0u);
        EXPECT_EQ((bits(ReductionKernel<StandardDeviationKernel, f16>::empty_value({ddof}))), 0u);
    }
    EXPECT_TRUE(std::isnan(ReductionKernel<VarianceKernel, double>::empty_value({NAN})));
}

}  // namespace
