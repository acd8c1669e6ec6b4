// The argmax and argmin kernels and their folds: the element and merge rules per element type, the one-cell
// fold (every level build and the strided form against an element-by-element fold, bit for bit, with index
// carries and the store-or-merge step), the multi-cell steps, the finalisation into indices, and the nodes
// read through the driver over tilings and layouts that split the reduced dimension into many runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_arg_folds.hpp"
#include "tests/cpp/ops/reduction_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using namespace qel_test::reduction;
using qel::Bool;
using qel::f16;
using qel::ops::reduction::ArgMaxKernel;
using qel::ops::reduction::ArgMinKernel;
using qel::ops::reduction::ArgRules;
using qel::ops::reduction::ArgState;
using qel::ops::reduction::Finalize1DArgs;
using qel::ops::reduction::FoldInnerLoopArgs;
using qel::util::simd::level_name;
using qel::util::simd::SimdLevel;
namespace diff = qel::testing::level_diff;

template <class T>
std::uint64_t raw(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}

// Compares field by field instead of with memcmp over the struct, so padding between a narrow
// value and the index cannot cause a mismatch.
template <class T>
bool same_state(const ArgState<T>& a, const ArgState<T>& b) {
    return a.index == b.index && raw(a.value) == raw(b.value);
}

template <class T>
std::string show(const ArgState<T>& s) {
    return fmt::format("({}, {:#x})", s.index, raw(s.value));
}

// The element-by-element fold from the first element: what every build must give, bit for bit.
template <class T, class K>
ArgState<T> sequential(const std::vector<T>& x, std::uint64_t offset, std::size_t step = 1) {
    using R = ArgRules<K, T>;
    // The first element seeds the state, so x must not be empty.
    ArgState<T> s{offset, x[0]};
    for (std::size_t i = 1; i < x.size(); ++i) {
        // The held key comes first and the candidate second. takes is false for equal keys, so
        // among ties the earliest index stays: for argmax over {3, 9, 9} the state ends at offset
        // + step, not offset + 2 * step.
        if (R::takes(R::key(s.value), R::key(x[i]))) s = {offset + i * step, x[i]};
    }
    return s;
}

// Values with many ties: a few distinct edge values of the type (NaNs with payloads, signed zeros,
// infinities, extremes; bool bytes other than 0 and 1), so that first occurrences and NaN rules decide.
template <class T>
std::vector<T> tied(std::size_t n, std::mt19937_64& rng, std::size_t distinct) {
    std::vector<T> pool = diff::edge_values<T>();
    std::shuffle(pool.begin(), pool.end(), rng);
    // distinct is an upper limit, since a type may have fewer edge values. The shuffle before the
    // cut makes the kept ones a random subset of the pool.
    pool.resize(std::min(distinct, pool.size()));
    std::vector<T> x(n);
    for (auto& v : x) v = pool[rng() % pool.size()];
    return x;
}

// Takes bytes instead of a T pointer so that callers can pass a source that is not aligned for T.
template <class T, class K>
ArgState<T> build_run(SimdLevel level, const std::byte* src, std::size_t n, std::uint64_t offset) {
    return qel::ops::reduction::ArgOneCellBuilds<T, K>::table[level](src, n, offset, 1);
}

// Indices never wrap past 2^64 (the positions of one array are distinct and increase).
constexpr std::uint64_t OFFSETS[] = {0, 5, 0xFFFFFFF0u, 0x7FFFFFFFFFFFFF00ull};

// Every level build of the contiguous one-cell run against the sequential fold: lengths around every leaf
// width and far beyond, misaligned sources, ties among few values, NaNs in any lane.
template <class T, class K>
void check_one_cell_levels(const std::string& name) {
    // Seeding from the name gives each type and kernel pair its own data, and repeats that data as
    // long as the library hashes the name alike.
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    std::vector<std::size_t> lengths;
    // Lengths start at 1 because a run needs a first element; EmptyRunIsFatal covers 0. Taking
    // every length up to 140 brings out many combinations of full vectors and remainder.
    for (std::size_t n = 1; n <= 140; ++n) lengths.push_back(n);
    for (std::size_t n : {255, 256, 257, 511, 512, 513, 1000, 4099, 8192, 20011}) lengths.push_back(n);
    for (SimdLevel level : diff::supported_levels()) {
        for (std::size_t n : lengths) {
            const std::size_t distinct = 2 + rng() % 5;
            const std::vector<T> x = tied<T>(n, rng, distinct);
            // Moving the run 1 to 7 bytes into the buffer takes it off the allocation's own
            // alignment. A shift of 4 still leaves a 4-byte element aligned, whereas an odd shift
            // leaves no type wider than a byte aligned.
            const std::size_t shift = 1 + rng() % 7;
            std::vector<std::byte> mem(n * sizeof(T) + shift);
            std::memcpy(mem.data() + shift, x.data(), n * sizeof(T));
            // With offset 0xFFFFFFF0 the element at position 16 has index 0x100000000, so runs
            // longer than 16 carry out of the low word. With 0x7FFFFFFFFFFFFF00, position 256
            // reaches the top bit, which a signed treatment of the index would get wrong.
            const std::uint64_t offset = OFFSETS[rng() % std::size(OFFSETS)];
            const ArgState<T> got = build_run<T, K>(level, mem.data() + shift, n, offset);
            const ArgState<T> want = sequential<T, K>(x, offset);
            ASSERT_TRUE(same_state(got, want))
                << name << ", " << level_name(level) << " build, n = " << n << ", offset " << offset << ": "
                << show(got) << " instead of " << show(want);
        }
    }
}

TEST(SimdArgOneCell, EveryBuildGivesTheSequentialState){
// The literal made from the type and kernel serves both as the seed of the helper's data and as
// the prefix of its failure messages.
#define QEL_ARG_CHECK_(T)                                 \
    check_one_cell_levels<T, ArgMaxKernel>(#T " argmax"); \
    check_one_cell_levels<T, ArgMinKernel>(#T " argmin");
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ARG_CHECK_)
#undef QEL_ARG_CHECK_
}

// The best element planted in every lane of a leaf, once or twice: the first occurrence wins wherever the
// lanes meet in the merge.
TEST(SimdArgOneCell, FirstOccurrenceInAnyLane) {
    for (SimdLevel level : diff::supported_levels()) {
        for (std::size_t n : {8, 16, 24, 64, 200, 1024}) {
            // A step of 3 shares no factor with a power-of-two lane count, so a long enough run
            // puts a in every lane. With 8 lanes, positions 0, 3, 6, 9, 12, 15, 18 and 21 fall in
            // lanes 0, 3, 6, 1, 4, 7, 2 and 5.
            for (std::size_t a = 0; a < n; a += 3) {
                // b equal to a plants a single best element. The other two wrap round the run and
                // can land before a: for n = 8 and a = 3 they are 2 and 0, which is why the
                // expected index is the smaller of the two.
                for (std::size_t b : {a, (a + 7) % n, (a + 13) % n}) {
                    std::vector<std::int64_t> x(n, 1);
                    x[a] = x[b] = 9;
                    const std::size_t first = std::min(a, b);
                    EXPECT_EQ(
                        (build_run<std::int64_t, ArgMaxKernel>(level, reinterpret_cast<std::byte*>(x.data()), n, 0)
                             .index),
                        first)
                        << level_name(level) << " n " << n;
                    std::vector<float> y(n, 1.0f);
                    y[a] = y[b] = -0.0f;
                    // The later of the two zeros becomes positive, so the pair ties in comparison
                    // but differs in bits. The raw check below then shows whether the value came
                    // from the same element as the index. When a equals b, the one planted zero
                    // simply turns positive.
                    y[std::max(a, b)] = 0.0f;
                    const auto s = build_run<float, ArgMinKernel>(level, reinterpret_cast<std::byte*>(y.data()), n, 0);
                    EXPECT_EQ(s.index, first);
                    EXPECT_EQ(raw(s.value), raw(y[first]));
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The one-cell fold: strided form, store or merge

// fold_one_cell over x laid out `stride` elements apart (negative: downwards; 0: one element read n times).
template <class T, class K, bool CONTIGUOUS>
ArgState<T> one_cell(const std::vector<T>& x, std::ptrdiff_t stride, std::uint64_t offset, ArgState<T> stored) {
    const std::size_t n = x.size();
    // The number of elements the run covers, at least 1 so that stride 0 still has its one element
    // to read.
    const std::size_t span = stride == 0 ? 1 : n * static_cast<std::size_t>(std::abs(stride));
    std::vector<T> mem(span + 1);
    // A downward run starts at its highest position so that its last element lands on 0. For n = 3
    // and stride -2, span is 6, origin is 4 and the elements sit at 4, 2 and 0.
    const std::size_t origin = stride < 0 ? span - static_cast<std::size_t>(-stride) : 0;
    // At stride 0 all positions coincide, so only x[0] is stored; going on would leave the last
    // element there instead.
    for (std::size_t i = 0; i < n && (stride != 0 || i == 0); ++i) {
        mem[origin + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) * stride)] = x[i];
    }
    ArgState<T> state = stored;
    // The input begins at element 0 of the run, which is its highest address when the stride is
    // negative. The stride is passed in bytes, and the 0 after it keeps every element folding into
    // the one state.
    FoldInnerLoopArgs args{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mem.data() + origin),
                                                         (mem.size() - origin) * sizeof(T)),
                           std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&state), sizeof state),
                           n,
                           stride * static_cast<std::ptrdiff_t>(sizeof(T)),
                           0,
                           1,
                           offset};
    qel::ops::reduction::arg_fold_one_cell<T, K, CONTIGUOUS>(K{}, args);
    return state;
}

template <class T, class K>
void check_strided(const std::string& name) {
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    for (std::size_t n : {1, 2, 15, 16, 17, 31, 32, 33, 100, 1000}) {
        // Stride 1 goes through the strided form as well, so that form is also checked on memory
        // with no gaps.
        for (std::ptrdiff_t stride : {3, -2, 1}) {
            const std::vector<T> x = tied<T>(n, rng, 3);
            // A run at offset 0 is a first visit that stores its result, so the default state
            // passed below has no influence on what is expected.
            const std::uint64_t offset = 0;
            const auto got = one_cell<T, K, false>(x, stride, offset, ArgState<T>{});
            const auto want = sequential<T, K>(x, offset);
            EXPECT_TRUE(same_state(got, want))
                << name << " n " << n << " stride " << stride << ": " << show(got) << " instead of " << show(want);
        }
        // Stride 0 reads one element n times: its index is the run's first (merged into a stored state of the
        // same value at a later index).
        const std::vector<T> one = tied<T>(1, rng, 3);
        // Offset 7 is not 0, so this run merges. Its value ties with the stored one and 7 is below
        // 100, so the run's index wins. The same holds if the drawn value is a NaN, as two NaNs
        // are also settled by the index.
        const auto got = one_cell<T, K, false>(std::vector<T>(n, one[0]), 0, 7, ArgState<T>{100, one[0]});
        EXPECT_EQ(got.index, 7u) << name;
    }
}

TEST(ArgOneCell, StridedFormGivesTheSequentialState){
#define QEL_ARG_CHECK_(T)                         \
    check_strided<T, ArgMaxKernel>(#T " argmax"); \
    check_strided<T, ArgMinKernel>(#T " argmin");
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ARG_CHECK_)
#undef QEL_ARG_CHECK_
}

TEST(ArgOneCell, FirstVisitStoresLaterRunsMerge) {
    using S = ArgState<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The value 1e300 would beat 2.0 in an argmax merge, so a fold that merged at offset 0 instead
    // of storing would be caught.
    const S garbage{0xdeadbeef, 1e300};
    // Offset 0 overwrites whatever the state held; a run of one element at offset r is the state (r, x).
    EXPECT_TRUE(same_state(one_cell<double, ArgMaxKernel, true>({2.0}, 1, 0, garbage), S{0, 2.0}));
    // At an offset other than 0 the run is merged: 2.0 beats the stored 1.0 and brings its index 9
    // along.
    EXPECT_TRUE(same_state(one_cell<double, ArgMaxKernel, true>({2.0}, 1, 9, S{0, 1.0}), S{9, 2.0}));
    // Equal values: the smaller index wins, whichever side holds it.
    EXPECT_TRUE(same_state(one_cell<double, ArgMaxKernel, true>({3.0}, 1, 2, S{5, 3.0}), S{2, 3.0}));
    // The reverse case of the line above, through the strided form: the stored index 2 is below 5,
    // so the state stays as it was.
    EXPECT_TRUE(same_state(one_cell<double, ArgMaxKernel, false>({3.0}, 1, 5, S{2, 3.0}), S{2, 3.0}));
    // The two zeros compare equal, so index 1 beats 4. The whole state is replaced, not just its
    // index, which the sign of the zero shows under the bitwise comparison.
    EXPECT_TRUE(same_state(one_cell<double, ArgMinKernel, true>({-0.0}, 1, 1, S{4, 0.0}), S{1, -0.0}));
    // A stored NaN stays against numbers; a NaN run replaces a stored number whatever the indices; of two
    // NaNs the smaller index.
    EXPECT_EQ((one_cell<double, ArgMaxKernel, true>({1e308}, 1, 1, S{40, nan}).index), 40u);
    // For argmin too a NaN outranks every number, so even a very low value does not displace it.
    EXPECT_EQ((one_cell<double, ArgMinKernel, true>({-1e308}, 1, 1, S{40, nan}).index), 40u);
    EXPECT_EQ((one_cell<double, ArgMaxKernel, true>({nan}, 1, 70, S{2, 1e308}).index), 70u);
    // The NaNs differ in sign here and on the next line, and the sign must not rank them: index 3
    // beats the stored 40, while 50 does not.
    EXPECT_EQ((one_cell<double, ArgMaxKernel, true>({nan}, 1, 3, S{40, -nan}).index), 3u);
    EXPECT_EQ((one_cell<double, ArgMaxKernel, true>({nan}, 1, 50, S{40, -nan}).index), 40u);
    // The better value wins the merge whatever its index.
    EXPECT_EQ((one_cell<std::uint8_t, ArgMaxKernel, true>({200}, 1, 80, ArgState<std::uint8_t>{3, 100}).index), 80u);
    // The byte of -56 is the same as that of 200 in the line above. Read as signed it loses to
    // 100, so the stored index 3 remains; an unsigned comparison would give 1.
    EXPECT_EQ((one_cell<std::int8_t, ArgMaxKernel, true>({-56}, 1, 1, ArgState<std::int8_t>{3, 100}).index), 3u);
}

TEST(ArgOneCell, IndicesCarryIntoTheHighWord) {
    std::vector<float> x(40, 1.0f);
    x[1] = 2.0f;
    // The best element is at position 1, and 0xFFFFFFFF + 1 must carry into the upper 32 bits
    // instead of wrapping to 0. The stored 0.0 loses to 2.0, so the merge keeps the run's index.
    EXPECT_EQ((one_cell<float, ArgMaxKernel, true>(x, 1, 0xFFFFFFFFu, ArgState<float>{0, 0.0f}).index), 0x100000000u);
    x[1] = 1.0f;
    x[20] = 2.0f;
    // Position 20 is 0x14, and 0xFFFFFFF0 + 0x14 = 0x100000004. The memory stride of 2 has no part
    // in this, since indices count elements of the run.
    EXPECT_EQ((one_cell<float, ArgMaxKernel, false>(x, 2, 0xFFFFFFF0u, ArgState<float>{0, 0.0f}).index), 0x100000004u);
}

// With no first element there is nothing to seed a state from and no index to report, so both the
// contiguous and the strided form must panic.
TEST(ArgOneCell, EmptyRunIsFatal) {
    ArgState<float> state{};
    FoldInnerLoopArgs args{
        {}, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&state), sizeof state), 0, 4, 0, 1, 0};
    EXPECT_NE(qel_test::panic_message(
                  [&] { qel::ops::reduction::arg_fold_one_cell<float, ArgMaxKernel, true>(ArgMaxKernel{}, args); }),
              "<no panic>");
    EXPECT_NE(qel_test::panic_message(
                  [&] { qel::ops::reduction::arg_fold_one_cell<float, ArgMaxKernel, false>(ArgMaxKernel{}, args); }),
              "<no panic>");
}

// ---------------------------------------------------------------------------------------------------------
// Rules per element type

TEST(ArgRules, ComparisonsPerElementType) {
    using F16Max = ArgRules<ArgMaxKernel, f16>;
    using F16Min = ArgRules<ArgMinKernel, f16>;
    // Keys are made by the rules of the kernel that will compare them. A key from F16Max is not
    // handed to F16Min, which may encode the order differently.
    auto h = [](std::uint16_t b) { return F16Max::key(f16::from_bits(b)); };
    auto hmin = [](std::uint16_t b) { return F16Min::key(f16::from_bits(b)); };
    // Every pair of non-NaN patterns orders as their f32 values; every NaN pattern ranks above all numbers
    // for both kernels; the infinities are numbers.
    for (std::uint32_t a = 0; a < 0x10000; a += 37) {
        // Steps of 37 and 41 sample about 2.8 million pairs instead of all 2^32, and still reach
        // both signs, the subnormals and the NaN patterns.
        for (std::uint32_t b = 0; b < 0x10000; b += 41) {
            // Widening from f16 to f32 is exact, so ordinary float comparison can serve as the
            // reference for the keys.
            const float fa = f16::from_bits(a).to_f32(), fb = f16::from_bits(b).to_f32();
            const bool nan_a = std::isnan(fa), nan_b = std::isnan(fb);
            // a is the value held and b the candidate. A held NaN gives way to nothing, another
            // NaN included, while a held number gives way to a NaN or to a strictly better number.
            const bool max_takes = !nan_a && (nan_b || fb > fa);
            const bool min_takes = !nan_a && (nan_b || fb < fa);
            ASSERT_EQ(F16Max::takes(h(a), h(b)), max_takes) << std::hex << a << " " << b;
            ASSERT_EQ(F16Min::takes(hmin(a), hmin(b)), min_takes) << std::hex << a << " " << b;
        }
    }
    // The two zeros tie, and so do two NaNs of different sign and payload, so neither candidate is
    // taken. The two checks after these put an infinity against a NaN, which wins under either
    // kernel.
    EXPECT_FALSE(F16Max::takes(h(0x0000), h(0x8000)));
    EXPECT_FALSE(F16Max::takes(h(0x7C01), h(0xFE00)));
    EXPECT_TRUE(F16Max::takes(h(0x7C00), h(0x7C01)));
    EXPECT_TRUE(F16Min::takes(hmin(0xFC00), hmin(0x7E00)));
    // Signedness at every width; bool bytes by != 0.
    EXPECT_TRUE((ArgRules<ArgMaxKernel, std::uint8_t>::takes(0, 255)));
    // Read as unsigned, -1 would be 255 and lose an argmin against 0.
    EXPECT_TRUE((ArgRules<ArgMinKernel, std::int8_t>::takes(0, -1)));
    // Read as signed, the largest unsigned value would be -1 and lose an argmax against 1.
    EXPECT_TRUE((ArgRules<ArgMaxKernel, std::uint64_t>::takes(1, ~0ull)));
    EXPECT_TRUE((ArgRules<ArgMaxKernel, std::int64_t>::takes(-1, 1)));
    using BoolMax = ArgRules<ArgMaxKernel, Bool>;
    EXPECT_TRUE(BoolMax::takes(BoolMax::key(Bool{0}), BoolMax::key(Bool{2})));
    // Bytes 1 and 0x80 both count as true, so they tie and the held one stays. Comparing the raw
    // bytes would take 0x80.
    EXPECT_FALSE(BoolMax::takes(BoolMax::key(Bool{1}), BoolMax::key(Bool{0x80})));
}

// ---------------------------------------------------------------------------------------------------------
// Multi-cell steps and finalisation

template <class T, class K>
void check_multi_cell(const std::string& name) {
    using S = ArgState<T>;
    using R = ArgRules<K, T>;
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    // A length of 0 is allowed here, unlike in the one-cell fold: n counts separate states, each
    // meeting one element, so an empty step just does nothing.
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 100, 1000}) {
        const std::vector<T> x = tied<T>(n, rng, 3);
        std::vector<S> stored(n);
        const std::vector<T> old = tied<T>(n, rng, 3);
        for (std::size_t i = 0; i < n; ++i) stored[i] = S{rng() % 1000, old[i]};
        // Adding 1 keeps the offset off 0, the value that marks a first visit. Stored indices lie
        // in 0 to 999 and offsets in 1 to 2000, so either may be the smaller.
        const std::uint64_t offset = 1 + rng() % 2000;
        std::vector<S> want_merge(stored), want_first(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Here a tie leaves the stored state alone whatever the indices: a state (900, v)
            // meeting v at offset 5 stays at 900. The one-cell merge differs, as it gives a tie to
            // the smaller index.
            if (R::takes(R::key(stored[i].value), R::key(x[i]))) want_merge[i] = S{offset, x[i]};
            want_first[i] = S{0, x[i]};
        }
        for (SimdLevel level : diff::supported_levels()) {
            // The odd starting index makes a state that the first-visit build fails to write stand
            // out from the expected index 0.
            std::vector<S> merged(stored), first(n, S{0xdead, T{}});
            qel::ops::reduction::ArgMergeBuilds<T, K>::table[level](
                reinterpret_cast<const std::byte*>(x.data()), reinterpret_cast<std::byte*>(merged.data()), offset, n);
            // This table is chosen by Width<T> and takes no kernel, since a first visit copies the
            // element beside its index without comparing anything.
            qel::ops::reduction::ArgFirstVisitBuilds<qel::ops::reduction::arg_detail::Width<T>>::table[level](
                reinterpret_cast<const std::byte*>(x.data()), reinterpret_cast<std::byte*>(first.data()), 0, n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_state(merged[i], want_merge[i]))
                    << name << " merge, " << level_name(level) << ", n " << n << ", state " << i;
                ASSERT_TRUE(same_state(first[i], want_first[i]))
                    << name << " first visit, " << level_name(level) << ", n " << n << ", state " << i;
            }
        }
        // The strided forms follow any strides.
        if (n == 0) continue;
        // Inputs lie three elements apart and states two apart, so the two strides differ and a
        // loop that mixed them up would read or write the wrong places.
        std::vector<T> spread(3 * n);
        for (std::size_t i = 0; i < n; ++i) spread[3 * i] = x[i];
        std::vector<S> wide(2 * n);
        for (std::size_t i = 0; i < n; ++i) wide[2 * i] = stored[i];
        FoldInnerLoopArgs args{
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(spread.data()),
                                          spread.size() * sizeof(T)),
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(wide.data()), wide.size() * sizeof(S)),
            n,
            3 * static_cast<std::ptrdiff_t>(sizeof(T)),
            2 * static_cast<std::ptrdiff_t>(sizeof(S)),
            0,
            offset};
        qel::ops::reduction::arg_fold_multi_cell<T, K, false, false>(K{}, args);
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_state(wide[2 * i], want_merge[i])) << name << " strided";
        // The states still hold the merged results from above. With offset 0 and the first-visit
        // form selected, both fields of each must be overwritten, better value or not.
        args.offset = 0;
        qel::ops::reduction::arg_fold_multi_cell<T, K, false, true>(K{}, args);
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_state(wide[2 * i], want_first[i])) << name << " strided";
    }
}

TEST(SimdArgMultiCell, EveryBuildAppliesTheElementRule) {
#define QEL_ARG_CHECK_(T)                            \
    check_multi_cell<T, ArgMaxKernel>(#T " argmax"); \
    check_multi_cell<T, ArgMinKernel>(#T " argmin");
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ARG_CHECK_)
#undef QEL_ARG_CHECK_
}

// Rows merged into a run of states at every level, a pass over several rows at a time, against the rows merged one by
// one (the baseline's merge of each row, in order): counts past and between the passes' groups, rows up and down, ties
// among few values so that the first row to hold a state's best keeps it.
template <class T, class K>
void check_rows(const std::string& name) {
    using S = ArgState<T>;
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    for (std::size_t n : {1u, 9u, 64u, 133u}) {
        // Three extra elements separate the rows, so a build that took n for the distance between
        // rows would read shifted data. The 23 rows allocated below match the largest count.
        const std::size_t row_len = n + 3;
        const std::vector<T> x = tied<T>(23 * row_len, rng, 2 + rng() % 4);
        std::vector<S> states(n);
        for (std::size_t i = 0; i < n; ++i) states[i] = S{rng() % 1000, tied<T>(1, rng, 8)[0]};
        for (std::size_t count : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 23u}) {
            for (bool upwards : {false, true}) {
                // When rows run upwards, first is the last row in memory and the stride is
                // negative: for count 3, row 0 of the pass is memory row 2 and row 2 is memory row
                // 0. The indices still increase in pass order.
                const auto* first =
                    reinterpret_cast<const std::byte*>(x.data() + (upwards ? (count - 1) * row_len : 0));
                const auto stride = static_cast<std::ptrdiff_t>(row_len * sizeof(T)) * (upwards ? -1 : 1);
                // Offsets start at 1000, above every stored index, and rows then rise by step. On
                // a tie the stored state is therefore also the one with the smaller index, and
                // after it the earlier row.
                const std::uint64_t offset = 1000 + rng() % 1000, step = 1 + rng() % 5;
                std::vector<S> want = states;
                for (std::size_t r = 0; r < count; ++r) {
                    // The reference is the single-row merge at baseline, which check_multi_cell
                    // holds to the element rule. Row r carries the index offset + r * step.
                    qel::ops::reduction::ArgMergeBuilds<T, K>::table[SimdLevel::Baseline](
                        qel::ops::reduction::strided_at(first, r, stride), reinterpret_cast<std::byte*>(want.data()),
                        offset + r * step, n);
                }
                for (SimdLevel level : diff::supported_levels()) {
                    // A fresh copy for each level, because the merge updates the states in place.
                    std::vector<S> got = states;
                    qel::ops::reduction::ArgRowsBuilds<T, K>::table[level](
                        first, stride, count, reinterpret_cast<std::byte*>(got.data()), n, offset, step);
                    for (std::size_t i = 0; i < n; ++i) {
                        ASSERT_TRUE(same_state(got[i], want[i]))
                            << name << ", " << level_name(level) << ": " << count << " rows of " << n << ", state " << i
                            << (upwards ? ", rows upwards" : "") << ": " << show(got[i]) << " instead of "
                            << show(want[i]);
                    }
                }
            }
        }
    }
}

TEST(SimdArgRows, EachStateTakesItsRowsInOrderAtEveryLevel){
#define QEL_ARG_CHECK_(T)                      \
    check_rows<T, ArgMaxKernel>(#T " argmax"); \
    check_rows<T, ArgMinKernel>(#T " argmin");
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ARG_CHECK_)
#undef QEL_ARG_CHECK_
}

TEST(SimdArgFinalize, IndicesOfEveryState) {
    for (std::size_t n : {0, 1, 7, 8, 9, 16, 17, 33, 1000}) {
        std::vector<ArgState<double>> states(n);
        // The product wraps for larger i, but the multiplier is odd, so the indices remain
        // distinct modulo 2^64 and a swapped or repeated state shows.
        for (std::size_t i = 0; i < n; ++i) states[i] = {0x0123456789abcdefull * (i + 1), double(i)};
        for (SimdLevel level : diff::supported_levels()) {
            // One extra slot past the end holds 7, and the check after the loop confirms that no
            // build's last vector spills into it.
            std::vector<std::uint64_t> out(n + 1, 7);
            qel::ops::reduction::ArgFinalizeBuilds::table[level](reinterpret_cast<const std::byte*>(states.data()),
                                                                 reinterpret_cast<std::byte*>(out.data()), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], states[i].index) << level_name(level);
            EXPECT_EQ(out[n], 7u);
        }
        // Other strides, and outputs written over the states themselves (in increasing order).
        std::vector<std::uint64_t> spaced(3 * n + 1, 0);
        // States are read 16 bytes apart, and indices are written 24 bytes apart, into every third
        // slot.
        qel::ops::reduction::arg_finalize_states_inner_loop(
            Finalize1DArgs{1, reinterpret_cast<std::uint8_t*>(states.data()), 16,
                           reinterpret_cast<std::uint8_t*>(spaced.data()), 24, n});
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(spaced[3 * i], states[i].index);
        std::vector<ArgState<double>> copy(states);
        // Output i fills bytes 8i to 8i + 7 and state i starts at 16i, so in increasing order a
        // write touches only states already read. In decreasing order, output 2 at bytes 16 to 23
        // would destroy the index of state 1 before it was read.
        qel::ops::reduction::arg_finalize_states_inner_loop(Finalize1DArgs{
            1, reinterpret_cast<std::uint8_t*>(copy.data()), 16, reinterpret_cast<std::uint8_t*>(copy.data()), 8, n});
        const auto* in_place = reinterpret_cast<const std::uint64_t*>(copy.data());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(in_place[i], states[i].index);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Nodes

// argmax or argmin along `dim` of a row-major array, by brute force with the sequential rule.
template <class T, class K>
std::vector<std::uint64_t> brute(const std::vector<T>& x, const U64s& shape, std::size_t dim) {
    // outer counts the positions before dim and inner those after it, and an empty product is 1,
    // so the first and last dimensions need no special case.
    std::size_t outer = 1, inner = 1;
    for (std::size_t d = 0; d < dim; ++d) outer *= shape[d];
    for (std::size_t d = dim + 1; d < shape.size(); ++d) inner *= shape[d];
    const std::size_t len = shape[dim];
    std::vector<std::uint64_t> out;
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inner; ++i) {
            std::vector<T> line(len);
            // Element k of a line lies at (o * len + k) * inner + i. For shape {6, 37, 29} and dim
            // 1, the position (1, 2, 3) is (37 + 2) * 29 + 3 = 1134. Lines are visited in
            // row-major order of the result.
            for (std::size_t k = 0; k < len; ++k) line[k] = x[(o * len + k) * inner + i];
            out.push_back(sequential<T, K>(line, 0).index);
        }
    }
    return out;
}

template <class T, class K>
void check_node(const std::string& name) {
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    const U64s shape = {6, 37, 29};
    const std::vector<T> x = tied<T>(6 * 37 * 29, rng, 4);
    std::vector<Layout> layouts = {Layout{}, tiled({2, 5, 7}), tiled({1, 1, 3}), tiled({6, 37, 1})};
    layouts.push_back(tiled({3, 4, 29}));
    // Options are set through back(), so they apply to the layout pushed just before and must stay
    // ahead of the next push_back.
    layouts.back().memory_order = {2, 0, 1};
    layouts.push_back(tiled({2, 9, 4}));
    layouts.back().flip_last = true;
    layouts.back().pooled = true;
    layouts.push_back(tiled({6, 6, 6}));
    layouts.back().gap = 3;
    for (std::size_t li = 0; li < layouts.size(); ++li) {
        for (std::size_t dim = 0; dim < 3; ++dim) {
            auto node =
                qel::ops::reduction::Reduction<Typed<T>, K>::create(typed(Source<T>(shape, x, layouts[li])), dim);
            ASSERT_TRUE(node) << node.error().message();
            // brute numbers positions along the whole dimension. A node that restarted its indices
            // with each run, or broke ties by the order of its runs, would differ here.
            EXPECT_EQ(read_all<std::uint64_t>(*node), (brute<T, K>(x, shape, dim)))
                << name << ", layout " << li << ", dim " << dim;
        }
    }
}

TEST(ArgNode, ReadsAgainstTheSequentialRuleOverTilingsAndLayouts){
#define QEL_ARG_CHECK_(T)                      \
    check_node<T, ArgMaxKernel>(#T " argmax"); \
    check_node<T, ArgMinKernel>(#T " argmin");
    QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QEL_ARG_CHECK_)
#undef QEL_ARG_CHECK_
}

TEST(ArgNode, ChecksTypesAndNames) {
    auto make = [](U64s shape) {
        std::uint64_t n = 1;
        for (auto e : shape) n *= e;
        return typed(Source<float>(shape, std::vector<float>(n, 1.0f)));
    };
    // Dimensions count from 0, so 2 is the first invalid one for an array of ndim 2.
    auto out_of_range = ArgMax<Typed<float>>::create(make({2, 3}), 2);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().message(), "dim 2 out of bounds for array of ndim 2");
    // Each of the two result cells would have no element to point at, so creation must fail.
    auto empty = ArgMin<Typed<float>>::create(make({2, 0}), 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "reduction on empty dimension not supported");
    EXPECT_EQ(empty.error().kind(), qel::ErrorKind::InvalidArgument);
    // The reduced dimension has length 3 and it is the kept one that is empty. There are no cells
    // to fill, so creation succeeds and reading gives nothing.
    auto kept_empty = ArgMax<Typed<float>>::create(make({0, 3}), 1);
    ASSERT_TRUE(kept_empty);
    EXPECT_EQ(read_all<std::uint64_t>(*kept_empty).size(), 0u);
    auto node = ArgMax<Typed<float>>::create(make({2, 3, 4}), 1);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->info().name, "ArgMax");
    // The result holds positions, so its type is U64 although the input is float. Reducing dim 1
    // of {2, 3, 4} drops that extent from the shape.
    EXPECT_EQ(node->dtype().scalar_kind(), std::optional(qel::ScalarKind::U64));
    EXPECT_EQ(std::vector<std::uint64_t>(node->shape().begin(), node->shape().end()), (U64s{2, 4}));
    EXPECT_EQ(ArgMin<Typed<float>>::create(make({3}), 0)->info().name, "ArgMin");
}

}  // namespace
