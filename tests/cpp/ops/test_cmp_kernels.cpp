// Comparison-family kernels element by element: f16 comparisons and extrema on every pattern against the f32
// comparisons of the same values, the float, integer and bool rules as tables (NaNs of either sign and any
// payload, signed zeros, infinities, the 64-bit halves), approximate equality and clamp with their worked
// values, and bool results that are always the byte 0 or 1.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/cmp_kernels.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

namespace cmp = qel::ops::cmp;
using qel::Bool;
using qel::c32;
using qel::c64;
using qel::f16;

// Passes a value through memory so that nothing is folded at compile time.
template <class T>
T opaque(T x) {
    asm volatile("" : "+m"(x));
    return x;
}

// A kernel's bool result, which must be the byte 0 or 1.
template <class K, class T>
bool test(const K& kernel, T a, T b) {
    const Bool r = kernel(opaque(a), opaque(b));
    EXPECT_TRUE(r.value == 0 || r.value == 1) << "byte " << int(r.value);
    return r.value == 1;
}
template <class K, class T>
bool test(T a, T b) {
    return test(K{}, a, b);
}

f16 h(std::uint16_t bits) { return f16::from_bits(bits); }
float f32_of(std::uint32_t b) { return std::bit_cast<float>(b); }
double f64_of(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

constexpr float INF32 = std::numeric_limits<float>::infinity();
constexpr double INF64 = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------------
// f16 on its patterns

// Every pattern against the edges and a sample of others, both orders: the pattern rules give exactly the
// IEEE comparisons of the values widened to f32 (exact), NaNs of every payload and sign included.
std::vector<std::uint16_t> f16_partners() {
    std::vector<std::uint16_t> v;
    for (f16 e : qel::testing::level_diff::edge_values<f16>()) v.push_back(e.bits);
    for (std::uint16_t b : {0x7fff, 0xffff, 0xfc01, 0x0002, 0x8002, 0x4000, 0xc000, 0x3c01}) v.push_back(b);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) v.push_back(static_cast<std::uint16_t>(rng()));
    return v;
}

TEST(CmpKernels, F16ComparisonsAreTheIeeeComparisonsOfTheValues) {
    const std::vector<std::uint16_t> partners = f16_partners();
    std::size_t mismatches = 0;
    std::string first;
    for (std::uint32_t x = 0; x < 0x10000; ++x) {
        for (std::uint16_t y : partners) {
            for (int order = 0; order < 2; ++order) {
                const std::uint16_t a = order == 0 ? static_cast<std::uint16_t>(x) : y;
                const std::uint16_t b = order == 0 ? y : static_cast<std::uint16_t>(x);
                const float fa = h(a).to_f32(), fb = h(b).to_f32();
                const bool got[4] = {
                    cmp::EqualKernel{}(h(a), h(b)).value == 1, cmp::NotEqualKernel{}(h(a), h(b)).value == 1,
                    cmp::LessKernel{}(h(a), h(b)).value == 1, cmp::LessEqualKernel{}(h(a), h(b)).value == 1};
                const bool want[4] = {fa == fb, fa != fb, fa < fb, fa <= fb};
                for (int k = 0; k < 4; ++k) {
                    if (got[k] != want[k] && mismatches++ == 0)
                        first = fmt::format("kernel {} on {:#06x}, {:#06x}", k, a, b);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << first;
}

// Maximum and minimum choose one operand's pattern by the same order, the first on a tie, and 0x7e00 for
// any NaN; the clamp functions agree with the same order.
TEST(CmpKernels, F16ExtremaAndClampFollowTheValueOrder) {
    const std::vector<std::uint16_t> partners = f16_partners();
    std::size_t mismatches = 0;
    std::string first;
    auto check = [&](const char* what, std::uint16_t a, std::uint16_t b, std::uint16_t got, std::uint16_t want) {
        if (got != want && mismatches++ == 0)
            first = fmt::format("{} on {:#06x}, {:#06x}: {:#06x}, not {:#06x}", what, a, b, got, want);
    };
    for (std::uint32_t x = 0; x < 0x10000; ++x) {
        for (std::uint16_t y : partners) {
            const auto a = static_cast<std::uint16_t>(x);
            const float fa = h(a).to_f32(), fy = h(y).to_f32();
            const bool nan = std::isnan(fa) || std::isnan(fy);
            check("maximum", a, y, cmp::MaximumKernel{}(h(a), h(y)).bits, nan ? 0x7e00 : (fy > fa ? y : a));
            check("minimum", a, y, cmp::MinimumKernel{}(h(a), h(y)).bits, nan ? 0x7e00 : (fy < fa ? y : a));
            check("maximum", y, a, cmp::MaximumKernel{}(h(y), h(a)).bits, nan ? 0x7e00 : (fa > fy ? a : y));
            // x clamped by the limit y; a NaN limit or element leaves x as it is.
            check("lower", a, y, cmp::ClampLowerFn<f16>{h(y)}(h(a)).bits, fy > fa ? y : a);
            check("upper", a, y, cmp::ClampUpperFn<f16>{h(y)}(h(a)).bits, fy < fa ? y : a);
        }
    }
    EXPECT_EQ(mismatches, 0u) << first;
}

TEST(CmpKernels, F16WorkedValues) {
    struct Row {
        std::uint16_t a, b;
        bool eq, lt, le;
    };
    const Row rows[] = {
        {0x7e00, 0x7e00, false, false, false},                                       // a NaN is not equal to itself
        {0x7c01, 0x3c00, false, false, false},                                       // signalling NaN against 1.0
        {0xffff, 0xffff, false, false, false}, {0x8000, 0x0000, true, false, true},  // -0 and +0
        {0x0000, 0x8000, true, false, true},   {0xfc00, 0x7c00, false, true, true},  // -inf < +inf
        {0x7c00, 0x7c00, true, false, true},   {0x0000, 0x0001, false, true, true},  // +0 < smallest subnormal
        {0x8001, 0x8000, false, true, true},                                         // negative subnormal < -0
        {0x8001, 0x0000, false, true, true},   {0x8000, 0x0001, false, true, true},
        {0xc000, 0xbc00, false, true, true},                                         // -2 < -1
        {0xbc00, 0xc000, false, false, false}, {0x3c00, 0x3c01, false, true, true},  // neighbours differ
        {0x0001, 0x0002, false, true, true},
    };
    for (const Row& r : rows) {
        const std::string where = fmt::format("{:#06x}, {:#06x}", r.a, r.b);
        EXPECT_EQ(test<cmp::EqualKernel>(h(r.a), h(r.b)), r.eq) << where;
        EXPECT_EQ(test<cmp::NotEqualKernel>(h(r.a), h(r.b)), !r.eq) << where;
        EXPECT_EQ(test<cmp::LessKernel>(h(r.a), h(r.b)), r.lt) << where;
        EXPECT_EQ(test<cmp::LessEqualKernel>(h(r.a), h(r.b)), r.le) << where;
    }
    struct Extremum {
        std::uint16_t a, b, max, min;
    };
    const Extremum extrema[] = {
        {0xfe00, 0x3c00, 0x7e00, 0x7e00}, {0x3c00, 0x7c01, 0x7e00, 0x7e00}, {0xfc00, 0x7d55, 0x7e00, 0x7e00},
        {0xffff, 0xffff, 0x7e00, 0x7e00}, {0xfc00, 0x7c00, 0x7c00, 0xfc00}, {0x8000, 0x0000, 0x8000, 0x8000},
        {0x0000, 0x8000, 0x0000, 0x0000}, {0x0000, 0x0001, 0x0001, 0x0000}, {0xbc00, 0xc000, 0xbc00, 0xc000},
        {0x8001, 0x0000, 0x0000, 0x8001},
    };
    for (const Extremum& e : extrema) {
        EXPECT_EQ(cmp::MaximumKernel{}(h(e.a), h(e.b)).bits, e.max) << fmt::format("{:#06x}, {:#06x}", e.a, e.b);
        EXPECT_EQ(cmp::MinimumKernel{}(h(e.a), h(e.b)).bits, e.min) << fmt::format("{:#06x}, {:#06x}", e.a, e.b);
    }
}

// ---------------------------------------------------------------------------------------------------
// f32 and f64

template <class F>
class CmpFloatKernels : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CmpFloatKernels, FloatTypes);

template <class F>
std::vector<F> float_nans() {
    if constexpr (std::is_same_v<F, float>) {
        return {f32_of(0x7fc00000), f32_of(0xffc00000), f32_of(0x7f800001), f32_of(0xffa5a5a5), f32_of(0x7fffffff)};
    } else {
        return {f64_of(0x7ff8000000000000), f64_of(0xfff8000000000000), f64_of(0x7ff0000000000001),
                f64_of(0xfff4a5a5a5a5a5a5)};
    }
}

TYPED_TEST(CmpFloatKernels, NaNsSignedZerosAndInfinities) {
    using F = TypeParam;
    using L = std::numeric_limits<F>;
    const F inf = L::infinity();
    const F others[] = {F(0), -F(0), F(1), -inf, inf, L::max(), L::denorm_min()};
    for (F nan : float_nans<F>()) {
        for (F x : others) {
            for (auto [a, b] : {std::pair{nan, x}, std::pair{x, nan}, std::pair{nan, nan}}) {
                EXPECT_FALSE(test<cmp::EqualKernel>(a, b));
                EXPECT_TRUE(test<cmp::NotEqualKernel>(a, b));
                EXPECT_FALSE(test<cmp::LessKernel>(a, b));
                EXPECT_FALSE(test<cmp::LessEqualKernel>(a, b));
                // Greater is the less-than kernel on (b, a): false too.
                EXPECT_FALSE(test<cmp::LessKernel>(b, a));
                // The canonical quiet NaN, whatever the NaN's sign and payload and its position.
                EXPECT_EQ(bits_of(cmp::MaximumKernel{}(opaque(a), opaque(b))), bits_of(qel::canonical_nan<F>()));
                EXPECT_EQ(bits_of(cmp::MinimumKernel{}(opaque(a), opaque(b))), bits_of(qel::canonical_nan<F>()));
            }
        }
    }
    EXPECT_EQ(bits_of(qel::canonical_nan<float>()), 0x7fc00000u);
    EXPECT_EQ(bits_of(qel::canonical_nan<double>()), 0x7ff8000000000000ull);

    // -0 and +0 are equal in both orders; of two equal operands maximum and minimum give the second.
    for (auto [a, b] : {std::pair{-F(0), F(0)}, std::pair{F(0), -F(0)}}) {
        EXPECT_TRUE(test<cmp::EqualKernel>(a, b));
        EXPECT_FALSE(test<cmp::NotEqualKernel>(a, b));
        EXPECT_FALSE(test<cmp::LessKernel>(a, b));
        EXPECT_TRUE(test<cmp::LessEqualKernel>(a, b));
        EXPECT_EQ(bits_of(cmp::MaximumKernel{}(opaque(a), opaque(b))), bits_of(b));
        EXPECT_EQ(bits_of(cmp::MinimumKernel{}(opaque(a), opaque(b))), bits_of(b));
    }
    EXPECT_TRUE(test<cmp::EqualKernel>(inf, inf));
    EXPECT_TRUE(test<cmp::LessKernel>(-inf, inf));
    EXPECT_TRUE(test<cmp::LessKernel>(L::max(), inf));
    EXPECT_FALSE(test<cmp::LessKernel>(inf, inf));
    EXPECT_TRUE(test<cmp::LessEqualKernel>(inf, inf));
    EXPECT_TRUE(test<cmp::LessKernel>(F(0), L::denorm_min()));
    EXPECT_FALSE(test<cmp::EqualKernel>(L::denorm_min(), F(0)));
    EXPECT_EQ(cmp::MaximumKernel{}(inf, L::max()), inf);
    EXPECT_EQ(cmp::MinimumKernel{}(-inf, L::lowest()), -inf);
    // A subnormal is chosen bit for bit.
    EXPECT_EQ(bits_of(cmp::MaximumKernel{}(opaque(F(0)), opaque(-L::denorm_min()))), bits_of(F(0)));
    EXPECT_EQ(bits_of(cmp::MaximumKernel{}(opaque(-F(0)), opaque(L::denorm_min()))), bits_of(L::denorm_min()));
}

// ---------------------------------------------------------------------------------------------------
// Integers and bool

TEST(CmpKernels, IntegersCompareAsTheirOwnType) {
    // Unsigned against signed with the same bits.
    EXPECT_FALSE(test<cmp::LessKernel>(std::uint8_t{200}, std::uint8_t{100}));
    EXPECT_TRUE(test<cmp::LessKernel>(std::int8_t{-56}, std::int8_t{100}));
    EXPECT_TRUE(test<cmp::LessKernel>(std::int8_t{-128}, std::int8_t{127}));
    EXPECT_TRUE(test<cmp::LessKernel>(std::uint32_t{0x7fffffff}, std::uint32_t{0x80000000}));
    EXPECT_FALSE(test<cmp::LessKernel>(std::int32_t{0x7fffffff}, std::int32_t{-0x7fffffff - 1}));
    EXPECT_FALSE(test<cmp::LessEqualKernel>(std::uint16_t{0xffff}, std::uint16_t{1}));
    EXPECT_TRUE(test<cmp::LessEqualKernel>(std::int16_t{-1}, std::int16_t{1}));
    EXPECT_TRUE(test<cmp::EqualKernel>(std::uint8_t{0x80}, std::uint8_t{0x80}));
    EXPECT_TRUE(test<cmp::EqualKernel>(std::uint64_t{~0ull}, std::uint64_t{~0ull}));
    EXPECT_FALSE(test<cmp::EqualKernel>(std::uint64_t{~0ull}, std::uint64_t{0}));
    // 64-bit values compare all 64 bits: halves that differ one at a time.
    EXPECT_TRUE(test<cmp::LessKernel>(std::int64_t{-2147483649}, std::int64_t{-2147483648}));
    EXPECT_TRUE(test<cmp::LessKernel>(std::int64_t{0xffffffff}, std::int64_t{0x100000000}));
    EXPECT_TRUE(test<cmp::LessKernel>(std::uint64_t{1}, std::uint64_t{0x8000000000000000}));
    EXPECT_FALSE(test<cmp::LessKernel>(std::int64_t{1}, static_cast<std::int64_t>(0x8000000000000000)));
    EXPECT_FALSE(test<cmp::EqualKernel>(std::int64_t{0x100000000}, std::int64_t{0}));
    EXPECT_FALSE(test<cmp::EqualKernel>(std::int64_t{1}, std::int64_t{0x100000001}));
    EXPECT_TRUE(test<cmp::NotEqualKernel>(std::int64_t{1}, std::int64_t{0x100000001}));

    EXPECT_EQ(cmp::MaximumKernel{}(std::int8_t{-128}, std::int8_t{127}), 127);
    EXPECT_EQ(cmp::MaximumKernel{}(std::uint8_t{0x80}, std::uint8_t{0x7f}), 0x80);
    EXPECT_EQ(cmp::MaximumKernel{}(std::int8_t{-128}, std::int8_t{0x7f}), 0x7f);
    EXPECT_EQ(cmp::MinimumKernel{}(std::int8_t{-1}, std::int8_t{0}), -1);
    EXPECT_EQ(cmp::MaximumKernel{}(std::uint32_t{0xffffffff}, std::uint32_t{1}), 0xffffffffu);
    EXPECT_EQ(cmp::MaximumKernel{}(std::int32_t{-1}, std::int32_t{1}), 1);
    EXPECT_EQ(cmp::MinimumKernel{}(std::uint16_t{0xffff}, std::uint16_t{1}), 1);
    EXPECT_EQ(cmp::MinimumKernel{}(std::int16_t{-1}, std::int16_t{1}), -1);
    EXPECT_EQ(cmp::MaximumKernel{}(std::int64_t{-2147483648}, std::int64_t{-2147483649}), -2147483648);
    EXPECT_EQ(cmp::MaximumKernel{}(std::int64_t{0x100000000}, std::int64_t{0xffffffff}), 0x100000000);
    EXPECT_EQ(cmp::MaximumKernel{}(std::uint64_t{0x8000000000000000}, std::uint64_t{1}), 0x8000000000000000u);
    EXPECT_EQ(cmp::MaximumKernel{}(static_cast<std::int64_t>(0x8000000000000000), std::int64_t{1}), 1);
    EXPECT_EQ(cmp::MinimumKernel{}(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(cmp::MinimumKernel{}(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}), 0u);
}

// Every byte pair: any non-zero byte is true, results are 0 or 1.
TEST(CmpKernels, BoolTruthTables) {
    for (int x = 0; x < 256; ++x) {
        for (int y : {0, 1, 2, 0x80, 0xff}) {
            const Bool a{static_cast<std::uint8_t>(x)}, b{static_cast<std::uint8_t>(y)};
            const bool p = x != 0, q = y != 0;
            EXPECT_EQ(test<cmp::EqualKernel>(a, b), p == q);
            EXPECT_EQ(test<cmp::NotEqualKernel>(a, b), p != q);
            EXPECT_EQ(test<cmp::LessKernel>(a, b), !p && q);
            EXPECT_EQ(test<cmp::LessEqualKernel>(a, b), !p || q);
            EXPECT_EQ(cmp::MaximumKernel{}(a, b).value, p || q ? 1 : 0);
            EXPECT_EQ(cmp::MinimumKernel{}(a, b).value, p && q ? 1 : 0);
            EXPECT_EQ(cmp::ClampLowerFn<Bool>{b}(a).value, p || q ? 1 : 0);
            EXPECT_EQ(cmp::ClampUpperFn<Bool>{b}(a).value, p && q ? 1 : 0);
        }
    }
    // Two limits: (false, false) all false, (false, true) the element, (true, true) all true.
    for (int x : {0, 1, 2, 0xff}) {
        const Bool v{static_cast<std::uint8_t>(x)};
        EXPECT_EQ((cmp::ClampBothFn<Bool>{Bool{0}, Bool{0}}(v).value), 0);
        EXPECT_EQ((cmp::ClampBothFn<Bool>{Bool{0}, Bool{1}}(v).value), x != 0 ? 1 : 0);
        EXPECT_EQ((cmp::ClampBothFn<Bool>{Bool{1}, Bool{1}}(v).value), 1);
    }
}

// ---------------------------------------------------------------------------------------------------
// Complex equality

TEST(CmpKernels, ComplexEqualityIsPartByPart) {
    const float nan = f32_of(0x7fc00000);
    struct Row {
        c32 a, b;
        bool equal;
    };
    const Row rows[] = {
        {{1, nan}, {1, nan}, false},
        {{0.0f, -0.0f}, {-0.0f, 0.0f}, true},
        {{1, 2}, {1, 3}, false},
        {{nan, 0}, {5, 0}, false},
        {{INF32, 1}, {INF32, 1}, true},
        {{1, 2}, {1, 2}, true},
        {{f32_of(0xffc00001), 0}, {f32_of(0xffc00001), 0}, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(test<cmp::EqualKernel>(r.a, r.b), r.equal) << r.a.re << " " << r.a.im;
        EXPECT_EQ(test<cmp::NotEqualKernel>(r.a, r.b), !r.equal);
        const c64 a{r.a.re, r.a.im}, b{r.b.re, r.b.im};
        EXPECT_EQ(test<cmp::EqualKernel>(a, b), r.equal);
        EXPECT_EQ(test<cmp::NotEqualKernel>(a, b), !r.equal);
    }
}

// ---------------------------------------------------------------------------------------------------
// Approximate equality

template <class T>
bool close(T a, T b, typename cmp::ApproxEqKernel<T>::Real rtol, T atol) {
    return test(cmp::ApproxEqKernel<T>{rtol, atol}, a, b);
}

TYPED_TEST(CmpFloatKernels, ApproximateEqualityEdges) {
    using F = TypeParam;
    using L = std::numeric_limits<F>;
    const F inf = L::infinity();
    const F nan = L::quiet_NaN();
    EXPECT_TRUE(close<F>(inf, inf, 0, 0));
    EXPECT_TRUE(close<F>(-inf, -inf, 0, 0));
    EXPECT_FALSE(close<F>(inf, -inf, inf, inf));
    // An infinity against a finite value, whatever the tolerances.
    EXPECT_FALSE(close<F>(inf, L::max(), 2, 0));
    EXPECT_FALSE(close<F>(inf, F(1), inf, inf));
    EXPECT_FALSE(close<F>(F(1), inf, inf, inf));
    EXPECT_FALSE(close<F>(nan, nan, inf, inf));
    EXPECT_FALSE(close<F>(nan, F(1), inf, inf));
    EXPECT_TRUE(close<F>(-F(0), F(0), 0, 0));
    // Zero tolerances reduce the test to equality.
    EXPECT_TRUE(close<F>(F(1), F(1), 0, 0));
    EXPECT_FALSE(close<F>(F(1), F(1) + L::epsilon(), 0, 0));
    // Negative tolerances: only equal operands.
    EXPECT_TRUE(close<F>(F(3), F(3), -1, -1));
    EXPECT_FALSE(close<F>(F(3), F(3.5), -1, -1));
    EXPECT_TRUE(close<F>(F(3), F(3), -1, nan));
    // A NaN tolerance disables its own test only.
    EXPECT_TRUE(close<F>(F(1), F(1.5), F(0.5), nan));
    EXPECT_TRUE(close<F>(F(1), F(1.5), nan, F(0.5)));
    EXPECT_FALSE(close<F>(F(1), F(1.5), nan, nan));
    // A difference that overflows: false unless the product or atol is infinite.
    EXPECT_FALSE(close<F>(L::max(), -L::max(), 1, L::max()));
    EXPECT_TRUE(close<F>(L::max(), -L::max(), 0, inf));
    EXPECT_TRUE(close<F>(L::max(), -L::max(), 4, 0));
    // Symmetric, and the documented formula on ordinary values.
    EXPECT_TRUE(close<F>(F(100), F(101), F(0.01), 0));
    EXPECT_TRUE(close<F>(F(101), F(100), F(0.01), 0));
    EXPECT_FALSE(close<F>(F(100), F(102), F(0.01), F(1)));
    EXPECT_TRUE(close<F>(F(1), F(2.01), 0, F(1.02)));
}

TEST(CmpKernels, ApproximateEqualityF32WorkedRows) {
    // [1, 2, 3] against [1, 2.01, 4] with rtol 0 and atol 0.02.
    EXPECT_TRUE(close<float>(1.0f, 1.0f, 0.0f, 0.02f));
    EXPECT_TRUE(close<float>(2.0f, 2.01f, 0.0f, 0.02f));
    EXPECT_FALSE(close<float>(3.0f, 4.0f, 0.0f, 0.02f));
    // The largest f32 against its negation: the difference overflows, an infinite atol admits it.
    EXPECT_TRUE(close<float>(std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0.0f, INF32));
}

TEST(CmpKernels, ApproximateEqualityF16RoundsTheDifferenceAndTheProduct) {
    const auto f = [](float v) { return f16::from_f32(v); };
    // 4096 - 3 = 4093 rounds to 4092 in f16.
    EXPECT_TRUE(close<f16>(f(4096), f(3), f(0), f(4092)));
    EXPECT_FALSE(close<f16>(f(4096), f(3), f(0), f(4088)));
    EXPECT_TRUE(close<f16>(h(0x7c00), h(0x7c00), f(0), f(0)));
    EXPECT_FALSE(close<f16>(h(0x7c00), h(0xfc00), h(0x7c00), h(0x7c00)));
    EXPECT_FALSE(close<f16>(h(0x7c00), f(1), h(0x7c00), h(0x7c00)));
    EXPECT_FALSE(close<f16>(h(0x7e00), h(0x7e00), h(0x7c00), h(0x7c00)));
    EXPECT_TRUE(close<f16>(h(0x8000), h(0x0000), f(0), f(0)));
    // The product rounds too: 1008 × 0x1410 (0.00099182...) is 0.99975... in f32 and 1.0 in f16, which the
    // difference 1 does not exceed.
    EXPECT_TRUE(close<f16>(f(1007), f(1008), h(0x1410), f(0)));
    EXPECT_FALSE(close<f16>(f(1007), f(1008), h(0x140f), f(0)));
    // A NaN atol: only the relative test decides; a negative atol of -0 acts as 0.
    EXPECT_TRUE(close<f16>(f(1), f(1.5), f(0.5), h(0x7e00)));
    EXPECT_TRUE(close<f16>(f(2), f(2), f(0), h(0x8000)));
    EXPECT_FALSE(close<f16>(f(2), f(2.5), f(0), h(0x8000)));
    // Difference overflow: 65504 - (-65504) is +inf in f16.
    EXPECT_FALSE(close<f16>(h(0x7bff), h(0xfbff), f(1), h(0x7bff)));
    EXPECT_TRUE(close<f16>(h(0x7bff), h(0xfbff), f(0), h(0x7c00)));
}

TEST(CmpKernels, ApproximateEqualityOfComplexTestsEachPart) {
    EXPECT_TRUE(close<c32>({1, 2}, {1.01f, 2.1f}, 0, {0.02f, 0.2f}));
    EXPECT_FALSE(close<c32>({1, 2}, {1.03f, 2.1f}, 0, {0.02f, 0.2f}));
    EXPECT_FALSE(close<c32>({1, 2}, {1.01f, 2.1f}, 0, {0.02f, 0.02f}));
    EXPECT_TRUE(close<c64>({INF64, 1}, {INF64, 1}, 0, {0, 0}));
    EXPECT_FALSE(close<c64>({INF64, 0}, {1, 0}, 0, {INF64, INF64}));
    EXPECT_FALSE(close<c64>({1, f64_of(0x7ff8000000000000)}, {1, 0}, 1, {1, 1}));
    // Equal real parts (even infinite) and imaginary parts within their tolerance.
    EXPECT_TRUE(close<c64>({INF64, 1}, {INF64, 1.5}, 0, {0, 0.5}));
}

// ---------------------------------------------------------------------------------------------------
// Clamp functions

TEST(CmpKernels, ClampIntegersInTheirOwnOrder) {
    // i32 with lo -3 and hi 7.
    const cmp::ClampBothFn<std::int32_t> both{-3, 7};
    const std::int32_t in[] = {std::numeric_limits<std::int32_t>::min(), -3, 0, 7, 8,
                               std::numeric_limits<std::int32_t>::max()};
    const std::int32_t want[] = {-3, -3, 0, 7, 7, 7};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(both(in[i]), want[i]);
    EXPECT_EQ(cmp::ClampLowerFn<std::uint32_t>{2147483648u}(2147483649u), 2147483649u);
    EXPECT_EQ(cmp::ClampLowerFn<std::uint32_t>{2147483648u}(5u), 2147483648u);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint8_t>{200}(255), 200);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint8_t>{200}(128), 128);
    EXPECT_EQ(cmp::ClampLowerFn<std::uint8_t>{200}(100), 200);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint16_t>{32768}(65535), 32768);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint16_t>{32768}(32767), 32767);
    EXPECT_EQ(cmp::ClampLowerFn<std::int16_t>{-1}(-32768), -1);
    EXPECT_EQ(cmp::ClampUpperFn<std::int8_t>{-100}(5), -100);
    EXPECT_EQ(cmp::ClampLowerFn<std::int8_t>{-127}(-128), -127);
    const cmp::ClampUpperFn<std::int64_t> upper64{4294967296};
    EXPECT_EQ(upper64(4294967297), 4294967296);
    EXPECT_EQ(upper64(4294967295), 4294967295);
    EXPECT_EQ(upper64(-1), -1);
    EXPECT_EQ(upper64(std::numeric_limits<std::int64_t>::max()), 4294967296);
    EXPECT_EQ(cmp::ClampLowerFn<std::uint64_t>{1ull << 63}(~0ull), ~0ull);
    EXPECT_EQ(cmp::ClampLowerFn<std::uint64_t>{1ull << 63}((1ull << 63) - 1), 1ull << 63);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint64_t>{1}(~0ull), 1u);
    EXPECT_EQ(cmp::ClampLowerFn<std::int64_t>{-1}(std::numeric_limits<std::int64_t>::min()), -1);
    // No value passes through a float: 2^53 + 1 is kept exactly.
    const cmp::ClampBothFn<std::int64_t> exact{(1ll << 53) + 1, (1ll << 53) + 3};
    EXPECT_EQ(exact(1ll << 53), (1ll << 53) + 1);
    EXPECT_EQ(cmp::ClampUpperFn<std::uint64_t>{~0ull - 1}(~0ull), ~0ull - 1);
    EXPECT_EQ((cmp::ClampBothFn<std::int8_t>{5, 5}(-128)), 5);
    EXPECT_EQ((cmp::ClampBothFn<std::int8_t>{5, 5}(127)), 5);
}

TYPED_TEST(CmpFloatKernels, ClampKeepsNaNsAndZeroSigns) {
    using F = TypeParam;
    const F inf = std::numeric_limits<F>::infinity();
    const cmp::ClampBothFn<F> unit{F(0), F(1)};
    EXPECT_EQ(unit(F(-0.5)), F(0));
    EXPECT_EQ(unit(F(0.25)), F(0.25));
    EXPECT_EQ(unit(F(1.5)), F(1));
    for (F nan : float_nans<F>()) {
        // The element's own bits, a signalling NaN staying signalling.
        EXPECT_EQ(bits_of(unit(opaque(nan))), bits_of(nan));
        EXPECT_EQ(bits_of(cmp::ClampLowerFn<F>{F(0)}(opaque(nan))), bits_of(nan));
        EXPECT_EQ(bits_of(cmp::ClampUpperFn<F>{F(0)}(opaque(nan))), bits_of(nan));
        // A NaN limit replaces nothing.
        for (F x : {-inf, F(-1), -F(0), F(2), inf}) {
            EXPECT_EQ(bits_of(cmp::ClampLowerFn<F>{nan}(opaque(x))), bits_of(x));
            EXPECT_EQ(bits_of(cmp::ClampUpperFn<F>{nan}(opaque(x))), bits_of(x));
        }
    }
    EXPECT_EQ(bits_of(cmp::ClampLowerFn<F>{F(0)}(opaque(-F(0)))), bits_of(-F(0)));
    EXPECT_EQ(bits_of(cmp::ClampUpperFn<F>{-F(0)}(opaque(F(0)))), bits_of(F(0)));
    const cmp::ClampBothFn<F> zero{F(0), F(0)};
    EXPECT_EQ(bits_of(zero(opaque(F(5)))), bits_of(F(0)));
    EXPECT_EQ(bits_of(zero(opaque(F(-5)))), bits_of(F(0)));
    EXPECT_EQ(bits_of(zero(opaque(-F(0)))), bits_of(-F(0)));
    EXPECT_EQ(cmp::ClampLowerFn<F>{inf}(F(-3)), inf);
    EXPECT_EQ(cmp::ClampUpperFn<F>{-inf}(F(3)), -inf);
    EXPECT_EQ(cmp::ClampUpperFn<F>{inf}(F(3)), F(3));
    EXPECT_EQ(cmp::ClampLowerFn<F>{-inf}(-inf), -inf);
}

TEST(CmpKernels, ClampF16OnThePatterns) {
    const auto f = [](float v) { return f16::from_f32(v); };
    // NaN elements of either sign and any payload pass with their bits, under every function.
    for (std::uint16_t nan : {0x7c01, 0x7e00, 0xfe00, 0xffff, 0x7d55}) {
        EXPECT_EQ(cmp::ClampLowerFn<f16>{f(0)}(h(nan)).bits, nan);
        EXPECT_EQ(cmp::ClampUpperFn<f16>{f(0)}(h(nan)).bits, nan);
        EXPECT_EQ((cmp::ClampBothFn<f16>{f(-1), f(1)}(h(nan)).bits), nan);
        // A NaN limit alone changes nothing.
        EXPECT_EQ(cmp::ClampLowerFn<f16>{h(nan)}(f(-3)).bits, f(-3).bits);
        EXPECT_EQ(cmp::ClampUpperFn<f16>{h(nan)}(f(3)).bits, f(3).bits);
    }
    EXPECT_EQ(cmp::ClampLowerFn<f16>{h(0x0000)}(h(0x8000)).bits, 0x8000);
    EXPECT_EQ(cmp::ClampUpperFn<f16>{h(0x8000)}(h(0x0000)).bits, 0x0000);
    EXPECT_EQ((cmp::ClampBothFn<f16>{h(0x0000), h(0x0000)}(h(0x8000)).bits), 0x8000);
    EXPECT_EQ(cmp::ClampUpperFn<f16>{f(1)}(h(0x7c00)).bits, f(1).bits);
    EXPECT_EQ(cmp::ClampLowerFn<f16>{h(0xfc00)}(h(0xfbff)).bits, 0xfbff);
    // lo = +0 and hi = -0: positive elements to -0, negative ones to +0, the zeros kept.
    const cmp::ClampBothFn<f16> crossed{h(0x0000), h(0x8000)};
    EXPECT_EQ(crossed(f(2)).bits, 0x8000);
    EXPECT_EQ(crossed(f(-2)).bits, 0x0000);
    EXPECT_EQ(crossed(h(0x0000)).bits, 0x0000);
    EXPECT_EQ(crossed(h(0x8000)).bits, 0x8000);
}

}  // namespace
