// The sum, mean and product kernels and their folds: identities, widening and wrapping, signed zeros and the
// complex init, the pairwise order and its split points, the one-cell offset rule, the multi-cell steps, the
// finalisation loops with the mean's conversions and divisions, the empty fills, and the f16 rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "tests/cpp/ops/reduction_fold_model.hpp"
#include "tests/cpp/ops/reduction_support.hpp"

namespace {

using namespace qel_test::reduction;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::ops::reduction::Finalize1DArgs;
using qel::ops::reduction::FoldInnerLoopArgs;
using qel::ops::reduction::MeanKernel;
using qel::ops::reduction::ProductKernel;
using qel::ops::reduction::ReductionKernel;
using qel::ops::reduction::SumKernel;
using qel::util::simd::SimdLevel;
using Dims = std::vector<std::size_t>;

constexpr double INF = std::numeric_limits<double>::infinity();

template <class T, class K>
using StateOf = typename ReductionKernel<K, T>::State;

// The reduction of a one-dimensional array of `values` over its dimension, read through the node.
template <class Node, class T>
auto reduce_1d(const std::vector<T>& values) {
    auto node = Node::create(typed(Source<T>({values.size()}, values)), Dims{0});
    EXPECT_TRUE(node);
    auto out = read_all<typename Node::Output>(*node);
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
}

template <class T>
auto sum_of(const std::vector<T>& v) {
    return reduce_1d<Sum<Typed<T>>>(v);
}
template <class T>
auto mean_of(const std::vector<T>& v) {
    return reduce_1d<Mean<Typed<T>>>(v);
}
template <class T>
auto product_of(const std::vector<T>& v) {
    return reduce_1d<Product<Typed<T>>>(v);
}

template <class T>
std::uint64_t bits(T v) {
    return bits_of(v);
}

::testing::AssertionResult same_c64(c64 got, c64 want) {
    auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    if (same(got.re, want.re) && same(got.im, want.im)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << got.re << ", " << got.im << ") instead of (" << want.re << ", "
                                         << want.im << ")";
}

// A one-cell run through fold_one_cell at the process's level (contiguous) or with a stride of 3 elements.
template <class T, class K, bool CONTIGUOUS>
StateOf<T, K> one_cell(const std::vector<T>& x, std::uint64_t offset = 0, StateOf<T, K> stored = {}) {
    const std::size_t step = CONTIGUOUS ? 1 : 3;
    std::vector<T> mem(x.size() * step + 1);
    for (std::size_t i = 0; i < x.size(); ++i) mem[i * step] = x[i];
    StateOf<T, K> state = stored;
    FoldInnerLoopArgs args{
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mem.data()), mem.size() * sizeof(T)),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&state), sizeof state),
        x.size(),
        static_cast<std::ptrdiff_t>(step * sizeof(T)),
        0,
        1,
        offset};
    qel::ops::reduction::fold_one_cell<T, K, CONTIGUOUS>(K{}, args);
    return state;
}

// The run state of the contiguous one-cell build of one level.
template <class T, class K>
StateOf<T, K> one_cell_at(SimdLevel level, const std::vector<T>& x) {
    return qel::ops::reduction::OneCellBuilds<T, K>::table[level](reinterpret_cast<const std::byte*>(x.data()),
                                                                  x.size());
}

// ---------------------------------------------------------------------------------------------------------
// Kernels: identities, widening, wrapping, signed zeros

TEST(SumKernels, SignedZerosAndComplexInit) {
    EXPECT_EQ(bits(sum_of<double>({-0.0})), bits(-0.0));
    EXPECT_EQ(bits(sum_of<double>({0.0})), bits(0.0));
    EXPECT_EQ(bits(sum_of<double>({-0.0, 0.0})), bits(0.0));
    EXPECT_TRUE(same_c64(sum_of<c64>({{1.5, -0.0}}), {1.5, 0.0}));
    EXPECT_TRUE(same_c64(sum_of<c64>({{-0.0, 2.0}}), {-0.0, 2.0}));
    EXPECT_TRUE(same_c64(sum_of<c64>(std::vector<c64>(5, c64{1.0, -0.0})), {5.0, 0.0}));
    EXPECT_TRUE(same_c64(product_of<c64>({{2.0, INF}}), {NAN, INF}));
    EXPECT_TRUE(same_c64(product_of<c64>({{1.0, 2.0}, {3.0, 4.0}}), {-5.0, 10.0}));
    // A lone f64 signalling NaN passes through the sum's init unchanged.
    const double snan = std::bit_cast<double>(0x7ff4000000000001ull);
    EXPECT_EQ(bits(sum_of<double>({snan})), bits(snan));
}

TEST(SumKernels, IntegerStatesWidenAndWrap) {
    EXPECT_EQ(sum_of<std::int8_t>({127, 1}), 128);
    EXPECT_EQ(sum_of<std::uint64_t>({~0ull, 2}), 1u);
    EXPECT_EQ(sum_of<std::int64_t>({std::numeric_limits<std::int64_t>::max(), 1}),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(product_of<std::int64_t>({1ll << 32, 1ll << 32}), 0);
    EXPECT_EQ(product_of<std::uint8_t>({255, 255}), 65025u);
    EXPECT_EQ(sum_of<qel::Bool>({qel::Bool{1}, qel::Bool{1}, qel::Bool{0}}), 2u);
    // Any non-zero byte is true.
    EXPECT_EQ(sum_of<qel::Bool>({qel::Bool{2}, qel::Bool{0x80}, qel::Bool{0xff}, qel::Bool{0}}), 3u);
    EXPECT_EQ(mean_of<qel::Bool>({qel::Bool{1}, qel::Bool{1}, qel::Bool{0}}), 2.0 / 3.0);
    // The mean divides the wrapped sum.
    EXPECT_EQ(mean_of<std::int64_t>({std::numeric_limits<std::int64_t>::max(), 1}), -0x1p62);
    EXPECT_EQ(mean_of<std::int32_t>({1, 2}), 1.5);
    EXPECT_EQ(mean_of<float>({1.0f, 2.0f}), 1.5f);
}

TEST(SumKernels, MeanOfComplexDividesEachPart) {
    // Dividing each part by the count: an infinite part stays alone, and no intermediate overflows.
    EXPECT_TRUE(same_c64(mean_of<c64>({{1.0, INF}}), {1.0, INF}));
    const c32 m = mean_of<c32>({{3.0e38f, 0.0f}, {0.0f, 0.0f}});
    EXPECT_EQ(m.re, 1.5e38f);
    EXPECT_EQ(bits(m.im), bits(0.0f));
}

TEST(SumKernels, EmptyReductionValues) {
    auto sum_f64 = Sum<Typed<double>>::create(typed(Source<double>({2, 0}, {})), Dims{1});
    ASSERT_EQ(read_all<double>(*sum_f64).size(), 2u);
    for (double v : read_all<double>(*sum_f64)) EXPECT_EQ(bits(v), bits(-0.0));
    auto sum_c32 = Sum<Typed<c32>>::create(typed(Source<c32>({0}, {})), Dims{0});
    const c32 e = read_all<c32>(*sum_c32).at(0);
    EXPECT_EQ(bits(e.re), bits(-0.0f));
    EXPECT_EQ(bits(e.im), bits(0.0f));
    auto sum_i16 = Sum<Typed<std::int16_t>>::create(typed(Source<std::int16_t>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<std::int64_t>(*sum_i16).at(0), 0);
    auto sum_bool = Sum<Typed<qel::Bool>>::create(typed(Source<qel::Bool>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<std::uint64_t>(*sum_bool).at(0), 0u);
    auto sum_f16 = Sum<Typed<f16>>::create(typed(Source<f16>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<f16>(*sum_f16).at(0).bits, 0x8000);
    auto prod_f32 = Product<Typed<float>>::create(typed(Source<float>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<float>(*prod_f32).at(0), 1.0f);
    auto prod_u8 = Product<Typed<std::uint8_t>>::create(typed(Source<std::uint8_t>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<std::uint64_t>(*prod_u8).at(0), 1u);
    auto prod_c64 = Product<Typed<c64>>::create(typed(Source<c64>({0}, {})), Dims{0});
    const c64 one = read_all<c64>(*prod_c64).at(0);
    EXPECT_EQ(bits(one.re), bits(1.0));
    EXPECT_EQ(bits(one.im), bits(0.0));
    auto prod_f16 = Product<Typed<f16>>::create(typed(Source<f16>({0}, {})), Dims{0});
    EXPECT_EQ(read_all<f16>(*prod_f16).at(0).bits, 0x3c00);

    // A fill with gaps between the outputs writes the outputs only.
    std::vector<std::uint8_t> mem(40, 0xab);
    qel::ops::reduction::fill_empty<float, SumKernel>(SumKernel{}, mem.data() + 1, 3, 12);
    for (std::size_t i = 0; i < mem.size(); ++i) {
        const bool output = i >= 1 && (i - 1) % 12 < 4 && (i - 1) / 12 < 3;
        if (!output) { EXPECT_EQ(mem[i], 0xab) << i; }
    }
    float first;
    std::memcpy(&first, mem.data() + 25, 4);
    EXPECT_EQ(bits(first), bits(-0.0f));
    // A mean has no empty value: nothing to fill is fine, anything to fill is a broken invariant.
    qel::ops::reduction::fill_empty<float, MeanKernel>(MeanKernel{}, mem.data(), 0, 4);
    EXPECT_EQ(qel_test::panic_message(
                  [&] { qel::ops::reduction::fill_empty<float, MeanKernel>(MeanKernel{}, mem.data(), 1, 4); }),
              "assertion failed: a reduction without an empty value is never empty");
}

// ---------------------------------------------------------------------------------------------------------
// Pairwise and one-cell folds

TEST(SumFolds, PairwiseOrderOfOneBlock) {
    std::vector<double> x(16, 0.0);
    x[0] = 1e16;
    x[1] = 1.0;
    x[8] = -1e16;
    // Pairwise with 16 positions: (x0 + x8) + ... + (x1 + x9) gives 1; left to right gives 0.
    EXPECT_EQ((one_cell_at<double, SumKernel>(SimdLevel::Baseline, x)), 1.0);
    // A strided run folds in the blocks of the process's level (16 to 64 positions): 64 apart, the large values
    // share a position at every level.
    std::vector<double> far(128, 0.0);
    far[0] = 1e16;
    far[1] = 1.0;
    far[64] = -1e16;
    EXPECT_EQ((one_cell<double, SumKernel, false>(far)), 1.0);
    // Fifteen strided elements never reach the pairwise fold.
    x.pop_back();
    EXPECT_EQ((one_cell<double, SumKernel, false>(x)), 0.0);

    EXPECT_TRUE(
        same_c64(one_cell_at<c64, SumKernel>(SimdLevel::Baseline, std::vector<c64>(8, c64{-0.0, -0.0})), {-0.0, 0.0}));
    std::vector<c64> ones(8, c64{1.0, 0.0});
    ones[5] = c64{1.0, INF};
    const c64 p = one_cell_at<c64, ProductKernel>(SimdLevel::Baseline, ones);
    EXPECT_TRUE(std::isnan(p.re) && std::isnan(p.im));
    EXPECT_EQ(bits(one_cell<double, SumKernel, false>(std::vector<double>(16, -0.0))), bits(-0.0));
    EXPECT_EQ((one_cell<std::int8_t, ProductKernel, false>(std::vector<std::int8_t>(16, -1))), 1);
    std::uint64_t p255 = 1;
    for (int i = 0; i < 16; ++i) p255 *= 255;
    EXPECT_EQ((one_cell<std::uint8_t, ProductKernel, true>(std::vector<std::uint8_t>(16, 255))), p255);
    EXPECT_EQ((one_cell<std::int64_t, SumKernel, true>(
                  std::vector<std::int64_t>(16, std::numeric_limits<std::int64_t>::max()))),
              -16);
    EXPECT_EQ((one_cell<qel::Bool, SumKernel, true>(std::vector<qel::Bool>(32, qel::Bool{1}))), 32u);
}

template <class T, class K>
void expect_model_at_every_length(std::vector<std::size_t> lengths, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::size_t n : lengths) {
        std::vector<T> x(n);
        for (auto& v : x) {
            if constexpr (std::is_same_v<T, c64>) {
                v = c64{std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 60) - 30),
                        static_cast<double>(rng() % 1000) - 500.25};
            } else {
                v = static_cast<T>(
                    std::ldexp(static_cast<double>(rng() % 1000000) - 500000.5, static_cast<int>(rng() % 80) - 40));
            }
        }
        const auto strided = one_cell<T, K, false>(x);
        const auto want =
            model_run<T, K>(x, qel_test::reduction::fold_block<StateOf<T, K>>(qel::util::simd::simd_level()));
        EXPECT_EQ(std::memcmp(&strided, &want, sizeof want), 0) << "strided, n = " << n;
        const auto base = one_cell_at<T, K>(SimdLevel::Baseline, x);
        const auto want_base =
            model_run<T, K>(x, qel::ops::reduction::contiguous_fold_block<SimdLevel::Baseline, StateOf<T, K>>());
        EXPECT_EQ(std::memcmp(&base, &want_base, sizeof want_base), 0) << "contiguous, n = " << n;
    }
}

TEST(SumFolds, SplitPointsAndLeaves) {
    // 2048 is one leaf; 2064 splits into 1024 and 1040; 4112 into 2048 and 2064, which splits again; products
    // never split. Checked against the model at the process's and the baseline fold blocks, bit for bit (a strided
    // run folds in the blocks of the process's level).
    expect_model_at_every_length<double, SumKernel>({1, 15, 16, 17, 2047, 2048, 2064, 4096, 4112, 9000}, 1);
    expect_model_at_every_length<float, SumKernel>({31, 32, 33, 2049, 5000}, 2);
    expect_model_at_every_length<c64, SumKernel>({7, 8, 9, 2056, 4100}, 3);
    expect_model_at_every_length<double, ProductKernel>({16, 4096, 4112}, 4);
    // The model splits (and the fold agrees) where it matters: a split sum differs from one leaf here.
    std::vector<double> x(2064, 0.0);
    x[0] = 1e16;
    x[1] = 1.0;
    x[1024] = -1e16;
    EXPECT_EQ((one_cell_at<double, SumKernel>(SimdLevel::Baseline, x)), 0.0);
    EXPECT_EQ((model_run<double, SumKernel>(x, 16)), 0.0);
}

TEST(SumFolds, OneCellStoresOrMergesByTheOffset) {
    // Offset 0 overwrites whatever the state held; any other offset merges, also one whose low 32 bits are 0.
    EXPECT_EQ((one_cell<double, SumKernel, true>({2.0, 3.0}, 0, NAN)), 5.0);
    EXPECT_EQ((one_cell<double, SumKernel, true>({2.0, 3.0}, 1ull << 32, 1.0)), 6.0);
    EXPECT_EQ((one_cell<double, SumKernel, false>({2.0, 3.0}, 7, 1.0)), 6.0);
    EXPECT_TRUE(same_c64(one_cell<c64, SumKernel, true>({{1.5, -0.0}}, 0, c64{NAN, NAN}), {1.5, 0.0}));
    EXPECT_EQ((one_cell<std::int32_t, ProductKernel, false>({3, -4}, 2, 5)), -60);
    EXPECT_EQ(qel_test::panic_message([] { (void)one_cell<double, SumKernel, true>({}); }),
              "assertion failed: a one-cell run has at least one element");
}

TEST(SumFolds, IntegerSumsIgnoreLayoutAndLevel) {
    std::mt19937_64 rng(9);
    for (std::size_t n : {1, 15, 16, 17, 100, 2049, 5000}) {
        std::vector<std::int32_t> x(n);
        for (auto& v : x) v = static_cast<std::int32_t>(rng());
        std::int64_t want = 0;
        for (std::int32_t v : x) want += v;
        EXPECT_EQ((one_cell<std::int32_t, SumKernel, true>(x)), want);
        EXPECT_EQ((one_cell<std::int32_t, SumKernel, false>(x)), want);
        for (SimdLevel level : qel::util::simd::ALL_LEVELS) {
            if (!qel::util::simd::level_supported(level)) continue;
            EXPECT_EQ((one_cell_at<std::int32_t, SumKernel>(level, x)), want);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Multi-cell folds

template <class T, class K, bool FIRST, bool CONTIGUOUS = true>
std::vector<StateOf<T, K>> multi_cell(const std::vector<T>& x, std::vector<StateOf<T, K>> states) {
    FoldInnerLoopArgs args{
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()), x.size() * sizeof(T)),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(states.data()), states.size() * sizeof(states[0])),
        x.size(),
        sizeof(T),
        sizeof(StateOf<T, K>),
        0,
        FIRST ? 0u : 1u};
    qel::ops::reduction::fold_multi_cell<T, K, CONTIGUOUS, FIRST>(K{}, args);
    return states;
}

TEST(SumFolds, MultiCellSteps) {
    using I64 = std::int64_t;
    const I64 max = std::numeric_limits<I64>::max();
    EXPECT_EQ((multi_cell<I64, SumKernel, false>({1}, {max})), (std::vector<I64>{std::numeric_limits<I64>::min()}));
    EXPECT_EQ((multi_cell<std::uint64_t, SumKernel, false>({1}, {~0ull})), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ((multi_cell<I64, ProductKernel, false>({1ll << 32}, {1ll << 32})), (std::vector<I64>{0}));
    EXPECT_EQ((multi_cell<std::int8_t, ProductKernel, true>({-128, 5}, {77, 77})), (std::vector<I64>{-128, 5}));
    EXPECT_EQ((multi_cell<std::int8_t, ProductKernel, false>({-128}, {-128})), (std::vector<I64>{16384}));
    EXPECT_EQ((multi_cell<std::uint8_t, SumKernel, true>({255}, {99})), (std::vector<std::uint64_t>{255}));
    EXPECT_EQ((multi_cell<qel::Bool, SumKernel, true>({qel::Bool{1}, qel::Bool{0}}, {9, 9})),
              (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ((multi_cell<qel::Bool, SumKernel, false>({qel::Bool{1}, qel::Bool{0}}, {9, 9})),
              (std::vector<std::uint64_t>{10, 9}));
    const auto sums = multi_cell<c64, SumKernel, true>({{1.5, -0.0}, {-0.0, 2.0}}, {{NAN, NAN}, {NAN, NAN}});
    EXPECT_TRUE(same_c64(sums[0], {1.5, 0.0}));
    EXPECT_TRUE(same_c64(sums[1], {-0.0, 2.0}));
    const auto prods = multi_cell<c64, ProductKernel, true>({{2.0, INF}, {-0.0, -1.0}}, {{}, {}});
    EXPECT_TRUE(same_c64(prods[0], {NAN, INF}));
    EXPECT_TRUE(same_c64(prods[1], {0.0, -1.0}));
    EXPECT_TRUE(same_c64((multi_cell<c64, ProductKernel, false>({{1.0, 2.0}}, {{3.0, 4.0}})[0]), {-5.0, 10.0}));
    // Nothing to do for an empty run.
    EXPECT_EQ((multi_cell<double, SumKernel, false>({}, {})), std::vector<double>{});
}

TEST(SumFolds, StridedMultiCellTouchesOnlyItsStates) {
    const std::vector<double> src = {1, -1, -1, 2, -1, -1, 3};  // elements 0, 3 and 6 belong to the run
    std::vector<double> states = {10, 99, 20, 99, 30};          // states 0, 2 and 4 do
    FoldInnerLoopArgs args{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), 56),
                           std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(states.data()), 40),
                           3,
                           24,
                           16,
                           0,
                           5};
    qel::ops::reduction::fold_multi_cell<double, SumKernel, false, false>(SumKernel{}, args);
    EXPECT_EQ(states, (std::vector<double>{11, 99, 22, 99, 33}));
}

// ---------------------------------------------------------------------------------------------------------
// Finalisation

template <class T, class K, class S, class O>
std::vector<O> finalize(const std::vector<S>& states, std::uint64_t count, bool in_place = false) {
    std::vector<S> s = states;
    std::vector<O> out(states.size());
    std::uint8_t* sp = reinterpret_cast<std::uint8_t*>(s.data());
    std::uint8_t* op = in_place ? sp : reinterpret_cast<std::uint8_t*>(out.data());
    qel::ops::reduction::finalize_states_inner_loop<T, K>(
        K{}, Finalize1DArgs{count, sp, sizeof(S), op, sizeof(O), states.size()});
    if (in_place) std::memcpy(static_cast<void*>(out.data()), s.data(), sizeof(O) * out.size());
    return out;
}

TEST(SumFinalize, MeanConversionsAndDivisions) {
    // The state rounds to f64 (nearest, ties to even) before the division.
    EXPECT_EQ((finalize<std::uint64_t, MeanKernel, std::uint64_t, double>({~0ull}, 1)), (std::vector<double>{0x1p64}));
    EXPECT_EQ((finalize<std::int32_t, MeanKernel, std::int64_t, double>({-(1ll << 53) - 1}, 1)),
              (std::vector<double>{-0x1p53}));
    // The count rounds to f32 for an f32 mean.
    EXPECT_EQ((finalize<float, MeanKernel, float, float>({0x1p24f}, (1u << 24) + 1)), (std::vector<float>{1.0f}));
    // Complex means divide each part by the count.
    const auto c = finalize<c64, MeanKernel, c64, c64>({{INF, 1.0}, {1.0, NAN}}, 2);
    EXPECT_TRUE(same_c64(c[0], {INF, 0.5}));
    EXPECT_TRUE(same_c64(c[1], {0.5, NAN}));
    const auto c32s = finalize<c32, MeanKernel, c32, c32>({{1e30f, 0.0f}}, 1000000000);
    EXPECT_EQ(c32s[0].re, 1e30f / 1e9f);
    // In place gives what separate memory gives.
    std::vector<std::int64_t> states(37);
    std::iota(states.begin(), states.end(), -18);
    EXPECT_EQ((finalize<std::int16_t, MeanKernel, std::int64_t, double>(states, 3, true)),
              (finalize<std::int16_t, MeanKernel, std::int64_t, double>(states, 3, false)));
    // Nothing to finalise is fine even with a count of 0; a count of 0 with states is a broken invariant.
    EXPECT_TRUE((finalize<double, MeanKernel, double, double>({}, 0)).empty());
    EXPECT_EQ(qel_test::panic_message([] { (void)finalize<double, MeanKernel, double, double>({1.0}, 0); }),
              "assertion failed: a finalised state holds at least one element");
}

TEST(SumFinalize, CopiesKeepEveryBit) {
    const double payload = std::bit_cast<double>(0x7ff4000000000123ull);
    const auto copied = finalize<double, SumKernel, double, double>({payload, -0.0}, 5);
    EXPECT_EQ(bits(copied[0]), bits(payload));
    EXPECT_EQ(bits(copied[1]), bits(-0.0));
    // Strided and negative-stride runs.
    std::vector<c32> states = {{1, 2}, {3, 4}, {5, 6}};
    std::vector<c32> out(6);
    qel::ops::reduction::finalize_states_inner_loop<c32, ProductKernel>(
        ProductKernel{}, Finalize1DArgs{1, reinterpret_cast<std::uint8_t*>(states.data() + 2), -8,
                                        reinterpret_cast<std::uint8_t*>(out.data()), 16, 3});
    EXPECT_EQ(out[0].re, 5);
    EXPECT_EQ(out[2].im, 4);
    EXPECT_EQ(out[4].re, 1);
    std::vector<double> means = {4, 8};
    std::vector<double> mean_out(4, 7);
    qel::ops::reduction::finalize_states_inner_loop<double, MeanKernel>(
        MeanKernel{}, Finalize1DArgs{4, reinterpret_cast<std::uint8_t*>(means.data()), 8,
                                     reinterpret_cast<std::uint8_t*>(mean_out.data()), 16, 2});
    EXPECT_EQ(mean_out, (std::vector<double>{1, 7, 2, 7}));
}

// ---------------------------------------------------------------------------------------------------------
// f16

f16 h(float v) { return f16::from_f32(v); }
std::vector<f16> h_fill(std::size_t n, std::uint16_t bits) { return std::vector<f16>(n, f16::from_bits(bits)); }

// The f16 sum or mean over `dims` of `values` (row-major, of shape `shape`) held as `layout` says.
template <class K>
std::vector<f16> f16_reduction(const U64s& shape, const std::vector<f16>& values, const Dims& dims,
                               Layout layout = {}) {
    auto node = qel::ops::reduction::Reduction<Typed<f16>, K>::create(
        typed(Source<f16>(shape, values, std::move(layout))), dims);
    EXPECT_TRUE(node);
    return read_all<f16>(*node);
}

TEST(SumF16, StatesAreF32RoundedOnceToF16) {
    using Ops = ReductionKernel<SumKernel, f16>;
    static_assert(std::is_same_v<Ops::State, float> && std::is_same_v<Ops::Output, f16>);
    static_assert(std::is_same_v<ReductionKernel<MeanKernel, f16>::State, float>);
    static_assert(std::is_same_v<ReductionKernel<ProductKernel, f16>::State, f16>);
    EXPECT_EQ(Ops::init(h(65504)), 65504.0f);
    EXPECT_EQ(Ops::fold(Ops::init(h(65504)), h(16)), 65520.0f);  // an f16 step would give infinity
    EXPECT_EQ(Ops::merge(65520.0f, -16.0f), 65504.0f);
    EXPECT_EQ(bits(Ops::merge(Ops::init(h(-0.0f)), Ops::init(h(0.0f)))), bits(0.0f));
    // Rounded once when written: 65512 is a tie (to even), 65520 past the range.
    EXPECT_EQ((finalize<f16, SumKernel, float, f16>({65512.0f}, 1)[0].bits), h(65504).bits);
    EXPECT_EQ((finalize<f16, SumKernel, float, f16>({65520.0f}, 1)[0].bits), 0x7c00);
    EXPECT_EQ((finalize<f16, SumKernel, float, f16>({-65520.0f}, 1)[0].bits), 0xfc00);
    EXPECT_EQ((finalize<f16, SumKernel, float, f16>({2049.0f}, 1)[0].bits), h(2048).bits);
    EXPECT_EQ((finalize<f16, SumKernel, float, f16>({-0.0f}, 1)[0].bits), 0x8000);
    EXPECT_EQ(sum_of<f16>({f16::from_bits(0x8000)}).bits, 0x8000);
    // A signalling NaN comes out quiet; a NaN among finite elements gives a NaN.
    EXPECT_EQ(sum_of<f16>({f16::from_bits(0x7c01)}).bits, 0x7e01);
    EXPECT_TRUE(sum_of<f16>({h(1), f16::from_bits(0x7e00), h(2)}).is_nan());
    EXPECT_TRUE(product_of<f16>({h(1), f16::from_bits(0x7c01), h(2)}).is_nan());
    // The product keeps its f16 steps: 256 x 256 is already infinite.
    EXPECT_EQ(product_of<f16>({h(256), h(256), h(1.0f / 256)}).bits, 0x7c00);
}

// Sums in range whose partials pass 65504 (of either sign), and sums out of range, through every fold: one-cell
// runs whole, cut by tiles, strided, backwards and pooled; columns whose rows fold in order; one output per column.
TEST(SumF16, PartialsPastTheRangeDoNotOverflow) {
    struct Case {
        std::vector<float> values;
        std::uint16_t sum;
    };
    std::vector<float> hundreds(1000, 100.0f);
    const Case cases[] = {
        {{30000, 30000, 30000, 30000, -40000, -40000, -40000, -40000}, h(-40000).bits},
        {{60000, 60000, -60000, -60000}, 0x0000},
        {{65504, 16, -16}, h(65504).bits},
        {{-65504, -65504, 65504, 65504, -65504, 8}, h(-65496).bits},
        {hundreds, 0x7c00},
        {{65504, 16}, 0x7c00},
        {{-65504, -16, -1, 1}, 0xfc00},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.values.size();
        std::vector<f16> x(n), column(2 * n);
        for (std::size_t i = 0; i < n; ++i) x[i] = column[2 * i] = column[2 * i + 1] = h(c.values[i]);
        // The f32 sums of these are exact: the mean is the exact sum divided by n in f32, rounded once.
        double exact = 0;
        for (float v : c.values) exact += v;
        const std::uint16_t mean = f16::from_f32(static_cast<float>(exact) / static_cast<float>(n)).bits;
        std::vector<Layout> layouts = {{}, tiled({2}), tiled({3}), tiled({64}), {}, {}, {}};
        layouts[4].gap = 3;
        layouts[5].flip_last = true;
        layouts[6].pooled = true;
        layouts[6].tile = {3};
        for (std::size_t l = 0; l < layouts.size(); ++l) {
            const std::string where = fmt::format("{} x {}, layout {}", c.values[0], n, l);
            EXPECT_EQ(f16_reduction<SumKernel>({n}, x, Dims{0}, layouts[l]).at(0).bits, c.sum) << where;
            EXPECT_EQ(f16_reduction<MeanKernel>({n}, x, Dims{0}, layouts[l]).at(0).bits, mean) << where;
        }
        for (const U64s& tile : {U64s{}, U64s{1, 2}, U64s{3, 1}, U64s{2, 2}}) {
            const std::string where = fmt::format("{} x {}, columns in tiles of {} x {}", c.values[0], n,
                                                  tile.empty() ? n : tile[0], tile.empty() ? 2 : tile[1]);
            const auto sums = f16_reduction<SumKernel>({n, 2}, column, Dims{0}, tiled(tile));
            const auto means = f16_reduction<MeanKernel>({n, 2}, column, Dims{0}, tiled(tile));
            ASSERT_EQ(sums.size(), 2u);
            ASSERT_EQ(means.size(), 2u);
            for (std::size_t j = 0; j < 2; ++j) {
                EXPECT_EQ(sums[j].bits, c.sum) << where;
                EXPECT_EQ(means[j].bits, mean) << where;
            }
        }
    }
}

TEST(SumF16, StridedRunsAndLevelIndependentCases) {
    // Strided runs fold as contiguous ones at the process's level.
    for (const auto& x : {h_fill(3000, 0x3c00), h_fill(1000, 0x2e66)}) {
        EXPECT_EQ((one_cell<f16, SumKernel, false>(x)), (one_cell<f16, SumKernel, true>(x)));
    }
    // 2049 ones: 2049 in the f32 state at every level, rounded once to 2048 (a tie, to even).
    EXPECT_EQ((one_cell<f16, SumKernel, true>(h_fill(2049, 0x3c00))), 2049.0f);
    EXPECT_EQ(sum_of<f16>(h_fill(2049, 0x3c00)).to_f32(), 2048.0f);
    EXPECT_EQ(sum_of<f16>(h_fill(2051, 0x3c00)).to_f32(), 2052.0f);
}

TEST(SumF16, MeanDividesTheF32SumByTheCountAsF32) {
    // The mean of 1000 values of 100 (its sum, 100000, is past the f16 range) and of 2049 ones.
    EXPECT_EQ(mean_of<f16>(std::vector<f16>(1000, h(100))).bits, h(100).bits);
    EXPECT_EQ(mean_of<f16>(h_fill(2049, 0x3c00)).bits, 0x3c00);
    EXPECT_EQ(mean_of<f16>(h_fill(70000, 0x3c00)).bits, 0x3c00);
    // The count is not rounded to f16: 2049 stays 2049, and counts from 65520 up stay finite. The quotient is
    // rounded once.
    using S = float;
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({3000.0f}, 70000))[0].bits, f16::from_f32(3000.0f / 70000.0f).bits);
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({1.0f}, 65510))[0].bits, f16::from_f32(1.0f / 65510.0f).bits);
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({6.0f}, 4))[0].bits, h(1.5f).bits);
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({140000.0f}, 4))[0].bits, h(35000).bits);
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({2049.0f}, 2))[0].bits, f16::from_f32(1024.5f).bits);
    EXPECT_EQ((finalize<f16, MeanKernel, S, f16>({INFINITY}, 70000))[0].bits, 0x7c00);
}

}  // namespace
