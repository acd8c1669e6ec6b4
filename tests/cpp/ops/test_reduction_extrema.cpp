// The max, min, all and any kernels: the combine steps (NaN, signed zeros, ties, signedness, bool bytes), the
// one-cell builds of every level against the fold order of their own fold block (and the worked examples whose
// surviving zero differs between levels), the strided fold, the merge into a stored state, multi-cell folds and
// one-byte copies with the baseline's bits at every level, the empty fill, and the nodes read through the
// driver.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"
#include "tests/cpp/ops/reduction_fold_model.hpp"
#include "tests/cpp/ops/reduction_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using namespace qel_test::reduction;
using qel::Bool;
using qel::f16;
using qel::ops::reduction::AllKernel;
using qel::ops::reduction::AnyKernel;
using qel::ops::reduction::FoldInnerLoopArgs;
using qel::ops::reduction::MaxKernel;
using qel::ops::reduction::MinKernel;
using qel::ops::reduction::ReductionKernel;
using qel::util::simd::level_name;
using qel::util::simd::SimdLevel;
namespace diff = qel::testing::level_diff;

// Passes the two values in fold order: `a` is the value met earlier and `b` the one met later. The
// order matters for equal values of different bits, so swapping the arguments here would turn the
// signed-zero expectations round.
template <class T, class K>
T combine(T a, T b) {
    return ReductionKernel<K, T>::merge(a, b);
}

// The expectations below are about exact bit patterns, so NaNs are built from their bits;
// arithmetic could change the payload or set the quiet bit before the kernel sees the value.
double f64_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
float f32_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// ---------------------------------------------------------------------------------------------------------
// The combine step

TEST(ExtremaCombine, NanGivesTheCanonicalNanAndTiesFollowTheType) {
    // Both patterns have the quiet bit (bit 51) clear, and this one also has the sign bit set.
    // Sign, payload and quiet state must all vanish from a combined result, which is
    // 0x7ff8000000000000.
    const double neg_payload_nan = f64_bits(0xfff0000000000123ull);
    const double signalling = f64_bits(0x7ff0000000000001ull);
    for (double nan : {neg_payload_nan, signalling}) {
        // The NaN is tried as the earlier value, as the later value and on both sides, because an
        // ordered comparison with NaN is false and a plain compare-and-select would let the number
        // through on one of the sides.
        EXPECT_EQ(bits_of(combine<double, MaxKernel>(nan, 1.0)), 0x7ff8000000000000ull);
        EXPECT_EQ(bits_of(combine<double, MaxKernel>(1.0, nan)), 0x7ff8000000000000ull);
        EXPECT_EQ(bits_of(combine<double, MinKernel>(nan, nan)), 0x7ff8000000000000ull);
    }
    // Minus infinity is the smallest number, yet a NaN still wins a min against it, and its
    // negative sign and payload bit are dropped.
    EXPECT_EQ(bits_of(combine<float, MinKernel>(f32_bits(0xffc00001u), -INFINITY)), 0x7fc00000u);
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0xfe01), f16::from_bits(0x3c00))), 0x7e00u);
    EXPECT_EQ(bits_of(combine<f16, MinKernel>(f16::from_bits(0x3c00), f16::from_bits(0x7fff))), 0x7e00u);
    // Infinity (0x7c00) is one bit pattern below the first NaN and one above the largest finite
    // f16 (0x7bff, 65504). It must win as a number and not come out as the canonical NaN.
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0x7c00), f16::from_bits(0x7bff))), 0x7c00u);

    // Equal values: f32 and f64 keep the later, f16 the earlier, for max and min alike.
    EXPECT_TRUE(std::signbit(combine<double, MaxKernel>(0.0, -0.0)));
    EXPECT_FALSE(std::signbit(combine<double, MaxKernel>(-0.0, 0.0)));
    EXPECT_TRUE(std::signbit(combine<float, MinKernel>(0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(combine<float, MinKernel>(-0.0f, 0.0f)));
    // The earlier +0 stays, where the same call on doubles above gives the later -0. The next two
    // lines swap the signs and show that the position decides for f16, not the sign.
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0x0000), f16::from_bits(0x8000))), 0x0000u);
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0x8000), f16::from_bits(0x0000))), 0x8000u);
    EXPECT_EQ(bits_of(combine<f16, MinKernel>(f16::from_bits(0x8000), f16::from_bits(0x0000))), 0x8000u);

    // The f16 order near zero: smallest positive subnormal > +0 = -0 > smallest negative subnormal.
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0x8000), f16::from_bits(0x0001))), 0x0001u);
    EXPECT_EQ(bits_of(combine<f16, MinKernel>(f16::from_bits(0x0000), f16::from_bits(0x8001))), 0x8001u);
    // -1 is 0xbc00 and -2 is 0xc000. Among negative values the larger bit pattern is the smaller
    // number, so comparing the raw bits as integers, signed or unsigned, would give -2 as the max.
    EXPECT_EQ(bits_of(combine<f16, MaxKernel>(f16::from_bits(0xbc00), f16::from_bits(0xc000))), 0xbc00u);
    EXPECT_EQ(bits_of(combine<f16, MinKernel>(f16::from_bits(0xbc00), f16::from_bits(0xc000))), 0xc000u);
}

// `init` takes the first element of a run, with no second value to combine it with. A NaN
// therefore keeps its sign and payload there, and becomes canonical only once a merge touches it;
// the one-element runs further down rely on the same rule.
TEST(ExtremaCombine, FirstValuesAreCopiedBitForBit) {
    using Ops = ReductionKernel<MaxKernel, double>;
    EXPECT_EQ(bits_of(Ops::init(f64_bits(0xfff0000000000001ull))), 0xfff0000000000001ull);
    EXPECT_EQ(bits_of(ReductionKernel<MinKernel, f16>::init(f16::from_bits(0xfc01))), 0xfc01u);
    // Bool bytes are read as byte != 0 and written as 0 or 1.
    EXPECT_EQ((ReductionKernel<AllKernel, Bool>::init(Bool{2}).value), 1);
    // 2 and 1 are both true but share no bit, so a bitwise AND of the raw bytes would give 0. The
    // same holds for 0x80 and 4 on the next line.
    EXPECT_EQ((combine<Bool, AllKernel>(Bool{2}, Bool{1})).value, 1);
    EXPECT_EQ((combine<Bool, MinKernel>(Bool{0x80}, Bool{4})).value, 1);
    // The result is 1 and not 0x40: a true byte is normalised on its way out.
    EXPECT_EQ((combine<Bool, AnyKernel>(Bool{0}, Bool{0x40})).value, 1);
    EXPECT_EQ((combine<Bool, MaxKernel>(Bool{0}, Bool{0})).value, 0);
    EXPECT_EQ((combine<Bool, AllKernel>(Bool{1}, Bool{0})).value, 0);
}

// The operands are chosen so that a comparison of the wrong signedness picks the other one. For
// example, 200 read as a signed byte is -56 and would win the min against 100, and -1 read as
// unsigned would win the max against 0.
TEST(ExtremaCombine, IntegersCompareWithTheirSignedness) {
    EXPECT_EQ((combine<std::uint64_t, MaxKernel>(0x8000000000000000ull, 0x7fffffffffffffffull)), 0x8000000000000000ull);
    EXPECT_EQ((combine<std::int64_t, MaxKernel>(INT64_MIN, INT64_MAX)), INT64_MAX);
    EXPECT_EQ((combine<std::int8_t, MinKernel>(-128, 127)), -128);
    EXPECT_EQ((combine<std::uint8_t, MinKernel>(200, 100)), 100);
    EXPECT_EQ((combine<std::uint16_t, MaxKernel>(0xffff, 1)), 0xffff);
    EXPECT_EQ((combine<std::uint32_t, MinKernel>(0x80000000u, 1)), 1u);
    EXPECT_EQ((combine<std::int64_t, MaxKernel>(-1, 0)), 0);
}

// ---------------------------------------------------------------------------------------------------------
// One-cell folds

template <class T>
std::vector<T> edge_mix(std::size_t n, std::mt19937_64& rng) {
    std::vector<T> x(n);
    // Filled as raw bytes from the same stream that feeds the multi-cell checks. The generator is
    // shared with the caller, so each call continues the sequence and successive runs differ.
    diff::stream_of<T>().fill(reinterpret_cast<std::byte*>(x.data()), n, rng);
    return x;
}

// Values from a small set, zeros of both signs among them, so that ties decide many results; some runs hold
// one NaN.
template <class T>
std::vector<T> tie_mix(std::size_t n, std::mt19937_64& rng, bool with_nan) {
    std::vector<T> x(n);
    for (auto& v : x) {
        // Four equally likely picks. For a max the -1 loses to a zero of either sign, so in nearly
        // all runs the sign of the result depends on the fold order alone. For a min one -1
        // settles the result, and ties between zeros decide only runs that hold none, mostly the
        // short ones.
        const int pick = static_cast<int>(rng() % 4);
        if constexpr (std::is_same_v<T, f16>) {
            v = f16::from_bits(std::array<std::uint16_t, 4>{0x0000, 0x8000, 0xbc00, 0x0000}[pick]);
        } else if constexpr (std::is_floating_point_v<T>) {
            v = std::array<T, 4>{T(0), -T(0), T(-1), -T(0)}[pick];
        } else if constexpr (std::is_same_v<T, Bool>) {
            // 1, 2 and 0x80 are three true bytes without a common bit, so a kernel that combined
            // raw bytes instead of testing them against 0 would show up.
            v = Bool{static_cast<std::uint8_t>(std::array<int, 4>{0, 1, 2, 0x80}[pick])};
        } else {
            v = static_cast<T>(rng() % 3);
        }
    }
    // Integers and Bool have no NaN, so for them the flag changes nothing and modes 1 and 2 of the
    // one-cell check draw the same kind of data.
    if (with_nan && n > 0) {
        if constexpr (std::is_same_v<T, f16>) {
            // A negative NaN with its quiet bit clear. In a run of one element it must come back
            // unchanged; in a longer run it must come back as 0x7e00.
            x[rng() % n] = f16::from_bits(0xfd55);
        } else if constexpr (std::is_floating_point_v<T>) {
            x[rng() % n] = -std::numeric_limits<T>::quiet_NaN();
        }
    }
    return x;
}

// Compares each build that this processor can run with the model folding by that same level's
// block. The baseline build is not the reference here, because the surviving zero may rightly
// differ between levels.
template <class T, class K>
void check_one_cell_levels(const std::string& name) {
    // Seeding from the case name gives each pair of type and kernel its own data, independent of
    // which cases ran before it.
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    std::vector<std::size_t> lengths = {1, 2, 3, 1000, 2049, 10000};
    // The lengths around the fold blocks of all the levels are gathered first, including levels
    // this processor lacks, so every build is also run on lengths that are boundaries for another
    // level. The offsets reach a run just short of a block, a whole block, a block with a tail,
    // and several blocks.
    for (SimdLevel level : LEVELS) {
        const std::size_t b = fold_block<T>(level);
        lengths.insert(lengths.end(), {b - 1, b, b + 1, 2 * b - 1, 2 * b, 2 * b + 3, 5 * b + 17});
    }
    for (SimdLevel level : diff::supported_levels()) {
        const std::size_t block = fold_block<T>(level);
        for (std::size_t n : lengths) {
            for (int mode = 0; mode < 3; ++mode) {
                // Mode 0 draws from the edge stream, mode 1 gives tied values without a NaN, and
                // mode 2 the same with one NaN where the type has it.
                const std::vector<T> x = mode == 0 ? edge_mix<T>(n, rng) : tie_mix<T>(n, rng, mode == 2);
                const T got = build_run<T, K>(level, x);
                const T want = model_run<T, K>(x, block);
                // Bits are compared because `==` would accept +0 for -0 and would reject a NaN
                // that is right.
                EXPECT_EQ(bits_of(got), bits_of(want))
                    << name << ", " << level_name(level) << " build, n = " << n << ", mode " << mode << ": got "
                    << std::hex << bits_of(got) << ", the order of its fold block gives " << bits_of(want);
            }
        }
    }
}

// clang-format off: one row a line
#define QEL_EXTREMA_CASES_(X)                                                                                          \
    X(std::int8_t, MaxKernel)                                                                                          \
    X(std::int8_t, MinKernel)                                                                                          \
    X(std::uint8_t, MaxKernel)                                                                                         \
    X(std::uint8_t, MinKernel)                                                                                         \
    X(std::int16_t, MaxKernel)                                                                                         \
    X(std::int16_t, MinKernel)                                                                                         \
    X(std::uint16_t, MaxKernel)                                                                                        \
    X(std::uint16_t, MinKernel)                                                                                        \
    X(std::int32_t, MaxKernel)                                                                                         \
    X(std::int32_t, MinKernel)                                                                                         \
    X(std::uint32_t, MaxKernel)                                                                                        \
    X(std::uint32_t, MinKernel)                                                                                        \
    X(std::int64_t, MaxKernel)                                                                                         \
    X(std::int64_t, MinKernel)                                                                                         \
    X(std::uint64_t, MaxKernel)                                                                                        \
    X(std::uint64_t, MinKernel)                                                                                        \
    X(f16, MaxKernel)                                                                                                  \
    X(f16, MinKernel)                                                                                                  \
    X(float, MaxKernel)                                                                                                \
    X(float, MinKernel)                                                                                                \
    X(double, MaxKernel)                                                                                               \
    X(double, MinKernel)                                                                                               \
    X(Bool, MaxKernel)                                                                                                 \
    X(Bool, MinKernel)                                                                                                 \
    X(Bool, AllKernel)                                                                                                 \
    X(Bool, AnyKernel)
// clang-format on

TEST(SimdExtremaOneCell, EachBuildFollowsItsLevelsOrder) {
// The macro body ends in a semicolon because the case list places its rows one after another
// without separators. The stringised type and kernel serve as both the failure label and the
// random seed.
#define QEL_EXTREMA_ONE_CELL_CHECK_(T, K) check_one_cell_levels<T, K>(#T " " #K);
    QEL_EXTREMA_CASES_(QEL_EXTREMA_ONE_CELL_CHECK_)
#undef QEL_EXTREMA_ONE_CELL_CHECK_
}

// A run of `n` copies of `filler` with the given values placed; `sign` per level: true for a negative result.
template <class T, class K>
void expect_zero_signs(std::size_t n, double filler, std::map<std::size_t, double> places, const bool (&negative)[4],
                       const char* what) {
    std::vector<T> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // `places` is taken by value since `operator[]` needs a map that is not const. Positions
        // at or beyond `n` are simply not read, which lets one map of alternating zeros serve
        // several lengths.
        const double v = places.contains(i) ? places[i] : filler;
        if constexpr (std::is_same_v<T, f16>) {
            x[i] = f16::from_f64(v);
        } else {
            x[i] = static_cast<T>(v);
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const SimdLevel level = LEVELS[i];
        // The top bit of the element: for f16 it is 8 * 2 - 1 = 15, so the mask is 0x8000; for
        // double it is bit 63. The wanted bits are this mask or 0, so a result that is the filler
        // instead of a zero fails too.
        const std::uint64_t sign_bit = std::uint64_t{1} << (8 * sizeof(T) - 1);
        const std::uint64_t want = negative[i] ? sign_bit : 0;
        // The model needs no special instructions, so all four expectations are checked on any
        // machine. The build itself is called only where the processor supports the level, after
        // the `continue`.
        const T model = model_run<T, K>(x, fold_block<T>(level));
        EXPECT_EQ(bits_of(model), want) << what << ": the model at " << level_name(level);
        if (!qel::util::simd::level_supported(level)) continue;
        EXPECT_EQ(bits_of(build_run<T, K>(level, x)), want) << what << ": the " << level_name(level) << " build";
    }
}

TEST(SimdExtremaOneCell, WorkedExamplesOfTheSurvivingZero) {
    // [baseline, SSE4.2, AVX2, AVX-512]: true where the result is -0.
    expect_zero_signs<double, MaxKernel>(2, 0, {{0, -0.0}, {1, 0.0}}, {false, false, false, false}, "f64 -0, +0");
    // Two elements are too few for a block and are folded one by one: the later zero wins for f64,
    // and the earlier one for f16 in the next two lines.
    expect_zero_signs<double, MaxKernel>(2, 0, {{0, 0.0}, {1, -0.0}}, {true, true, true, true}, "f64 +0, -0");
    expect_zero_signs<f16, MaxKernel>(2, 0, {{0, -0.0}, {1, 0.0}}, {true, true, true, true}, "f16 -0, +0");
    expect_zero_signs<f16, MinKernel>(2, 0, {{0, 0.0}, {1, -0.0}}, {false, false, false, false}, "f16 +0, -0");
    // With a block of 16 the signs fit a fold that merges slot i + 8 into i, then i + 4, i + 2 and
    // i + 1. Element 13 goes 5, 1 and element 14 goes 6, 2, 0; slot 1 is merged last as the later
    // value, so +0 survives. With the larger blocks of AVX2 and AVX-512 the 16 elements are folded
    // one by one and the -0 at 14 wins.
    expect_zero_signs<double, MaxKernel>(16, -1, {{13, 0.0}, {14, -0.0}}, {false, false, true, true}, "f64 16");
    expect_zero_signs<double, MinKernel>(16, 1, {{13, 0.0}, {14, -0.0}}, {false, false, true, true}, "f64 min 16");
    // Elements 3 and 19 meet in slot 3 at a block of 16, and meet directly at a block of 32 when
    // slot 19 is merged into slot 3. One by one they also meet in this order, so no level differs.
    expect_zero_signs<double, MaxKernel>(32, -1, {{3, 0.0}, {19, -0.0}}, {true, true, true, true}, "f64 32");
    expect_zero_signs<f16, MaxKernel>(128, -1, {{3, 0.0}, {67, -0.0}}, {false, false, false, false}, "f16 128");
    // Here the f16 rule turns the outcome round. In a block of 64, element 2 ends in slot 0 and
    // element 1 in slot 1, so the -0 of element 2 counts as earlier and stays; folded one by one,
    // the +0 at 1 is earlier.
    expect_zero_signs<f16, MaxKernel>(64, -1, {{1, 0.0}, {2, -0.0}}, {true, true, false, false}, "f16 64");
    expect_zero_signs<float, MaxKernel>(32, -1, {{1, 0.0}, {2, -0.0}}, {false, false, true, true}, "f32 32");
    // At a block of 16, elements 16 and 32 both fall in slot 0 and the later -0 wins. At 32,
    // element 32 is in slot 0 and element 16 in slot 16, which is merged in as the later value, so
    // +0 wins. At 64, element 32 is first merged into slot 0 and slot 16 follows, again giving +0.
    expect_zero_signs<double, MaxKernel>(64, -1, {{16, 0.0}, {32, -0.0}}, {true, true, false, false}, "f64 64");
    expect_zero_signs<double, MinKernel>(64, 1, {{16, 0.0}, {32, -0.0}}, {true, true, false, false}, "f64 min 64");
    expect_zero_signs<float, MaxKernel>(128, -1, {{32, 0.0}, {64, -0.0}}, {true, true, false, false}, "f32 128");
    // The f16 counterpart, with blocks of 64, 128 and 256 elements. At 64 both zeros share slot 0
    // and the earlier +0 stays; at the larger blocks the -0 from element 128 reaches slot 0 before
    // slot 64 is merged, so it counts as the earlier.
    expect_zero_signs<f16, MaxKernel>(256, -1, {{64, 0.0}, {128, -0.0}}, {false, false, true, true}, "f16 256");
    expect_zero_signs<f16, MinKernel>(256, 1, {{64, 0.0}, {128, -0.0}}, {false, false, true, true}, "f16 min 256");
    // A block of 16 and a tail of 4. Elements 3 and 5 both end in slot 1, but 5 arrives in the i +
    // 4 step and 3 in the i + 2 step, so the +0 of element 3 is taken as the later. The tail holds
    // only -1 and changes nothing.
    expect_zero_signs<double, MaxKernel>(20, -1, {{3, 0.0}, {5, -0.0}}, {false, false, true, true}, "f64 20");
    expect_zero_signs<float, MaxKernel>(40, -1, {{1, 0.0}, {2, -0.0}}, {false, false, true, true}, "f32 40");
    expect_zero_signs<f16, MaxKernel>(100, -1, {{1, -0.0}, {2, 0.0}}, {false, false, true, true}, "f16 100");
    // Three different paths: three blocks of 16 at the lower levels, a block of 32 with element 40
    // in its tail at AVX2, and one by one at AVX-512. The last two meet the -0 after the +0.
    expect_zero_signs<double, MaxKernel>(48, -1, {{3, 0.0}, {40, -0.0}}, {false, false, true, true}, "f64 48");
    std::map<std::size_t, double> alternating;
    // Odd positions hold -0 and the filler puts +0 at the even ones. Odd elements stay in odd
    // slots until the last merge, so f64 ends on slot 1 with -0, while f16 keeps slot 0 with +0.
    for (std::size_t i = 1; i < 128; i += 2) alternating[i] = -0.0;
    expect_zero_signs<double, MaxKernel>(16, 0, alternating, {true, true, true, true}, "f64 16 alternating");
    expect_zero_signs<double, MaxKernel>(32, 0, alternating, {true, true, true, true}, "f64 32 alternating");
    expect_zero_signs<double, MaxKernel>(64, 0, alternating, {true, true, true, true}, "f64 64 alternating");
    expect_zero_signs<f16, MaxKernel>(128, 0, alternating, {false, false, false, false}, "f16 128 alternating");
    // The one f32 length here that separates AVX2 from AVX-512: 64 elements are a whole block for
    // the first and are folded one by one by the second.
    expect_zero_signs<float, MaxKernel>(64, -1, {{1, 0.0}, {2, -0.0}}, {false, false, false, true}, "f32 64");
}

TEST(SimdExtremaOneCell, NanRunsAtEveryLevel) {
    const double nan = f64_bits(0xfff0000000000077ull);
    for (std::size_t n : {1, 2, 16, 32, 33, 64, 65, 200}) {
        // The NaN sits first or last. In lengths such as 33 and 65 the last place is one element
        // past a power of two, so a NaN found only after the blocks must still reach the result.
        for (std::size_t at : {std::size_t{0}, n - 1}) {
            std::vector<double> x(n, 2.5);
            x[at] = nan;
            for (SimdLevel level : diff::supported_levels()) {
                // With one element nothing is merged and the NaN keeps its bits; from two elements
                // on it has met a number and must be the canonical NaN, wherever it stood.
                EXPECT_EQ(bits_of(build_run<double, MaxKernel>(level, x)),
                          n == 1 ? 0xfff0000000000077ull : 0x7ff8000000000000ull)
                    << level_name(level) << " n = " << n << " at " << at;
            }
        }
    }
}

// The strided fold: fold block 16 at every level, negative strides included; and the same values contiguous.
template <class T, class K>
T strided_run(const std::vector<T>& memory, std::size_t n, std::ptrdiff_t stride_elements) {
    const std::ptrdiff_t stride = stride_elements * static_cast<std::ptrdiff_t>(sizeof(T));
    // A negative stride walks down from the last element, so `memory` must hold exactly (n - 1) *
    // |stride| + 1 elements for the walk to end on the first one.
    const std::size_t first = stride_elements < 0 ? memory.size() - 1 : 0;
    const auto* src = reinterpret_cast<const std::uint8_t*>(memory.data() + first);
    T state{};
    // The last field is the offset. It is 0, so the run starts a new state and the
    // value-initialised `state` does not take part in the result.
    FoldInnerLoopArgs args{{src, sizeof(T)}, {reinterpret_cast<std::uint8_t*>(&state), sizeof(T)}, n, stride, 0, 1, 0};
    // The `false` asks for the strided fold even when the stride equals the element size; the
    // stride-1 example below depends on this to reach it with contiguous data.
    qel::ops::reduction::fold_one_cell<T, K, false>(K{}, args);
    return state;
}

template <class T, class K>
void check_strided(const std::string& name) {
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    for (std::size_t n : {1, 15, 16, 17, 33, 100, 1000}) {
        for (std::ptrdiff_t step : {2, -3}) {
            // The exact extent of the walk: for n = 15 and step -3 it is 14 * 3 + 1 = 43 elements,
            // read from index 42 down to 0.
            const std::size_t span = (n - 1) * static_cast<std::size_t>(std::abs(step)) + 1;
            // The whole span is filled, gaps included. For even n the NaN can land in a gap, and
            // then it must leave the result untouched, so reading a skipped element would show.
            const std::vector<T> memory = tie_mix<T>(span, rng, n % 2 == 0);
            std::vector<T> x(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = step > 0 ? memory[i * static_cast<std::size_t>(step)]
                                : memory[span - 1 - i * static_cast<std::size_t>(-step)];
            }
            // The model folds the gathered copy `x` with a block of 16 and no level is passed,
            // since the strided fold has one order for all of them.
            EXPECT_EQ(bits_of(strided_run<T, K>(memory, n, step)), bits_of(model_run<T, K>(x, 16)))
                << name << " n = " << n << " step " << step;
        }
    }
}

TEST(ExtremaStrided, FoldsBySixteenSlots) {
#define QEL_EXTREMA_STRIDED_CHECK_(T, K) check_strided<T, K>(#T " " #K);
    QEL_EXTREMA_CASES_(QEL_EXTREMA_STRIDED_CHECK_)
#undef QEL_EXTREMA_STRIDED_CHECK_
    // The worked example: the strided leaf on 16 values gives +0.0 as the contiguous baseline one does.
    std::vector<double> x(16, -1.0);
    x[13] = 0.0;
    x[14] = -0.0;
    // The -0 at 14 is later in memory, but +0 wins: element 14 ends in slot 0 and element 13 in
    // slot 1, which is merged last.
    EXPECT_EQ(bits_of(strided_run<double, MaxKernel>(x, 16, 1)), 0u);
}

// A run merged into its stored state: the stored state is the earlier value.
template <class T, class K>
T fold_into(T stored, const std::vector<T>& run, std::uint64_t offset) {
    // `stored` is a copy that the fold updates in place and returns. A nonzero `offset` means that
    // earlier elements of the cell have been folded already, so the run is merged into the state
    // instead of replacing it.
    FoldInnerLoopArgs args{{reinterpret_cast<const std::uint8_t*>(run.data()), run.size() * sizeof(T)},
                           {reinterpret_cast<std::uint8_t*>(&stored), sizeof(T)},
                           run.size(),
                           sizeof(T),
                           0,
                           1,
                           offset};
    qel::ops::reduction::fold_one_cell<T, K, true>(K{}, args);
    return stored;
}

TEST(ExtremaOneCell, StoredStateIsTheEarlierValue) {
    // The run alone gives +0, which is later than the stored -0 and so wins for f64. If the two
    // were merged the other way round, the result would be -0.
    EXPECT_EQ(bits_of(fold_into<double, MaxKernel>(-0.0, std::vector<double>(5, 0.0), 7)), 0u);
    EXPECT_EQ(bits_of(fold_into<double, MaxKernel>(0.0, std::vector<double>(40, -0.0), 1ull << 32)),
              0x8000000000000000ull);
    const std::vector<f16> plus_zeros(5, f16::from_bits(0));
    // For f16 the earlier value stays on a tie, so the stored -0 survives five +0 elements.
    // Replacing the state instead of merging would give +0.
    EXPECT_EQ(bits_of(fold_into<f16, MaxKernel>(f16::from_bits(0x8000), plus_zeros, 3)), 0x8000u);
    // The stored NaN carries a payload bit that the merge removes; a stored NaN is not kept just
    // because it already decides the result.
    EXPECT_EQ(bits_of(fold_into<float, MaxKernel>(f32_bits(0x7fc00001u), {1.0f, 2.0f}, 3)), 0x7fc00000u);
    // Offset 0 overwrites whatever the state held.
    EXPECT_EQ(bits_of(fold_into<float, MaxKernel>(f32_bits(0x7fc00001u), {1.0f, 2.0f}, 0)), bits_of(2.0f));
    // A first run of one element is a pure copy: the old -5 is ignored and the signalling NaN
    // passes with its bits intact.
    EXPECT_EQ(bits_of(fold_into<double, MinKernel>(-5.0, {f64_bits(0xfff0000000000001ull)}, 0)), 0xfff0000000000001ull);
    // The same run with the same stored 0 gives 1 at offset 0, where the state is replaced, and 0
    // at offset 5, where the stored false takes part.
    EXPECT_EQ((fold_into<Bool, AllKernel>(Bool{0}, {Bool{1}, Bool{2}}, 0)).value, 1);
    EXPECT_EQ((fold_into<Bool, AllKernel>(Bool{0}, {Bool{1}, Bool{2}}, 5)).value, 0);
    EXPECT_EQ((fold_into<Bool, AnyKernel>(Bool{1}, {Bool{0}}, 5)).value, 1);
    // With no elements there is no first value to start a state from, so an empty run is a broken
    // precondition and panics. Empty reductions take the `fill_empty` path instead.
    EXPECT_EQ(qel_test::panic_message([] { fold_into<double, MaxKernel>(1.0, {}, 0); }),
              "assertion failed: a one-cell run has at least one element");
}

// ---------------------------------------------------------------------------------------------------------
// Multi-cell folds, copies and the empty fill: the baseline's bits at every level

template <class T, class K, bool FIRST>
void check_multi_cell(const std::string& name) {
    diff::Family family;
    family.name = name + (FIRST ? " multi-cell first visit" : " multi-cell merge");
    // Two streams of the same type: `in[0]` holds the elements and `in[1]` the states they are
    // folded into.
    family.inputs = {diff::stream_of<T>(), diff::stream_of<T>()};
    family.out_elem_size = sizeof(T);
    family.widest_bytes = sizeof(T);
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // The builds update the states in place, so the output is loaded with them first. All
        // levels start from the same bytes, and a difference can then come only from the build.
        std::memcpy(out, in[1], n * sizeof(T));
        qel::ops::reduction::MultiCellBuilds<T, K, FIRST>::table[level](in[0], out, n);
    };
    // Each cell takes one element per call, so there is no grouping that could depend on the
    // vector width. Unlike the one-cell folds, every level must therefore match the baseline.
    diff::check_levels_against_baseline(family);
}

TEST(SimdExtremaMultiCell, EveryBuildGivesTheBaselinesBits){
// Both variants are run for each case: `true` is the first visit, which writes the states, and
// `false` merges into states already there.
#define QEL_EXTREMA_MULTI_CELL_CHECK_(T, K)  \
    check_multi_cell<T, K, true>(#T " " #K); \
    check_multi_cell<T, K, false>(#T " " #K);
    QEL_EXTREMA_CASES_(QEL_EXTREMA_MULTI_CELL_CHECK_)
#undef QEL_EXTREMA_MULTI_CELL_CHECK_
}

TEST(SimdExtremaMultiCell, MergesAreTheCombineStep) {
    // State i meets element i, the state being the earlier value.
    const std::vector<double> states = {0.0, 1.0, f64_bits(0xfff0000000000009ull), -1.0};
    // By position: +0 then -0 gives the later -0; a number then a signalling NaN, and a stored NaN
    // then a number, both give the canonical NaN; -1 then 3 gives 3.
    const std::vector<double> elements = {-0.0, f64_bits(0x7ff0000000000001ull), 1.0, 3.0};
    for (SimdLevel level : diff::supported_levels()) {
        // A fresh copy for each level, because the call overwrites the states and the next level
        // must start from the same ones.
        std::vector<double> s = states;
        qel::ops::reduction::MultiCellBuilds<double, MaxKernel, false>::table[level](
            reinterpret_cast<const std::byte*>(elements.data()), reinterpret_cast<std::byte*>(s.data()), 4);
        EXPECT_EQ(bits_of(s[0]), 0x8000000000000000ull);
        EXPECT_EQ(bits_of(s[1]), 0x7ff8000000000000ull);
        EXPECT_EQ(bits_of(s[2]), 0x7ff8000000000000ull);
        EXPECT_EQ(s[3], 3.0);
        std::vector<f16> h = {f16::from_bits(0x0000), f16::from_bits(0x8000)};
        const std::vector<f16> e = {f16::from_bits(0x8000), f16::from_bits(0x0000)};
        qel::ops::reduction::MultiCellBuilds<f16, MinKernel, false>::table[level](
            reinterpret_cast<const std::byte*>(e.data()), reinterpret_cast<std::byte*>(h.data()), 2);
        // Both f16 ties keep the stored state although it is a min and the zeros differ in sign,
        // the opposite of what the double in `s[0]` does.
        EXPECT_EQ(h[0].bits, 0x0000);
        EXPECT_EQ(h[1].bits, 0x8000);
        std::vector<Bool> b = {Bool{2}, Bool{0}};
        const std::vector<Bool> be = {Bool{4}, Bool{0}};
        qel::ops::reduction::MultiCellBuilds<Bool, AllKernel, true>::table[level](
            reinterpret_cast<const std::byte*>(be.data()), reinterpret_cast<std::byte*>(b.data()), 2);
        // On a first visit the element 4 is written as 1: the result is neither the raw element
        // byte nor the old state byte 2.
        EXPECT_EQ(b[0].value, 1);
        EXPECT_EQ(b[1].value, 0);
    }
}

TEST(SimdExtremaFinalize, OneByteCopiesGiveTheBaselinesBits) {
    diff::Family family;
    family.name = "1-byte state copy";
    family.inputs = {diff::stream_of<std::uint8_t>()};
    family.out_elem_size = 1;
    family.widest_bytes = 1;
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // Finalising by copy moves states whose bits are already the output, so one width-based
        // copy serves all one-byte types.
        qel::ops::reduction::CopyBuilds<std::uint8_t>::table[level](in[0], out, n);
    };
    diff::check_levels_against_baseline(family);
}

TEST(ExtremaEmpty, AllFillsTrueAnyFalseMaxNothing) {
    std::vector<std::uint8_t> out(9, 0x55);
    // Three outputs, three bytes apart: bytes 0, 3 and 6 become 1, and the 0x55 bytes between them
    // show that the fill respects the stride.
    qel::ops::reduction::fill_empty<Bool, AllKernel>(AllKernel{}, out.data(), 3, 3);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0x55, 0x55, 1, 0x55, 0x55, 1, 0x55, 0x55}));
    qel::ops::reduction::fill_empty<Bool, AnyKernel>(AnyKernel{}, out.data(), 9, 1);
    EXPECT_EQ(out, std::vector<std::uint8_t>(9, 0));
    // Max has no value for an empty input, but with zero outputs there is nothing to write and the
    // call must pass. With one output, as in the min call below, it panics.
    qel::ops::reduction::fill_empty<double, MaxKernel>(MaxKernel{}, out.data(), 0, 8);
    EXPECT_EQ(qel_test::panic_message(
                  [&] { qel::ops::reduction::fill_empty<float, MinKernel>(MinKernel{}, out.data(), 1, 4); }),
              "assertion failed: a reduction without an empty value is never empty");
}

// ---------------------------------------------------------------------------------------------------------
// The nodes

using Dims = std::vector<std::size_t>;

TEST(ExtremaNodes, ChecksAndNames) {
    // Shape {3, 0} reduced along dim 1 would need three maxima of no elements, so `create` refuses
    // it before any read.
    auto empty = Max<Typed<float>>::create(typed(Source<float>({3, 0}, {})), Dims{1});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "reduction on empty dimension not supported");
    auto duplicate = Max<Typed<float>>::create(typed(Source<float>({3, 2}, std::vector<float>(6))), Dims{1, 1});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "duplicate dim 1");
    auto outside = Min<Typed<float>>::create(typed(Source<float>({3}, {1, 2, 3})), Dims{1});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "dim 1 out of bounds for array of ndim 1");
    // All and any accept an empty reduced dimension: the empty fill writes their outputs.
    auto all = All<Typed<Bool>>::create(typed(Source<Bool>({3, 0}, {})), Dims{1});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->info().name, "All");
    const std::vector<Bool> filled = read_all<Bool>(*all);
    ASSERT_EQ(filled.size(), 3u);
    for (Bool b : filled) EXPECT_EQ(b.value, 1);
    // Reducing the empty dim 0 of {0, 2} leaves the dimension of size 2, whose outputs are false,
    // the `or` of nothing.
    auto any = Any<Typed<Bool>>::create(typed(Source<Bool>({0, 2}, {})), Dims{0});
    ASSERT_TRUE(any);
    for (Bool b : read_all<Bool>(*any)) EXPECT_EQ(b.value, 0);
}

// Tiled reads (runs merged into stored states), both reduced dims, and a caller buffer off the element alignment
// (states kept apart and copied out): the same bits as the tiles folded by the model order.
TEST(ExtremaNodes, StatesInTheOutputOrApart) {
    std::mt19937_64 rng(5);
    // No NaN is mixed in, because the comparison by value below would fail on one even when both
    // reads agree.
    const std::vector<double> values = tie_mix<double>(8 * 9, rng, false);
    for (const Dims& dims : {Dims{0}, Dims{1}, Dims{0, 1}}) {
        auto whole = Max<Typed<double>>::create(typed(Source<double>({8, 9}, values)), dims);
        // Tiles of 3 by 4 cut the 8 rows into 3, 3 and 2 and the 9 columns into 4, 4 and 1, so a
        // state is visited several times and its later runs are merged at a nonzero offset.
        auto tiled_node = Max<Typed<double>>::create(typed(Source<double>({8, 9}, values, tiled({3, 4}))), dims);
        ASSERT_TRUE(whole && tiled_node);
        const std::vector<double> a = read_all<double>(*whole);
        const std::vector<double> b = read_all<double>(*tiled_node);
        ASSERT_EQ(a.size(), b.size());
        // The values agree; the signs of zeros may not, since the tiles cut the runs elsewhere.
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
        // Off the alignment: the states live apart and are copied, bit for bit.
        ReadContext ctx = make_ctx();
        Ranges ranges;
        for (std::uint64_t e : whole->shape()) ranges.push(Range{0, e});
        // One spare byte lets the destination start at `mem.data() + 1`, which is not a multiple
        // of 8 and so cannot hold double states directly.
        std::vector<std::uint8_t> mem(8 * a.size() + 1);
        Strides strides;
        // One stride of 8 bytes is enough, as the output here has at most one dimension. With both
        // dims reduced the shape is empty, and no range or stride is pushed.
        for (std::size_t d = whole->shape().size(); d-- > 0;) strides.push(8);
        StridedBuf dest = StridedBuf::writable(mem.data() + 1, 8 * a.size(), strides);
        ASSERT_TRUE(whole->read_data(ranges, ctx, &dest));
        // Both reads come from the same untiled node, so the runs are cut alike and even the signs
        // of zeros must agree; hence a byte comparison here and not in the loop above.
        EXPECT_EQ(std::memcmp(mem.data() + 1, a.data(), 8 * a.size()), 0);
        // Any buffer borrowed from the pool for separate states must be back by the time the read
        // returns.
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }
    // Along dim 0 every state meets its column in row order: f64 keeps the later of two equal zeros.
    auto rows = Max<Typed<double>>::create(typed(Source<double>({3, 2}, {0.0, -0.0, -0.0, 0.0, -1.0, -1.0})), Dims{0});
    ASSERT_TRUE(rows);
    const std::vector<double> r = read_all<double>(*rows);
    // Column 0 is 0, -0, -1 and ends on the later -0; column 1 is -0, 0, -1 and ends on +0. The -1
    // in the last row loses to both.
    EXPECT_EQ(bits_of(r[0]), 0x8000000000000000ull);
    EXPECT_EQ(bits_of(r[1]), 0u);
}

}  // namespace
