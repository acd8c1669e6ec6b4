// Cast kernels: the admitted-pair list, the worked conversions as data, exhaustive sweeps of the 8- and 16-bit
// sources and random samples of the wider ones against an independent reference model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/cast_kernels.hpp"

namespace {

using qel::Bool;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::element_type::kind_of;
using qel::ops::cast::ADMITTED_CAST_COUNT;
using qel::ops::cast::ADMITTED_CASTS;
using qel::ops::cast::AdmittedCast;
using qel::ops::cast::CastKernel;
using qel::ops::cast::is_admitted_cast;
using K = qel::ScalarKind;

// Passes a value through memory so that no conversion in these tests is folded at compile time: they must
// see what the processor does, NaN quieting included.
template <class T>
T opaque(T x) {
    // The empty asm statement takes x as a memory operand it may both read and change. The
    // compiler therefore has to store x, reload it and forget any constant it knew for it. Without
    // it, a conversion of a literal could be worked out during the build.
    asm volatile("" : "+m"(x));
    return x;
}

// One element of any type as its little-endian bytes.
struct Elem {
    // Holds the whole value of a scalar. For a 32-bit complex it holds both parts, with the real
    // one in the low 32 bits; for a 64-bit complex it holds the real part alone.
    std::uint64_t lo = 0;
    // Used only by the 64-bit complex kind, for the imaginary part; otherwise it stays 0.
    std::uint64_t hi = 0;
    // Equality is on bits, not on numbers: -0.0 differs from 0.0, and a NaN equals a NaN with the
    // same sign and payload. Bytes above the element's size take part too, so both sides must go
    // through truncated first.
    friend bool operator==(const Elem&, const Elem&) = default;
};

std::size_t size_of(K k) { return qel::dtype::scalar_kind_itemsize(k); }
std::string name_of(K k) { return std::string(qel::dtype::scalar_kind_name(k)); }

// Keeps the first n bytes of an element and clears the rest.
Elem truncated(Elem e, std::size_t n) {
    // The buffer starts zeroed, so whatever memcpy does not reach reads as 0. n may be at most 16,
    // the size of Elem. For example i(-1) has 64 bits set, and cut to one byte it becomes 0xff.
    unsigned char b[16] = {};
    std::memcpy(b, &e, n);
    return std::bit_cast<Elem>(b);
}

// Used for failure messages only. The element should already be truncated, since lo is printed
// whole and stray high bits would show.
std::string hex(Elem e, K k) {
    if (size_of(k) == 16) return fmt::format("({:#018x}, {:#018x})", e.lo, e.hi);
    // The width counts the 0x prefix plus two digits per byte, so an F16 one prints as 0x3c00. A
    // 32-bit complex prints as one 16-digit number with the imaginary part in the upper half.
    return fmt::format("{:#0{}x}", e.lo, 2 + 2 * size_of(k));
}

using ApplyFn = Elem (*)(Elem);

// Wraps the kernel of one typed pair in a signature that names no element type, so that pairs can
// sit in one table and be picked by kind at run time.
template <class From, class To>
Elem apply(Elem in) {
    From x;
    // Copies only the first bytes of the element, as many as From has. Bytes are copied rather
    // than a value converted, so signalling NaNs and bool bytes other than 0 and 1 reach the
    // kernel unchanged.
    std::memcpy(static_cast<void*>(&x), &in, sizeof x);
    // The input goes through opaque right before the call, so the kernel works on a value the
    // compiler cannot know.
    To y = CastKernel<To>{}(opaque(x));
    // Starts as all zero, so a result narrower than 16 bytes leaves the remaining bytes clear.
    Elem out;
    std::memcpy(static_cast<void*>(&out), &y, sizeof y);
    return out;
}

// One row of the run-time table: the two kinds serve as the key and the function does the
// conversion on untyped elements.
struct Pair {
    K from;
    K to;
    ApplyFn apply;
};

// Expands the cast-pair macro into a table of kinds and function pointers. The table is built on
// the first call and the same object is returned afterwards, so references into it stay valid.
const std::vector<Pair>& all_pairs() {
    static const std::vector<Pair> pairs = {
#define QEL_TEST_PAIR_(From, To) Pair{kind_of<From>, kind_of<To>, &apply<From, To>},
        QEL_FOR_EACH_CAST_PAIR(QEL_TEST_PAIR_)
#undef QEL_TEST_PAIR_
    };
    return pairs;
}

// Linear search by both kinds. A null result means the pair has no kernel, and the caller must
// test for it before calling.
ApplyFn find_apply(K from, K to) {
    for (const Pair& p : all_pairs()) {
        if (p.from == from && p.to == to) return p.apply;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The admitted pairs.

constexpr K ALL_KINDS[] = {K::I8,  K::I16, K::I32, K::I64, K::U8,         K::U16,        K::U32,
                           K::U64, K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64, K::Bool};
// The integer kinds, used where a rule holds for all of them, such as zero giving false or a bool
// giving 0 or 1.
constexpr K INT_KINDS[] = {K::I8, K::I16, K::I32, K::I64, K::U8, K::U16, K::U32, K::U64};

bool is_complex(K k) { return k == K::ComplexF32 || k == K::ComplexF64; }

// Checks three descriptions of the same set against each other: the macro list behind all_pairs,
// the ADMITTED_CASTS table and the is_admitted_cast predicate. A pair added to one of them but not
// the others fails here.
TEST(CastKernels, AdmittedPairsAreTheListedOnes) {
    EXPECT_EQ(all_pairs().size(), ADMITTED_CAST_COUNT);
    std::set<std::pair<K, K>> listed;
    for (const auto& p : ADMITTED_CASTS) {
        // insert reports false in second when the pair is already there, so a duplicate entry
        // fails with its name.
        EXPECT_TRUE(listed.insert({p.from, p.to}).second) << name_of(p.from) << " -> " << name_of(p.to);
    }
    std::size_t admitted = 0;
    for (K from : ALL_KINDS) {
        for (K to : ALL_KINDS) {
            // The rule written out on its own: a real source reaches every kind, a complex one
            // only the complex kinds and bool. Of the 14 * 14 = 196 combinations this leaves out 2
            // * 11 = 22, so 174 remain.
            bool expected = !is_complex(from) || is_complex(to) || to == K::Bool;
            // Adds the bool as 0 or 1, counting the pairs that the rule admits.
            admitted += expected;
            EXPECT_EQ(is_admitted_cast(from, to), expected) << name_of(from) << " -> " << name_of(to);
            // count is 0 or 1 for a set, so this compares membership in the table with the rule,
            // in both directions.
            EXPECT_EQ(listed.count({from, to}) == 1, expected) << name_of(from) << " -> " << name_of(to);
        }
    }
    // Ties the constant to the rule itself; the check at the top of the test only ties it to the
    // macro list.
    EXPECT_EQ(admitted, ADMITTED_CAST_COUNT);
}

// The kernel is an empty value that exists exactly for the admitted pairs and yields the target type.
static_assert(std::is_empty_v<CastKernel<float>> && std::is_empty_v<CastKernel<c64>>);
// The result type is checked exactly, because a kernel returning a float here would still convert
// silently in many uses.
static_assert(std::is_same_v<std::invoke_result_t<const CastKernel<f16>&, std::uint64_t>, f16>);
static_assert(std::is_same_v<std::invoke_result_t<const CastKernel<Bool>&, c64>, Bool>);
static_assert(std::is_invocable_v<const CastKernel<c32>&, c64>);
// The refusals are tested through is_invocable, so a kernel must drop out of overload resolution
// for such a source. An error raised inside its body would break the build here instead of giving
// false.
static_assert(!std::is_invocable_v<const CastKernel<float>&, c32>);
static_assert(!std::is_invocable_v<const CastKernel<std::int8_t>&, c64>);
static_assert(!std::is_invocable_v<const CastKernel<f16>&, c32>);
// A cast to the same type counts as admitted, for bool and complex as well.
static_assert(AdmittedCast<Bool, Bool> && AdmittedCast<c64, c64> && !AdmittedCast<c64, double>);

// ---------------------------------------------------------------------------------------------------------
// Worked conversions as data.

struct Row {
    // One worked conversion. Both elements may carry bits above the width of their kind, since
    // check_rows cuts them to size; this is why i(-1) can stand for -1 at any integer width.
    K from;
    K to;
    Elem in;
    Elem out;
};

// Stores the sign-extended 64-bit pattern and leaves hi at 0. Cutting it to the kind's width later
// gives the right two's complement bytes: i(-128) ends in 0x80.
Elem i(std::int64_t v) { return {static_cast<std::uint64_t>(v)}; }
Elem u(std::uint64_t v) { return {v}; }
// Same content as u, but used in the tables for raw bit patterns of floats, where NaN payloads and
// subnormals must be spelled exactly.
Elem bits(std::uint64_t b) { return {b}; }
// The value sits in the low 32 bits. Float NaNs with a chosen payload are written with bits
// instead, so that no floating-point operation can alter them.
Elem f32(float v) { return {std::bit_cast<std::uint32_t>(v)}; }
Elem f64(double v) { return {std::bit_cast<std::uint64_t>(v)}; }
// Puts the real part in the low half, which in little-endian memory is the order of two
// consecutive floats. Widening im before the shift is needed, since shifting a 32-bit value by 32
// is undefined.
Elem cf32b(std::uint32_t re, std::uint32_t im) { return {re | (std::uint64_t{im} << 32)}; }
Elem cf32(float re, float im) { return cf32b(std::bit_cast<std::uint32_t>(re), std::bit_cast<std::uint32_t>(im)); }
Elem cf64b(std::uint64_t re, std::uint64_t im) { return {re, im}; }
Elem cf64(double re, double im) { return cf64b(std::bit_cast<std::uint64_t>(re), std::bit_cast<std::uint64_t>(im)); }
// An exact power of two, subnormals included: p2(-1074) is the smallest positive double.
double p2(int e) { return std::ldexp(1.0, e); }
// The float counterpart, exact from 2^-149 up to 2^127. Exponents beyond that range have to be
// written with p2 or as bits.
float p2f(int e) { return std::ldexp(1.0f, e); }

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// Runs each row through the table entry of its pair and compares bit for bit. Since the kernel is
// looked up at run time, a row for a pair that is not admitted shows up as a test failure and not
// as a compile error.
void check_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        ApplyFn fn = find_apply(r.from, r.to);
        // A fatal assertion leaves only this function: the remaining rows are skipped, while the
        // calling test goes on after the call.
        ASSERT_NE(fn, nullptr) << name_of(r.from) << " -> " << name_of(r.to) << " is not admitted";
        // The input is cut as well as the output, so that the message shows just the bytes the
        // kernel was given.
        Elem in = truncated(r.in, size_of(r.from));
        Elem got = truncated(fn(in), size_of(r.to));
        Elem want = truncated(r.out, size_of(r.to));
        EXPECT_EQ(got, want) << name_of(r.from) << " " << hex(in, r.from) << " -> " << name_of(r.to) << ": got "
                             << hex(got, r.to) << ", expected " << hex(want, r.to);
    }
}

// A real source lands in the real part and the imaginary part must be +0, checked by its bits.
// Near 2^53 doubles are 2 apart, so 2^53 + 1 is a tie that goes to 2^53 and 2^53 + 3 a tie that
// goes to 2^53 + 4. A signalling NaN is quieted when the format changes, but is copied unchanged
// from F64 and from the same complex type.
TEST(CastKernels, ToComplexF64) {
    const K C = K::ComplexF64;
    check_rows({
        {K::I64, C, i((1ll << 53) + 1), cf64(p2(53), 0)},
        {K::I64, C, i((1ll << 53) + 3), cf64(p2(53) + 4, 0)},
        {K::I64, C, i(INT64_MAX), cf64(p2(63), 0)},
        {K::I64, C, i(INT64_MIN), cf64(-p2(63), 0)},
        {K::U64, C, u(UINT64_MAX), cf64(p2(64), 0)},
        {K::U64, C, u(1ull << 63), cf64(p2(63), 0)},
        {K::U64, C, u((1ull << 63) + 1024), cf64(p2(63), 0)},
        {K::U64, C, u((1ull << 63) + 1025), cf64(p2(63) + 2048, 0)},
        {K::U32, C, u(UINT32_MAX), cf64(4294967295.0, 0)},
        {K::I32, C, i(INT32_MIN), cf64(-2147483648.0, 0)},
        {K::I8, C, i(-128), cf64(-128.0, 0)},
        {K::U8, C, u(255), cf64(255.0, 0)},
        {K::F16, C, bits(0x0001), cf64b(0x3E70000000000000, 0)},
        {K::F16, C, bits(0x03FF), cf64b(0x3F0FF80000000000, 0)},
        {K::F16, C, bits(0x7BFF), cf64(65504.0, 0)},
        {K::F16, C, bits(0x7C00), cf64(INF, 0)},
        {K::F16, C, bits(0xFC00), cf64(-INF, 0)},
        {K::F16, C, bits(0x8000), cf64(-0.0, 0)},
        {K::F16, C, bits(0x7D00), cf64b(0x7FFC000000000000, 0)},
        {K::F16, C, bits(0x7C01), cf64b(0x7FF8040000000000, 0)},
        {K::F16, C, bits(0xFE00), cf64b(0xFFF8000000000000, 0)},
        {K::F32, C, bits(0x7F800001), cf64b(0x7FF8000020000000, 0)},
        {K::F32, C, bits(0x00000001), cf64b(0x36A0000000000000, 0)},
        {K::F32, C, f32(-0.0f), cf64(-0.0, 0)},
        {K::F64, C, bits(0x7FF0000000000001), cf64b(0x7FF0000000000001, 0)},
        {K::F64, C, f64(-0.0), cf64(-0.0, 0)},
        {K::F64, C, f64(-INF), cf64(-INF, 0)},
        {K::F64, C, f64(std::nan("")), cf64(std::nan(""), 0)},
        {C, C, cf64b(0x7FF0000000000001, 0xFFF4000000000123), cf64b(0x7FF0000000000001, 0xFFF4000000000123)},
        {C, C, cf64(-0.0, -INF), cf64(-0.0, -INF)},
        {K::ComplexF32, C, cf32b(0x80000000, 0x7F800001), cf64b(0x8000000000000000, 0x7FF8000020000000)},
        {K::ComplexF32, C, cf32(1.5f, -p2f(-149)), cf64(1.5, -p2(-149))},
        {K::Bool, C, u(1), cf64(1.0, 0)},
        {K::Bool, C, u(0), cf64(0.0, 0)},
        {K::Bool, C, u(0x80), cf64(1.0, 0)},
    });
}

TEST(CastKernels, ToComplexF32) {
    const K C = K::ComplexF32;
    // 2^128 - 2^103 lies halfway between the largest finite float, 2^128 - 2^104, and 2^128, and
    // the tie goes to infinity. The next double below it must still give the largest finite float,
    // 0x7F7FFFFF.
    const double f64_below_overflow = std::nextafter(p2(128) - p2(103), 0.0);
    // Rows such as 2^63 + 2^39 + 1 catch a conversion that goes through double. Floats are 2^40
    // apart there, so the value is just above a midpoint and rounds up to 0x5F000001. A double
    // would first drop the final 1 and leave an exact tie, which goes down to 0x5F000000.
    check_rows({
        {K::I32, C, i((1 << 24) + 1), cf32(p2f(24), 0)},
        {K::I32, C, i((1 << 24) + 3), cf32(p2f(24) + 4, 0)},
        {K::I32, C, i(INT32_MAX), cf32(p2f(31), 0)},
        {K::I32, C, i(INT32_MIN), cf32(-p2f(31), 0)},
        {K::U32, C, u(UINT32_MAX), cf32(p2f(32), 0)},
        {K::U64, C, u(UINT64_MAX), cf32b(0x5F800000, 0)},
        {K::I64, C, i(INT64_MIN), cf32b(0xDF000000, 0)},
        {K::U64, C, u((1ull << 63) + (1ull << 39) + 1), cf32b(0x5F000001, 0)},
        {K::I64, C, i((1ll << 62) + (1ll << 38) + 1), cf32b(0x5E800001, 0)},
        {K::F64, C, f64(p2(128) - p2(103)), cf32(INF_F, 0)},
        {K::F64, C, f64(f64_below_overflow), cf32b(0x7F7FFFFF, 0)},
        {K::F64, C, f64(p2(-150)), cf32(0.0f, 0)},
        {K::F64, C, f64(std::nextafter(p2(-150), 1.0)), cf32b(0x00000001, 0)},
        {K::F64, C, f64(-1e-300), cf32(-0.0f, 0)},
        {K::F64, C, bits(0x7FF0000000000001), cf32b(0x7FC00000, 0)},
        {K::F64, C, bits(0x7FF4000000000000), cf32b(0x7FE00000, 0)},
        {K::F64, C, bits(0xFFF8000000000000), cf32b(0xFFC00000, 0)},
        {K::F16, C, bits(0x0001), cf32b(0x33800000, 0)},
        {K::F16, C, bits(0x03FF), cf32b(0x387FC000, 0)},
        {K::F16, C, bits(0x7BFF), cf32(65504.0f, 0)},
        {K::F16, C, bits(0x7C00), cf32(INF_F, 0)},
        {K::F16, C, bits(0x7D00), cf32b(0x7FE00000, 0)},
        {K::F16, C, bits(0xFC01), cf32b(0xFFC02000, 0)},
        {K::F16, C, bits(0x8000), cf32(-0.0f, 0)},
        {K::F32, C, f32(-0.0f), cf32(-0.0f, 0)},
        {K::F32, C, bits(0x7F800001), cf32b(0x7F800001, 0)},
        {K::ComplexF64, C, cf64(1e300, -1e-300), cf32(INF_F, -0.0f)},
        {K::ComplexF64, C, cf64b(0x7FF0000000000001, 0xFFF8000000000000), cf32b(0x7FC00000, 0xFFC00000)},
        {C, C, cf32b(0x7F800001, 0xFFBFFFFF), cf32b(0x7F800001, 0xFFBFFFFF)},
        {K::Bool, C, u(1), cf32(1.0f, 0)},
        {K::Bool, C, u(0), cf32(0.0f, 0)},
        {K::I16, C, i(-32768), cf32(-32768.0f, 0)},
    });
}

// Collects rows for every kind of source before one call to check_rows. Binary16 has 10 fraction
// bits, its largest finite value is 65504, and 65520 is the first value that becomes infinity.
TEST(CastKernels, ToF16) {
    std::vector<Row> rows;
    // f32 values; an f64 holding the same value gives the same result.
    const std::pair<float, std::uint16_t> values[] = {
        {65504.0f, 0x7BFF},
        {65519.99609375f, 0x7BFF},
        {65520.0f, 0x7C00},
        {65536.0f, 0x7C00},
        {INF_F, 0x7C00},
        {-65520.0f, 0xFC00},
        {-INF_F, 0xFC00},
        {p2f(-14), 0x0400},
        {p2f(-14) - p2f(-25), 0x0400},
        {p2f(-24), 0x0001},
        {p2f(-25), 0x0000},
        {std::bit_cast<float>(0x33000001u), 0x0001},
        {3 * p2f(-25), 0x0002},
        {p2f(-26), 0x0000},
        {std::bit_cast<float>(0x00000001u), 0x0000},
        {-0.0f, 0x8000},
        {-p2f(-25), 0x8000},
        {1 + p2f(-11), 0x3C00},
        {1 + 3 * p2f(-11), 0x3C02},
        {1 + p2f(-11) + p2f(-23), 0x3C01},
        {std::bit_cast<float>(0x3DCCCCCDu), 0x2E66},
        {-1.5f, 0xBE00},
    };
    for (auto [v, h] : values) {
        // The float literal is used for both sources. Widening it to double is exact, so the extra
        // rounding to f32 on the F64 path changes nothing and one expected value serves both.
        rows.push_back({K::F32, K::F16, f32(v), bits(h)});
        rows.push_back({K::F64, K::F16, f64(v), bits(h)});
    }
    // A narrowed NaN keeps its sign and the top 10 of its 23 fraction bits, and gets the quiet
    // bit. For 0x7FA00000 the fraction 0x200000 shifts down to 0x100, and with the quiet bit 0x200
    // this gives 0x7F00. In 0x7F800001 the only set bit is lost and 0x7E00 remains.
    const std::pair<std::uint32_t, std::uint16_t> nans[] = {
        {0x7FC00000, 0x7E00}, {0xFFC00000, 0xFE00}, {0x7F800001, 0x7E00}, {0x7FA00000, 0x7F00}, {0x7FFFFFFF, 0x7FFF},
    };
    for (auto [b, h] : nans) rows.push_back({K::F32, K::F16, bits(b), bits(h)});
    // Integer sources: one rounding to the nearest binary16, ties to even.
    for (K k : {K::I16, K::U16, K::I32, K::U32, K::I64, K::U64}) {
        // Between 2048 and 4096 neighbouring binary16 values are 2 apart. So 2049 is a tie that
        // goes down to 2048 (0x6800), and 2051 a tie that goes up to 2052 (0x6802).
        rows.push_back({k, K::F16, i(2049), bits(0x6800)});
        rows.push_back({k, K::F16, i(2051), bits(0x6802)});
    }
    // I16 is left out because 65519 does not fit in it; truncated would turn it into a negative
    // number.
    for (K k : {K::U16, K::I32, K::U32, K::I64, K::U64}) {
        // 65519 is nearer to 65504 than to 65536 and stays finite. 65520 is exactly halfway, and
        // the tie goes to infinity.
        rows.push_back({k, K::F16, i(65519), bits(0x7BFF)});
        rows.push_back({k, K::F16, i(65520), bits(0x7C00)});
    }
    for (K k : {K::I32, K::U32, K::I64, K::U64}) rows.push_back({k, K::F16, i((1 << 24) + 1), bits(0x7C00)});
    // Only the signed kinds wide enough to hold -65520 can take these rows.
    for (K k : {K::I32, K::I64}) {
        rows.push_back({k, K::F16, i(-65519), bits(0xFBFF)});
        rows.push_back({k, K::F16, i(-65520), bits(0xFC00)});
    }
    // Binary16 values just below 32768 are 16 apart, so 32767 rounds up to 32768 (0x7800), which
    // no I16 can hold.
    rows.push_back({K::I16, K::F16, i(32767), bits(0x7800)});
    rows.push_back({K::I16, K::F16, i(-32768), bits(0xF800)});
    // The largest U16 is above 65520, so even a 16-bit integer can overflow to infinity here.
    rows.push_back({K::U16, K::F16, u(65535), bits(0x7C00)});
    rows.push_back({K::I32, K::F16, i(INT32_MIN), bits(0xFC00)});
    rows.push_back({K::I64, K::F16, i(INT64_MIN), bits(0xFC00)});
    rows.push_back({K::U64, K::F16, u(UINT64_MAX), bits(0x7C00)});
    rows.push_back({K::I8, K::F16, i(-128), bits(0xD800)});
    rows.push_back({K::U8, K::F16, u(255), bits(0x5BF8)});
    rows.push_back({K::Bool, K::F16, u(0), bits(0x0000)});
    rows.push_back({K::Bool, K::F16, u(1), bits(0x3C00)});
    // f64 rounds to f32 first, then to binary16: the second rounding can meet a tie the first one made.
    rows.push_back({K::F64, K::F16, f64(1 + p2(-11) + p2(-40)), bits(0x3C00)});
    rows.push_back({K::F64, K::F16, f64(-(1 + p2(-11) + p2(-40))), bits(0xBC00)});
    // Floats just below 65520 are 2^-8 apart. 65520 - 2^-9 is therefore a tie in the first
    // rounding and goes to 65520, which the second rounding turns into infinity.
    rows.push_back({K::F64, K::F16, f64(65520 - p2(-9)), bits(0x7C00)});
    // Exactly one float step below 65520, so the first rounding leaves it alone and the second
    // gives 65504.
    rows.push_back({K::F64, K::F16, f64(65520 - p2(-8)), bits(0x7BFF)});
    // The 2^-60 vanishes in the step to f32. What is left, 2^-25, is halfway between 0 and the
    // smallest subnormal 2^-24 and goes to the even 0.
    rows.push_back({K::F64, K::F16, f64(p2(-25) + p2(-60)), bits(0x0000)});
    rows.push_back({K::F64, K::F16, bits(0x7FF8000000000000), bits(0x7E00)});
    rows.push_back({K::F64, K::F16, bits(0xFFF0000000000001), bits(0xFE00)});
    // Two payload bits survive both narrowings: the top 10 fraction bits are 0x101, and the quiet
    // bit 0x200 makes them 0x301, hence 0x7F01.
    rows.push_back({K::F64, K::F16, bits(0x7FF4040000000000), bits(0x7F01)});
    // f16 -> f16 widens and narrows again: only signalling NaNs change, and only their quiet bit.
    rows.push_back({K::F16, K::F16, bits(0x7C01), bits(0x7E01)});
    // All payload bits except the quiet one are set, so a step that dropped any of them would
    // show.
    rows.push_back({K::F16, K::F16, bits(0x7DFF), bits(0x7FFF)});
    rows.push_back({K::F16, K::F16, bits(0xFC01), bits(0xFE01)});
    rows.push_back({K::F16, K::F16, bits(0x7E00), bits(0x7E00)});
    rows.push_back({K::F16, K::F16, bits(0x8001), bits(0x8001)});
    rows.push_back({K::F16, K::F16, bits(0xFC00), bits(0xFC00)});
    check_rows(rows);
}

// Integer and float sources follow different rules in one table. Integers keep their low 8 bits:
// 200 becomes 200 - 256 = -56 as I8, and 383 = 0x17F becomes 0x7F = 127. Floats clamp to the
// limits, so 128.0 gives 127 and not -128.
TEST(CastKernels, ToEightBitIntegers) {
    std::vector<Row> rows = {
        {K::I16, K::I8, i(0x1234), i(0x34)},
        {K::I16, K::U8, i(0x1234), u(0x34)},
        {K::I16, K::I8, i(200), i(-56)},
        {K::I16, K::U8, i(200), u(200)},
        {K::I16, K::I8, i(-129), i(127)},
        {K::I16, K::U8, i(-129), u(127)},
        {K::I16, K::I8, i(256), i(0)},
        {K::I32, K::I8, i(-1), i(-1)},
        {K::I32, K::U8, i(-1), u(255)},
        {K::U32, K::I8, u(0x80000080), i(-128)},
        {K::U32, K::U8, u(0x80000080), u(128)},
        {K::I64, K::I8, i(INT64_MIN), i(0)},
        {K::U64, K::I8, u(UINT64_MAX), i(-1)},
        {K::U64, K::U8, u(UINT64_MAX), u(255)},
        {K::I64, K::I8, i(383), i(127)},
        {K::U8, K::I8, u(200), i(-56)},
        {K::I8, K::U8, i(-1), u(255)},
        {K::Bool, K::I8, u(1), i(1)},
        {K::Bool, K::U8, u(1), u(1)},
        {K::Bool, K::I8, u(0), i(0)},
        {K::Bool, K::U8, u(0xFF), u(1)},
        // Floats truncate toward zero and saturate; NaN gives 0.
        {K::F32, K::I8, f32(127.5f), i(127)},
        {K::F32, K::I8, f32(128.0f), i(127)},
        {K::F32, K::I8, f32(3.0e9f), i(127)},
        {K::F32, K::I8, f32(-128.5f), i(-128)},
        {K::F32, K::I8, f32(-129.0f), i(-128)},
        {K::F32, K::I8, f32(-1.5f), i(-1)},
        {K::F32, K::I8, f32(-0.9f), i(0)},
        {K::F32, K::I8, f32(0.9f), i(0)},
        {K::F32, K::I8, f32(-0.0f), i(0)},
        {K::F32, K::I8, f32(INF_F), i(127)},
        {K::F32, K::I8, f32(-INF_F), i(-128)},
        {K::F32, K::I8, bits(0xFFC00001), i(0)},
        {K::F64, K::I8, f64(1e300), i(127)},
        {K::F64, K::I8, f64(-1e300), i(-128)},
        {K::F64, K::I8, f64(126.99999999999999), i(126)},
        {K::F64, K::I8, bits(0xFFF8000000000000), i(0)},
        {K::F16, K::I8, bits(0x7BFF), i(127)},
        {K::F16, K::I8, bits(0xFBFF), i(-128)},
        {K::F16, K::I8, bits(0x7E00), i(0)},
        {K::F16, K::I8, bits(0xFC00), i(-128)},
        {K::F16, K::I8, bits(0x0001), i(0)},
        {K::F16, K::I8, bits(0x57F0), i(127)},
        {K::F16, K::I8, bits(0xD800), i(-128)},
    };
    check_rows(rows);
}

// The test must look at the whole value before anything is narrowed: 0x0100 and 2^32 have a zero
// low byte and still give true. Both float zeros are false, while subnormals, infinities and NaNs
// are true. A complex value is false only if both of its parts are zero.
TEST(CastKernels, ToBool) {
    std::vector<Row> rows = {
        {K::I8, K::Bool, i(-128), u(1)},
        {K::I16, K::Bool, u(0x8000), u(1)},
        {K::I16, K::Bool, u(0x0100), u(1)},
        {K::I32, K::Bool, u(0x80000000), u(1)},
        {K::I64, K::Bool, i(INT64_MIN), u(1)},
        {K::U64, K::Bool, u(1ull << 32), u(1)},
        {K::I64, K::Bool, u(1ull << 32), u(1)},
        {K::U32, K::Bool, u(0x00010000), u(1)},
        {K::F32, K::Bool, f32(0.0f), u(0)},
        {K::F32, K::Bool, f32(-0.0f), u(0)},
        {K::F32, K::Bool, bits(0x00000001), u(1)},
        {K::F32, K::Bool, f32(INF_F), u(1)},
        {K::F32, K::Bool, f32(-INF_F), u(1)},
        {K::F32, K::Bool, bits(0x7FC00000), u(1)},
        {K::F32, K::Bool, bits(0x7F800001), u(1)},
        {K::F32, K::Bool, bits(0xFFC00000), u(1)},
        {K::F64, K::Bool, bits(0x8000000000000000), u(0)},
        {K::F64, K::Bool, bits(0x0000000000000001), u(1)},
        {K::F64, K::Bool, bits(0xFFF8000000000000), u(1)},
        {K::ComplexF32, K::Bool, cf32(0.0f, -0.0f), u(0)},
        {K::ComplexF32, K::Bool, cf32(-0.0f, 0.0f), u(0)},
        {K::ComplexF32, K::Bool, cf32(-0.0f, -0.0f), u(0)},
        {K::ComplexF32, K::Bool, cf32b(0, 0x7FC00000), u(1)},
        {K::ComplexF32, K::Bool, cf32b(0xFFC00000, 0), u(1)},
        {K::ComplexF32, K::Bool, cf32b(0, 0x00000001), u(1)},
        {K::ComplexF64, K::Bool, cf64(0.0, -0.0), u(0)},
        {K::ComplexF64, K::Bool, cf64(-0.0, 0.0), u(0)},
        {K::ComplexF64, K::Bool, cf64(-0.0, -0.0), u(0)},
        {K::ComplexF64, K::Bool, cf64b(0, 0x7FF8000000000000), u(1)},
        {K::ComplexF64, K::Bool, cf64b(0x7FF0000000000001, 0), u(1)},
        {K::ComplexF64, K::Bool, cf64b(0, 0x0000000000000001), u(1)},
        // Any non-zero bool byte reads as true; the result is 0 or 1.
        {K::Bool, K::Bool, u(0), u(0)},
        {K::Bool, K::Bool, u(1), u(1)},
        {K::Bool, K::Bool, u(2), u(1)},
        {K::Bool, K::Bool, u(0xFF), u(1)},
    };
    // The two F16 zeros are the only patterns of that format that give false.
    for (std::uint16_t h : {0x0000, 0x8000}) rows.push_back({K::F16, K::Bool, bits(h), u(0)});
    // The smallest subnormal of either sign, the largest subnormal, both infinities, a quiet and a
    // signalling NaN.
    for (std::uint16_t h : {0x0001, 0x8001, 0x03FF, 0x7C00, 0xFC00, 0x7E00, 0x7C01}) {
        rows.push_back({K::F16, K::Bool, bits(h), u(1)});
    }
    for (K k : INT_KINDS) rows.push_back({k, K::Bool, u(0), u(0)});
    check_rows(rows);
}

// F16, F32 and integers of up to 32 bits all fit exactly in a double, so only the 64-bit integers
// round here. Near 2^63 doubles are 2048 apart above the power: 2^63 + 1024 is a tie that goes
// down, and 2^63 + 1025 rounds up to 2^63 + 2048.
TEST(CastKernels, ToF64) {
    const K D = K::F64;
    check_rows({
        {D, D, bits(0x7FF0000000000001), bits(0x7FF0000000000001)},
        {D, D, bits(0x8000000000000000), bits(0x8000000000000000)},
        {D, D, bits(0xFFF8000000000000), bits(0xFFF8000000000000)},
        {K::F32, D, bits(0x7F800001), bits(0x7FF8000020000000)},
        {K::F32, D, bits(0xFFC00000), bits(0xFFF8000000000000)},
        {K::F32, D, f32(-0.0f), f64(-0.0)},
        {K::F32, D, f32(p2f(-149)), f64(p2(-149))},
        {K::F16, D, bits(0x0001), f64(p2(-24))},
        {K::F16, D, bits(0x03FF), f64(1023 * p2(-24))},
        {K::F16, D, bits(0x7BFF), f64(65504.0)},
        {K::F16, D, bits(0xFC00), f64(-INF)},
        {K::F16, D, bits(0x8000), f64(-0.0)},
        {K::F16, D, bits(0xFE00), bits(0xFFF8000000000000)},
        {K::F16, D, bits(0x7E00), bits(0x7FF8000000000000)},
        {K::F16, D, bits(0x7C01), bits(0x7FF8040000000000)},
        {K::I64, D, i((1ll << 53) + 1), f64(p2(53))},
        {K::I64, D, i((1ll << 53) + 3), f64(p2(53) + 4)},
        {K::I64, D, i(-((1ll << 53) + 1)), f64(-p2(53))},
        {K::I64, D, i(INT64_MIN), f64(-p2(63))},
        {K::I64, D, i(INT64_MAX), f64(p2(63))},
        {K::U64, D, u(1ull << 63), f64(p2(63))},
        {K::U64, D, u((1ull << 63) + 1024), f64(p2(63))},
        {K::U64, D, u((1ull << 63) + 1025), f64(p2(63) + 2048)},
        {K::U64, D, u(UINT64_MAX), f64(p2(64))},
        {K::U64, D, u(0), f64(0.0)},
        {K::U32, D, u(UINT32_MAX), f64(4294967295.0)},
        {K::I32, D, i(INT32_MIN), f64(-2147483648.0)},
        {K::I8, D, i(-128), f64(-128.0)},
        {K::U8, D, u(255), f64(255.0)},
        {K::U16, D, u(65535), f64(65535.0)},
        {K::I16, D, i(-32768), f64(-32768.0)},
        {K::Bool, D, u(0), f64(0.0)},
        {K::Bool, D, u(1), f64(1.0)},
    });
}

// The decimal literals are boundary cases. 9223372586610589696 is 2^63 + 2^39, an exact tie that
// goes down to 0x5F000000, and one more goes up to 0x5F000001. 7.006492321624085e-46 is 2^-150,
// half the smallest float, and the tie goes to 0; the next double above it gives the smallest
// subnormal.
TEST(CastKernels, ToF32) {
    const K F = K::F32;
    check_rows({
        {K::I32, F, i(16777217), f32(16777216.0f)},
        {K::I32, F, i(16777219), f32(16777220.0f)},
        {K::I32, F, i(INT32_MAX), bits(0x4F000000)},
        {K::I32, F, i(INT32_MIN), f32(-2147483648.0f)},
        {K::U32, F, u(UINT32_MAX), bits(0x4F800000)},
        {K::U32, F, u(2147483649u), f32(2147483648.0f)},
        {K::U32, F, u(2147483648u), f32(2147483648.0f)},
        {K::I64, F, i(INT64_MAX), bits(0x5F000000)},
        {K::I64, F, i(INT64_MIN), bits(0xDF000000)},
        {K::I64, F, i(4611686293305294849), bits(0x5E800001)},
        {K::I64, F, i(-4611686293305294849), bits(0xDE800001)},
        {K::U64, F, u(UINT64_MAX), bits(0x5F800000)},
        {K::U64, F, u(9223372586610589697ull), bits(0x5F000001)},
        {K::U64, F, u(9223372586610589696ull), bits(0x5F000000)},
        {K::F64, F, f64(3.4028235677973366e38), f32(INF_F)},
        {K::F64, F, f64(3.4028235677973362e38), bits(0x7F7FFFFF)},
        {K::F64, F, f64(-1e300), f32(-INF_F)},
        {K::F64, F, f64(7.006492321624085e-46), f32(0.0f)},
        {K::F64, F, f64(7.006492321624087e-46), bits(0x00000001)},
        {K::F64, F, f64(5e-324), f32(0.0f)},
        {K::F64, F, f64(-5e-324), f32(-0.0f)},
        {K::F64, F, f64(-0.0), f32(-0.0f)},
        {K::F64, F, bits(0x7FF0000000000001), bits(0x7FC00000)},
        {K::F64, F, bits(0x7FF4000000000000), bits(0x7FE00000)},
        {K::F64, F, bits(0xFFF8000000000000), bits(0xFFC00000)},
        {K::F16, F, bits(0x0001), bits(0x33800000)},
        {K::F16, F, bits(0x03FF), bits(0x387FC000)},
        {K::F16, F, bits(0x0400), bits(0x38800000)},
        {K::F16, F, bits(0x7BFF), bits(0x477FE000)},
        {K::F16, F, bits(0x7C00), f32(INF_F)},
        {K::F16, F, bits(0xFC00), f32(-INF_F)},
        {K::F16, F, bits(0x8000), f32(-0.0f)},
        {K::F16, F, bits(0x7C01), bits(0x7FC02000)},
        {K::F16, F, bits(0x7E00), bits(0x7FC00000)},
        {K::F16, F, bits(0xFE00), bits(0xFFC00000)},
        {F, F, bits(0x7F800001), bits(0x7F800001)},
        {F, F, f32(-0.0f), f32(-0.0f)},
        {K::Bool, F, u(0), f32(0.0f)},
        {K::Bool, F, u(1), f32(1.0f)},
        {K::I8, F, i(-128), f32(-128.0f)},
        {K::U8, F, u(255), f32(255.0f)},
        {K::I16, F, i(-32768), f32(-32768.0f)},
        {K::U16, F, u(65535), f32(65535.0f)},
    });
}

// Between integers nothing saturates: the source is extended by its own signedness or cut, then
// read as the target. So I16 -32768 becomes 4294934528 as U32, which is 2^32 - 32768, and 40000
// becomes 40000 - 65536 = -25536 as I16.
TEST(CastKernels, IntegersToIntegersKeepTheLowBits) {
    std::vector<Row> rows = {
        // Widening: sign or zero extension.
        {K::I8, K::I16, i(-128), i(-128)},
        {K::I8, K::I32, i(-128), i(-128)},
        {K::I8, K::I64, i(-128), i(-128)},
        {K::I8, K::U16, i(-1), u(65535)},
        {K::I8, K::U32, i(-1), u(4294967295u)},
        {K::I8, K::U64, i(-1), u(UINT64_MAX)},
        {K::I16, K::I32, i(-32768), i(-32768)},
        {K::I16, K::U32, i(-32768), u(4294934528u)},
        {K::U16, K::I32, u(65535), i(65535)},
        {K::U16, K::I64, u(65535), i(65535)},
        {K::I32, K::I64, i(-1), i(-1)},
        {K::I32, K::U64, i(-1), u(UINT64_MAX)},
        {K::I32, K::U64, i(INT32_MIN), u(18446744071562067968ull)},
        {K::U32, K::I64, u(UINT32_MAX), i(4294967295)},
        {K::U32, K::U64, u(UINT32_MAX), u(4294967295)},
        // Same width: the bits are reinterpreted.
        {K::U16, K::I16, u(65535), i(-1)},
        {K::I16, K::U16, i(-1), u(65535)},
        {K::U32, K::I32, u(2147483648u), i(INT32_MIN)},
        {K::I32, K::U32, i(-1), u(4294967295u)},
        {K::U64, K::I64, u(1ull << 63), i(INT64_MIN)},
        {K::I64, K::U64, i(-1), u(UINT64_MAX)},
        {K::I8, K::U8, i(-1), u(255)},
        // Narrowing: the low bits.
        {K::I32, K::I16, i(40000), i(-25536)},
        {K::I32, K::U16, i(40000), u(40000)},
        {K::I32, K::I16, i(65536), i(0)},
        {K::I32, K::U16, i(-1), u(65535)},
        {K::I32, K::U8, i(-1), u(255)},
        {K::I16, K::U8, i(-32768), u(0)},
        {K::I16, K::U8, i(-1), u(255)},
        {K::I16, K::U8, i(256), u(0)},
        {K::I64, K::I32, i(4294967296), i(0)},
        {K::I64, K::I32, i(2147483648), i(INT32_MIN)},
        {K::I64, K::U32, i(2147483648), u(2147483648u)},
        {K::I64, K::I32, i(-1), i(-1)},
        {K::I64, K::U32, i(-1), u(4294967295u)},
        {K::I64, K::I16, i(-1), i(-1)},
        {K::I64, K::U16, i(-1), u(65535)},
        {K::I64, K::U8, i(-1), u(255)},
        {K::U64, K::I16, u(UINT64_MAX), i(-1)},
        {K::U64, K::U8, u(UINT64_MAX), u(255)},
        {K::I64, K::I32, i(INT64_MIN), i(0)},
        {K::I64, K::I16, i(INT64_MIN), i(0)},
        {K::I64, K::U8, i(INT64_MIN), u(0)},
    };
    for (K to : INT_KINDS) {
        rows.push_back({K::Bool, to, u(0), u(0)});
        rows.push_back({K::Bool, to, u(1), u(1)});
        // A bool byte with another bit set must still convert to 1; copying the byte would give
        // 64.
        rows.push_back({K::Bool, to, u(0x40), u(1)});
    }
    check_rows(rows);
}

// The saturation limits of an integer kind, kept as elements so that they can go straight into the
// expected column of a row.
struct IntLimits {
    K kind;
    Elem min;
    Elem max;
};

// Signed minimums are stored sign-extended to 64 bits, and check_rows cuts them to the width of
// the target.
const IntLimits INT_TARGETS[] = {
    {K::I8, i(INT8_MIN), i(INT8_MAX)},    {K::I16, i(INT16_MIN), i(INT16_MAX)}, {K::I32, i(INT32_MIN), i(INT32_MAX)},
    {K::I64, i(INT64_MIN), i(INT64_MAX)}, {K::U8, u(0), u(UINT8_MAX)},          {K::U16, u(0), u(UINT16_MAX)},
    {K::U32, u(0), u(UINT32_MAX)},        {K::U64, u(0), u(UINT64_MAX)},
};

// Also called with target kinds by the reference model. Anything not listed, bool and floats
// included, counts as not signed.
bool is_signed_kind(K k) { return k == K::I8 || k == K::I16 || k == K::I32 || k == K::I64; }

// Builds the rows that hold for every integer target in a loop over INT_TARGETS, then adds the
// ones that depend on the width. A float is first truncated toward zero and then clamped; a NaN
// gives 0 for signed and unsigned targets alike.
TEST(CastKernels, FloatsToIntegersTruncateAndSaturate) {
    std::vector<Row> rows;
    // For each width: a positive and a negative NaN, at least one of them signalling, since
    // neither the sign nor the quiet bit may influence the result.
    const Elem nans[] = {bits(0x7E00), bits(0xFE00), bits(0x7C01)};
    const Elem nans32[] = {bits(0x7FC00000), bits(0xFFC00000), bits(0x7F800001)};
    const Elem nans64[] = {bits(0x7FF8000000000000), bits(0xFFF0000000000001)};
    for (const IntLimits& t : INT_TARGETS) {
        for (Elem n : nans) rows.push_back({K::F16, t.kind, n, u(0)});
        for (Elem n : nans32) rows.push_back({K::F32, t.kind, n, u(0)});
        for (Elem n : nans64) rows.push_back({K::F64, t.kind, n, u(0)});
        // Magnitudes below one, signed zeros and the smallest subnormals give 0.
        for (Elem z : {bits(0x8000), bits(0x3BFF), bits(0x0001), bits(0x3800), bits(0xB800)}) {
            // In F16, 0x3BFF is the largest value below one, 0x3800 is 0.5 and 0xB800 is -0.5.
            rows.push_back({K::F16, t.kind, z, u(0)});
        }
        for (float z : {-0.0f, 0.5f, -0.5f, 0.99999994f, -0.99999994f, p2f(-149)}) {
            rows.push_back({K::F32, t.kind, f32(z), u(0)});
        }
        for (double z : {-0.0, 0.5, -0.5, std::nextafter(1.0, 0.0), p2(-1074)}) {
            rows.push_back({K::F64, t.kind, f64(z), u(0)});
        }
        // A negative float clamps to 0 for an unsigned target. An integer -1 behaves differently:
        // it wraps to the largest value.
        Elem minus_one = is_signed_kind(t.kind) ? i(-1) : u(0);
        rows.push_back({K::F16, t.kind, bits(0xBC00), minus_one});
        rows.push_back({K::F32, t.kind, f32(-1.0f), minus_one});
        rows.push_back({K::F64, t.kind, f64(-1.0), minus_one});
        rows.push_back({K::F16, t.kind, bits(0x7C00), t.max});
        rows.push_back({K::F16, t.kind, bits(0xFC00), t.min});
        rows.push_back({K::F32, t.kind, f32(INF_F), t.max});
        rows.push_back({K::F32, t.kind, f32(-INF_F), t.min});
        rows.push_back({K::F64, t.kind, f64(INF), t.max});
        rows.push_back({K::F64, t.kind, f64(-INF), t.min});
        // 1e30 lies beyond 2^64, about 1.8e19, so it is out of range for every integer target.
        rows.push_back({K::F32, t.kind, f32(1e30f), t.max});
        rows.push_back({K::F32, t.kind, f32(-1e30f), t.min});
        rows.push_back({K::F64, t.kind, f64(1e300), t.max});
        rows.push_back({K::F64, t.kind, f64(-1e300), t.min});
    }
    // f16 limits: finite values saturate only for u8, i16 and the unsigned targets when negative.
    for (K k : {K::I32, K::I64, K::U16, K::U32, K::U64}) rows.push_back({K::F16, k, bits(0x7BFF), i(65504)});
    for (K k : {K::I32, K::I64}) rows.push_back({K::F16, k, bits(0xFBFF), i(-65504)});
    for (K k : {K::U8, K::U16, K::U32, K::U64}) rows.push_back({K::F16, k, bits(0xFBFF), u(0)});
    // Values next to each limit, on both sides. INT32_MAX has no exact float: the neighbours are
    // 2147483520 = 2^31 - 128, which must convert exactly, and 2^31, which must clamp. The same
    // happens at 2^32, and at 2^63 and 2^64 for both float widths.
    const std::vector<Row> fixed = {
        {K::F16, K::U8, bits(0x7BFF), u(255)},
        {K::F16, K::I16, bits(0x7BFF), i(32767)},
        {K::F16, K::I16, bits(0xFBFF), i(-32768)},
        {K::F16, K::U8, bits(0x5BFF), u(255)},      // 255.875
        {K::F16, K::I16, bits(0x7800), i(32767)},   // 32768
        {K::F16, K::I16, bits(0xF801), i(-32768)},  // -32800
        {K::F32, K::I32, f32(2147483520.0f), i(2147483520)},
        {K::F32, K::I32, f32(2147483648.0f), i(INT32_MAX)},
        {K::F32, K::I32, f32(-2147483648.0f), i(INT32_MIN)},
        {K::F32, K::I32, f32(-2147483904.0f), i(INT32_MIN)},
        {K::F64, K::I32, f64(2147483647.9), i(INT32_MAX)},
        {K::F64, K::I32, f64(-2147483648.9), i(INT32_MIN)},
        {K::F64, K::I32, f64(-2147483647.9), i(-2147483647)},
        {K::F32, K::U32, f32(4294967040.0f), u(4294967040u)},
        {K::F32, K::U32, f32(4294967296.0f), u(UINT32_MAX)},
        {K::F32, K::U32, f32(2147483648.0f), u(2147483648u)},
        {K::F32, K::U32, f32(-0.5f), u(0)},
        {K::F64, K::U32, f64(4294967295.5), u(UINT32_MAX)},
        {K::F64, K::U32, f64(4294967296.0), u(UINT32_MAX)},
        {K::F64, K::U32, f64(2147483648.5), u(2147483648u)},
        {K::F32, K::I64, f32(9223371487098961920.0f), i(9223371487098961920)},
        {K::F32, K::I64, f32(9223372036854775808.0f), i(INT64_MAX)},
        {K::F32, K::I64, f32(-9223372036854775808.0f), i(INT64_MIN)},
        {K::F64, K::I64, f64(9223372036854774784.0), i(9223372036854774784)},
        {K::F64, K::I64, f64(9223372036854775808.0), i(INT64_MAX)},
        {K::F64, K::I64, f64(-9223372036854775808.0), i(INT64_MIN)},
        {K::F64, K::U64, f64(9223372036854775808.0), u(9223372036854775808ull)},
        {K::F64, K::U64, f64(9223372036854777856.0), u(9223372036854777856ull)},
        {K::F64, K::U64, f64(18446744073709549568.0), u(18446744073709549568ull)},
        {K::F64, K::U64, f64(18446744073709551616.0), u(UINT64_MAX)},
        {K::F64, K::U64, f64(-1e-300), u(0)},
        {K::F32, K::U64, f32(18446742974197923840.0f), u(18446742974197923840ull)},
        {K::F32, K::U64, f32(18446744073709551616.0f), u(UINT64_MAX)},
        {K::F32, K::U64, f32(9223372036854775808.0f), u(9223372036854775808ull)},
    };
    rows.insert(rows.end(), fixed.begin(), fixed.end());
    // The 8- and 16-bit targets from both float widths.
    for (K src : {K::F32, K::F64}) {
        // Builds the input in the format of src, so one list serves both widths. The cast to float
        // rounds values such as 32767.9, but not across the next integer, so the expected results
        // hold for both.
        auto v = [src](double x) { return src == K::F32 ? f32(static_cast<float>(x)) : f64(x); };
        const std::vector<Row> narrow = {
            {src, K::U8, v(255.9), u(255)},      {src, K::U8, v(256.0), u(255)},
            {src, K::U8, v(1e30), u(255)},       {src, K::U8, v(-0.99), u(0)},
            {src, K::I16, v(32767.9), i(32767)}, {src, K::I16, v(-32768.9), i(-32768)},
            {src, K::I16, v(40000.0), i(32767)}, {src, K::I16, v(-40000.0), i(-32768)},
            {src, K::U16, v(65535.5), u(65535)}, {src, K::U16, v(70000.0), u(65535)},
            {src, K::I8, v(127.99), i(127)},     {src, K::I8, v(-128.99), i(-128)},
        };
        rows.insert(rows.end(), narrow.begin(), narrow.end());
    }
    check_rows(rows);
}

// ---------------------------------------------------------------------------------------------------------
// Independent reference: each source element decoded into its exact value by arithmetic on its bits, each
// target computed from that value with long double (64-bit significand, so every source value is exact in
// it and one x87 store rounds once) and exact integer arithmetic.

struct Exact {
    // Integer values use the integer field, Real ones the real field, and NaN ones the sign and
    // payload. The other fields keep their defaults and must not be read as the value.
    enum class Kind { Integer, Real, NaN };
    Kind kind = Kind::Integer;
    // 128 bits hold the whole range of both I64 and U64, so signed and unsigned sources need no
    // separate handling later.
    __int128 integer = 0;
    long double real = 0;       // finite or infinite, signed zeros kept
    bool negative = false;      // sign of a NaN
    std::uint64_t payload = 0;  // fraction of a NaN, left-aligned at bit 63
};

// Splits a pattern made of one sign bit, exp_bits of exponent and frac_bits of fraction. Given the
// field widths it reads all three float formats, and it uses no conversion instruction that could
// hide the same error as the kernel.
Exact decode_float(std::uint64_t b, int frac_bits, int exp_bits) {
    bool neg = ((b >> (frac_bits + exp_bits)) & 1) != 0;
    std::uint64_t e = (b >> frac_bits) & ((std::uint64_t{1} << exp_bits) - 1);
    std::uint64_t m = b & ((std::uint64_t{1} << frac_bits) - 1);
    // 15 for F16, 127 for F32 and 1023 for F64.
    int bias = (1 << (exp_bits - 1)) - 1;
    Exact x;
    // An exponent of all ones means infinity when the fraction is zero and NaN otherwise.
    if (e == (std::uint64_t{1} << exp_bits) - 1) {
        if (m != 0) {
            x.kind = Exact::Kind::NaN;
            x.negative = neg;
            // Left alignment makes the payload independent of the source format: quiet_nan shifts
            // it right to fit whichever target it builds, keeping the leading bits.
            x.payload = m << (64 - frac_bits);
            return x;
        }
        x.kind = Exact::Kind::Real;
        x.real = neg ? -std::numeric_limits<long double>::infinity() : std::numeric_limits<long double>::infinity();
        return x;
    }
    // A zero exponent field marks a subnormal, which has no implicit leading bit and uses the
    // exponent of the smallest normal. For F16 0x0001 this gives 1 * 2^(1 - 15 - 10) = 2^-24. For
    // 0x3C00, the field 15 gives 1024 * 2^(15 - 15 - 10) = 1.
    long double mag = e == 0 ? std::ldexp(static_cast<long double>(m), 1 - bias - frac_bits)
                             : std::ldexp(static_cast<long double>(m | (std::uint64_t{1} << frac_bits)),
                                          static_cast<int>(e) - bias - frac_bits);
    x.kind = Exact::Kind::Real;
    // Negating the magnitude, rather than subtracting it from zero, keeps the sign of -0.0.
    x.real = neg ? -mag : mag;
    return x;
}

// Reads the low bytes of b as the given kind. Higher bits are ignored, so a sign-extended pattern
// is as good as a truncated one.
Exact decode(K k, std::uint64_t b) {
    Exact x;
    switch (k) {
        case K::I8:
            // The cast keeps the low byte and reads it as signed, so 0xff becomes -1.
            x.integer = static_cast<std::int8_t>(b);
            break;
        case K::I16:
            x.integer = static_cast<std::int16_t>(b);
            break;
        case K::I32:
            x.integer = static_cast<std::int32_t>(b);
            break;
        case K::I64:
            x.integer = static_cast<std::int64_t>(b);
            break;
        case K::U8:
            x.integer = static_cast<std::uint8_t>(b);
            break;
        case K::U16:
            x.integer = static_cast<std::uint16_t>(b);
            break;
        case K::U32:
            x.integer = static_cast<std::uint32_t>(b);
            break;
        case K::U64:
            // The unsigned value widens without a sign, so patterns with the top bit set stay
            // positive.
            x.integer = b;
            break;
        case K::Bool:
            // Any non-zero byte counts as 1, the same rule the bool rows above expect of the
            // kernels.
            x.integer = (b & 0xff) != 0;
            break;
        case K::F16:
            return decode_float(b & 0xffff, 10, 5);
        case K::F32:
            return decode_float(b & 0xffffffff, 23, 8);
        case K::F64:
            return decode_float(b, 52, 11);
        default:
            // Complex kinds end here; reference splits them into their parts before it calls
            // decode. After the recorded failure the function returns an integer 0.
            ADD_FAILURE() << "not a real kind";
    }
    return x;
}

// The NaN of a format carrying the source NaN's sign and leading payload bits, with the quiet bit set.
std::uint64_t quiet_nan(const Exact& x, int frac_bits, int exp_bits) {
    // The sign bit sits directly above the exponent and fraction fields.
    std::uint64_t sign = std::uint64_t{x.negative} << (frac_bits + exp_bits);
    std::uint64_t exp = ((std::uint64_t{1} << exp_bits) - 1) << frac_bits;
    // For F64 0x7FF4000000000000 narrowed to F32, the payload keeps its second-highest bit as
    // 0x200000, and the quiet bit 0x400000 is added, giving 0x7FE00000. Setting the quiet bit also
    // guarantees a non-zero fraction: a payload whose leading bits are all zero would otherwise
    // turn into infinity.
    return sign | exp | (x.payload >> (64 - frac_bits)) | (std::uint64_t{1} << (frac_bits - 1));
}

// Must not be called for a NaN, whose real field is still 0; the callers deal with NaNs first.
long double value_of(const Exact& x) {
    // Exact for every source, because a long double with a 64-bit significand holds each I64 and
    // U64 value.
    return x.kind == Exact::Kind::Integer ? static_cast<long double>(x.integer) : x.real;
}

std::uint64_t ref_f32(const Exact& x) {
    if (x.kind == Exact::Kind::NaN) return quiet_nan(x, 23, 8);
    // The cast from the exact value is the single rounding. Going through double first would round
    // twice and get 2^63 + 2^39 + 1 wrong.
    return std::bit_cast<std::uint32_t>(static_cast<float>(value_of(x)));
}

std::uint64_t ref_f64(const Exact& x) {
    if (x.kind == Exact::Kind::NaN) return quiet_nan(x, 52, 11);
    // Used for wide integers as well: 2^63 + 1025 is exact in long double and rounds once, up to
    // 2^63 + 2048.
    return std::bit_cast<std::uint64_t>(static_cast<double>(value_of(x)));
}

// Ignores the sign bit and expects a finite pattern, since an exponent field of 31 is not treated
// as special.
long double f16_magnitude(std::uint16_t h) {
    int e = (h >> 10) & 0x1f;
    int m = h & 0x3ff;
    // Subnormals count in units of 2^-24. Otherwise the implicit bit adds 1024: 0x7BFF has e = 30
    // and m = 1023, giving 2047 * 2^5 = 65504.
    return e == 0 ? std::ldexp(static_cast<long double>(m), -24)
                  : std::ldexp(static_cast<long double>(1024 + m), e - 25);
}

// The nearest binary16 to v, ties to even, by search over the finite patterns.
std::uint16_t nearest_f16(long double v) {
    // The sign is taken from the sign bit, not from a comparison with zero, so -0.0 and negative
    // values that round to zero give 0x8000.
    std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    long double a = std::fabs(v);
    // Halfway between 65504 and 65536, where the tie goes to infinity. Infinite inputs leave here
    // too, so the search only sees finite magnitudes.
    if (a >= 65520.0L) return sign | 0x7c00;
    // Finite positive patterns read as integers are in the same order as their values, which is
    // what makes a binary search over them possible.
    std::uint16_t lo = 0, hi = 0x7bff;
    while (lo < hi) {
        // The midpoint rounds up. With hi == lo + 1 a midpoint rounded down would equal lo, and
        // the assignment lo = mid would never end the loop.
        auto mid = static_cast<std::uint16_t>((lo + hi + 1) / 2);
        // Keeps the magnitude of lo at or below a, so the loop ends on the largest pattern that
        // does not exceed it. Pattern 0 always qualifies.
        if (f16_magnitude(mid) <= a)
            lo = mid;
        else
            hi = static_cast<std::uint16_t>(mid - 1);
    }
    // The next pattern would be infinity, not a finite neighbour. As a is below 65520 here, 65504
    // is the nearest value anyway.
    if (lo == 0x7bff) return sign | lo;
    long double below = a - f16_magnitude(lo), above = f16_magnitude(static_cast<std::uint16_t>(lo + 1)) - a;
    // An odd lo has an even neighbour above it, so a tie goes up. For 1 + 2^-11 lo is 0x3C00,
    // even, and stays; for 1 + 3 * 2^-11 lo is 0x3C01 and becomes 0x3C02.
    bool up = above < below || (above == below && (lo & 1) != 0);
    // Adding 1 to the pattern carries from the fraction into the exponent correctly: 0x03FF, the
    // largest subnormal, becomes 0x0400, the smallest normal.
    return static_cast<std::uint16_t>(sign | (up ? lo + 1 : lo));
}

std::uint64_t ref_f16(const Exact& x, bool from_f64) {
    // NaNs need no detour through f32: keeping the top 23 payload bits and then the top 10 gives
    // the same bits as keeping the top 10 at once.
    if (x.kind == Exact::Kind::NaN) return quiet_nan(x, 10, 5);
    long double v = value_of(x);
    if (from_f64) v = static_cast<float>(v);  // f64 goes through f32
    return nearest_f16(v);
}

// Integers wrap and floats clamp. Both leave their result in r, and the mask at the end turns it
// into the bit pattern of the target.
std::uint64_t ref_int(const Exact& x, int width, bool is_signed) {
    // A NaN matches neither branch below and keeps this 0, which is the expected result.
    __int128 r = 0;
    if (x.kind == Exact::Kind::Integer) {
        r = x.integer;
    } else if (x.kind == Exact::Kind::Real) {
        __int128 lo = is_signed ? -(__int128{1} << (width - 1)) : 0;
        // For width 64 the unsigned limit is 2^64 - 1, which needs the 128-bit type to be computed
        // without overflow.
        __int128 hi = is_signed ? (__int128{1} << (width - 1)) - 1 : (__int128{1} << width) - 1;
        // Truncation comes before the comparison with the limits: -128.9 becomes -128 and is in
        // range for I8, and -0.5 becomes -0.0, giving 0 for an unsigned target.
        long double t = std::trunc(x.real);
        // The limits are tested before the cast to an integer, because converting an infinity or a
        // value too large for the integer type is undefined.
        if (t <= static_cast<long double>(lo))
            r = lo;
        else if (t >= static_cast<long double>(hi))
            r = hi;
        else
            r = static_cast<__int128>(t);
    }
    // Low bits, two's complement.
    unsigned __int128 mask = (static_cast<unsigned __int128>(1) << width) - 1;
    // An r of -1 with width 8 gives 0xff. Going through the unsigned type makes the masking of
    // negative values well defined.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(r) & mask);
}

bool ref_nonzero(const Exact& x) {
    // A NaN has to be named separately, since its real field is 0. Comparing with != makes -0.0
    // count as zero.
    return x.kind == Exact::Kind::NaN || (x.kind == Exact::Kind::Integer ? x.integer != 0 : x.real != 0);
}

int int_width(K k) { return static_cast<int>(size_of(k) * 8); }

// The model's entry point, with the same meaning as a kernel call but on kinds and raw elements.
// It decodes the source once and then encodes it for the target. The result may be wider than the
// target's size, so callers cut it.
Elem reference(K from, Elem in, K to) {
    if (is_complex(from)) {
        bool wide = from == K::ComplexF64;
        // For the 32-bit complex kind both parts share lo: the real part in the low half, the
        // imaginary part in the high half.
        Exact re = wide ? decode(K::F64, in.lo) : decode(K::F32, in.lo & 0xffffffff);
        Exact im = wide ? decode(K::F64, in.hi) : decode(K::F32, in.lo >> 32);
        // Handled first because bool is the one target that looks at both parts together.
        if (to == K::Bool) return u(ref_nonzero(re) || ref_nonzero(im));
        // A copy, not a decode and encode: going through quiet_nan would set the quiet bit of
        // signalling NaNs, which the same-type cast keeps.
        if (to == from) return in;
        if (to == K::ComplexF32)
            return cf32b(static_cast<std::uint32_t>(ref_f32(re)), static_cast<std::uint32_t>(ref_f32(im)));
        return cf64b(ref_f64(re), ref_f64(im));
    }
    Exact x = decode(from, in.lo);
    // Same-format float values are copied, signalling NaNs included.
    std::uint64_t as_f32 = from == K::F32 ? (in.lo & 0xffffffff) : ref_f32(x);
    std::uint64_t as_f64 = from == K::F64 ? in.lo : ref_f64(x);
    switch (to) {
        case K::F16:
            // The flag selects the two-step rounding through f32, which applies to F64 sources
            // only.
            return bits(ref_f16(x, from == K::F64));
        case K::F32:
            return bits(as_f32);
        case K::F64:
            return bits(as_f64);
        case K::ComplexF32:
            return cf32b(static_cast<std::uint32_t>(as_f32), 0);
        case K::ComplexF64:
            return cf64b(as_f64, 0);
        case K::Bool:
            return u(ref_nonzero(x));
        default:
            // All float, complex and bool targets are handled above, so only integer kinds are
            // left.
            return u(ref_int(x, int_width(to), is_signed_kind(to)));
    }
}

// Runs every admitted pair from one source over the inputs against the reference; reports a few mismatches
// per pair.
void sweep(K from, const std::vector<Elem>& inputs) {
    for (const Pair& p : all_pairs()) {
        // Only the pairs with this source are run, so one list of inputs serves all targets of the
        // source.
        if (p.from != from) continue;
        int mismatches = 0;
        for (Elem raw : inputs) {
            // Sample lists hold 64-bit patterns, some with bits above the source's width. Cutting
            // them here gives kernel, reference and message the same input.
            Elem in = truncated(raw, size_of(from));
            Elem got = truncated(p.apply(in), size_of(p.to));
            Elem want = truncated(reference(from, in, p.to), size_of(p.to));
            // The counter goes up only on a mismatch, and it goes on counting after the fifth
            // message, so the check after the loop reports the full number.
            if (got != want && ++mismatches <= 5) {
                ADD_FAILURE() << name_of(from) << " " << hex(in, from) << " -> " << name_of(p.to) << ": got "
                              << hex(got, p.to) << ", expected " << hex(want, p.to);
            }
        }
        EXPECT_EQ(mismatches, 0) << name_of(from) << " -> " << name_of(p.to);
    }
}

// The reference itself, on conversions whose results are known without it.
TEST(CastKernels, ReferenceModelSanity) {
    const Row rows[] = {
        {K::U64, K::F64, u((1ull << 63) + 1025), f64(p2(63) + 2048)},
        {K::U64, K::F32, u(9223372586610589697ull), bits(0x5F000001)},
        {K::F64, K::F16, f64(1 + p2(-11) + p2(-40)), bits(0x3C00)},
        {K::F32, K::F16, f32(1 + p2f(-11) + p2f(-23)), bits(0x3C01)},
        {K::F16, K::F64, bits(0x7C01), bits(0x7FF8040000000000)},
        {K::F64, K::F32, bits(0x7FF4000000000000), bits(0x7FE00000)},
        {K::F32, K::I32, f32(-2147483904.0f), i(INT32_MIN)},
        {K::F64, K::U64, f64(-1.5), u(0)},
        {K::I16, K::I8, i(-129), i(127)},
        {K::ComplexF32, K::Bool, cf32(0.0f, -0.0f), u(0)},
    };
    for (const Row& r : rows) {
        // The inputs are passed without cutting them, as decode reads only the bytes of the source
        // kind. For F64 -1.5 to U64 the model truncates to -1 and clamps to 0.
        EXPECT_EQ(truncated(reference(r.from, r.in, r.to), size_of(r.to)), truncated(r.out, size_of(r.to)))
            << name_of(r.from) << " " << hex(r.in, r.from) << " -> " << name_of(r.to);
    }
}

TEST(CastKernels, ExhaustiveEightBitSources) {
    std::vector<Elem> all;
    // Every byte value is tried, so the bool sweep includes the bytes 2 to 255 as well.
    for (std::uint64_t b = 0; b < 256; ++b) all.push_back(bits(b));
    for (K k : {K::I8, K::U8, K::Bool}) sweep(k, all);
}

TEST(CastKernels, ExhaustiveSixteenBitSources) {
    std::vector<Elem> all;
    // For F16 these are all subnormals, both zeros and infinities, and every NaN payload, so
    // quieting is checked for each of them.
    for (std::uint64_t b = 0; b < 65536; ++b) all.push_back(bits(b));
    for (K k : {K::I16, K::U16, K::F16}) sweep(k, all);
}

// Bit patterns for the wide sources: uniform random bits plus values crowded around the places where
// conversions round, saturate or overflow.
std::vector<std::uint64_t> int_samples(std::mt19937_64& rng, int width) {
    std::vector<std::uint64_t> out;
    // Uniform bits nearly always give numbers of large magnitude, which is why shifted samples
    // follow.
    for (int n = 0; n < 20000; ++n) out.push_back(rng());
    // A random right shift spreads the samples over all bit lengths, so small values appear as
    // often as large ones.
    for (int n = 0; n < 20000; ++n) out.push_back(rng() >> (rng() % 64));
    // Negated in unsigned arithmetic, which wraps: read as a signed kind, these are negative
    // numbers of every size.
    for (int n = 0; n < 5000; ++n) out.push_back(-(rng() >> (rng() % 64)));
    for (int k = 0; k < width; ++k) {
        for (std::int64_t d = -3; d <= 3; ++d) {
            std::uint64_t p = std::uint64_t{1} << k;
            // Wrapping is intended for small powers: 2^0 - 3 is the pattern of -2.
            out.push_back(p + static_cast<std::uint64_t>(d));
            out.push_back(-(p + static_cast<std::uint64_t>(d)));
            // Values just off an f32 or f64 rounding midpoint above 2^24 and 2^53.
            if (k > 25) out.push_back(p + (p >> 24) + static_cast<std::uint64_t>(d));
            // Doubles just above 2^k are 2^(k-52) apart, so p >> 53 is half a step. From k = 55
            // that half step is at least 4, and an offset of up to 3 stays beside the midpoint
            // without reaching a neighbouring double.
            if (k > 54) out.push_back(p + (p >> 53) + static_cast<std::uint64_t>(d));
        }
    }
    // Covers the 8- and 16-bit limits and the F16 overflow point at 65520 on both sides of zero,
    // in steps of 7 to keep the list short.
    for (std::int64_t d = -70000; d <= 70000; d += 7) out.push_back(static_cast<std::uint64_t>(d));
    return out;
}

std::vector<std::uint64_t> float_samples(std::mt19937_64& rng, bool wide) {
    std::vector<std::uint64_t> out;
    // Stores a value as the pattern of the chosen width. For F32 the value is rounded to float
    // first, so it may land on a neighbour of v.
    auto put = [&](double v) {
        if (wide)
            out.push_back(std::bit_cast<std::uint64_t>(v));
        else
            out.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    };
    // Uniform bits reach every exponent, including subnormals, infinities and NaNs.
    for (int n = 0; n < 20000; ++n) out.push_back(wide ? rng() : rng() & 0xffffffff);
    // Random magnitudes between 2^-30 and 2^70 of either sign.
    for (int n = 0; n < 20000; ++n) {
        // Dropping 11 of 64 random bits leaves 53, which scale exactly to a fraction below 1;
        // adding 1 makes it a significand for the exponent chosen next.
        double m = std::ldexp(static_cast<double>(rng() >> 11), -53) + 1.0;
        put((rng() & 1 ? -1.0 : 1.0) * std::ldexp(m, static_cast<int>(rng() % 100) - 30));
    }
    // Around every saturation limit, integer and f16 boundary: a few units in the last place either side.
    const double anchors[] = {0.0,     0.5,     1.0,      127.0,    128.0,
                              255.0,   256.0,   32767.0,  32768.0,  65504.0,
                              65520.0, 65535.0, 65536.0,  p2(24),   p2(31),
                              p2(32),  p2(53),  p2(63),   p2(64),   p2(-14),
                              p2(-24), p2(-25), p2(-149), p2(-150), p2(128) - p2(103)};
    // Steps through the bit patterns around each anchor, since the next pattern is the next
    // representable value. Some anchors round when stored as float: 2^-150 becomes 0, and 2^128 -
    // 2^103 becomes infinity, so its lower neighbours are the largest finite floats.
    for (double a : anchors) {
        for (double s : {1.0, -1.0}) {
            std::uint64_t b =
                wide ? std::bit_cast<std::uint64_t>(a) : std::bit_cast<std::uint32_t>(static_cast<float>(a));
            for (int d = -4; d <= 4; ++d) {
                // Around zero a negative step wraps to patterns with all high bits set, which are
                // NaNs. In the F32 list they also have bits above 32, which are cut off before
                // use.
                std::uint64_t v = b + static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
                // Sets the sign bit of the pattern, so -0.0 is produced from the zero anchor.
                if (s < 0) v |= wide ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 31);
                out.push_back(v);
            }
        }
    }
    // f16 rounding midpoints and their neighbours (as f32 patterns, or the same values as f64).
    for (int n = 0; n < 5000; ++n) {
        // The exponent fields 102 to 142 stand for 2^-25 to 2^15. The 10 random bits are the
        // fraction F16 keeps, and 0x1000 is the first bit it drops, so the value is an exact tie
        // wherever the F16 result is normal. Below 2^-14 fewer bits survive and the patterns are
        // just more samples.
        std::uint32_t tie = static_cast<std::uint32_t>(102 + rng() % 41) << 23 |
                            static_cast<std::uint32_t>(rng() % 1024) << 13 | 0x1000u;
        for (std::int32_t d : {-1, 0, 1}) {
            // One f32 step down, the tie itself and one step up, so the result must change between
            // them.
            float f = std::bit_cast<float>(tie + static_cast<std::uint32_t>(d));
            put(f);
        }
    }
    if (wide) {
        // f32 rounding midpoints of random f64 values, and a hair either side of them: these decide
        // f64 -> f32 ties and the double rounding of f64 -> f16.
        for (int n = 0; n < 10000; ++n) {
            // The mask keeps the sign and the 23 fraction bits that an f32 holds, and clears the
            // other 29; bit 28 is then exactly half an f32 step. The exponent fields 870 to 1169
            // stand for 2^-153 to 2^146, so values that underflow or overflow an f32 are included.
            std::uint64_t b =
                (rng() & 0x800fffffe0000000ull) | (static_cast<std::uint64_t>(870 + rng() % 300) << 52) | (1ull << 28);
            // A single f64 step either way turns the tie into a value that must round down or up.
            for (std::int64_t d : {-1, 0, 1}) out.push_back(b + static_cast<std::uint64_t>(d));
        }
    }
    return out;
}

// Fills only lo, so it suits sources of up to 8 bytes; 64-bit complex inputs are built with cf64b.
std::vector<Elem> as_elems(const std::vector<std::uint64_t>& v) {
    std::vector<Elem> out;
    for (std::uint64_t b : v) out.push_back(bits(b));
    return out;
}

TEST(CastKernels, SampledIntegerSources) {
    // The fixed seed repeats the same samples on every run. The kinds share the generator, so
    // changing their order or the sample counts changes the inputs of the later ones.
    std::mt19937_64 rng(0xc0ffee);
    for (K k : {K::I32, K::U32, K::I64, K::U64}) { sweep(k, as_elems(int_samples(rng, int_width(k)))); }
}

TEST(CastKernels, SampledFloatSources) {
    std::mt19937_64 rng(20240601);
    sweep(K::F32, as_elems(float_samples(rng, false)));
    // Continues the same generator after the F32 samples, so these inputs depend on how many
    // numbers were drawn before.
    sweep(K::F64, as_elems(float_samples(rng, true)));
}

TEST(CastKernels, SampledComplexSources) {
    std::mt19937_64 rng(77);
    std::vector<std::uint64_t> parts32 = float_samples(rng, false);
    std::vector<std::uint64_t> parts64 = float_samples(rng, true);
    // Pair parts at random, with zero parts of either sign mixed in so that the bool test sees both sides.
    auto pick = [&](const std::vector<std::uint64_t>& parts, std::uint64_t negative_zero) {
        // A quarter of the picks are +0, a quarter -0 and half come from the samples. Both parts
        // are then zero in about one element of four, which is the only case that gives false.
        switch (rng() % 4) {
            case 0:
                // The explicit type is needed: every return in the lambda must deduce the same
                // type, and a plain 0 would be an int.
                return std::uint64_t{0};
            case 1:
                return negative_zero;
            default:
                return parts[rng() % parts.size()];
        }
    };
    std::vector<Elem> c32s, c64s;
    for (int n = 0; n < 40000; ++n) {
        // The cast drops the bits above 32 that some float samples carry; left in, they would
        // spill from the real part into the imaginary one.
        c32s.push_back(cf32b(static_cast<std::uint32_t>(pick(parts32, 0x80000000)),
                             static_cast<std::uint32_t>(pick(parts32, 0x80000000))));
        // Bit 63 alone is the pattern of a double -0.0.
        c64s.push_back(cf64b(pick(parts64, 1ull << 63), pick(parts64, 1ull << 63)));
    }
    sweep(K::ComplexF32, c32s);
    sweep(K::ComplexF64, c64s);
}

}  // namespace
