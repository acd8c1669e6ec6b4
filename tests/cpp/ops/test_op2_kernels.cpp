// Arithmetic kernels element by element: the admitted list, the worked edge values as data, integers against
// wide exact arithmetic, floats against the processor's IEEE operations and libm, complex numbers against a
// step-by-step reference, f16 against exact results rounded once, and the division faults.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/op2_kernels.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using qel::c32;
using qel::c64;
using qel::f16;
using qel::element_type::kind_of;
using qel::ops::op2::AddKernel;
using qel::ops::op2::AdmittedArith;
using qel::ops::op2::arith_output_t;
using qel::ops::op2::DivKernel;
using qel::ops::op2::kernel_may_fault_v;
using qel::ops::op2::MulKernel;
using qel::ops::op2::PowKernel;
using qel::ops::op2::SubKernel;
using K = qel::ScalarKind;
using i128 = __int128;
using u128 = unsigned __int128;

// Passes a value through memory so that nothing here is folded at compile time: the tests must see what the
// processor does (default NaN, NaN quieting, rounding).
template <class T>
T opaque(T x) {
    asm volatile("" : "+m"(x));
    return x;
}

template <class Kernel, class A, class B>
auto run(A a, B b) {
    return Kernel{}(opaque(a), opaque(b));
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
float f32_of(std::uint32_t b) { return std::bit_cast<float>(b); }
double f64_of(std::uint64_t b) { return std::bit_cast<double>(b); }

// The kernels by name, for the tables of cases. A new kernel of the list gets its name here, in op_of and in
// op_name; the compiler points at each (op_of's assertion, -Wswitch), and at every switch below that must
// handle it.
enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div, Pow };

template <class Kernel>
constexpr ArithOp op_of() {
    if constexpr (std::is_same_v<Kernel, AddKernel>) {
        return ArithOp::Add;
    } else if constexpr (std::is_same_v<Kernel, SubKernel>) {
        return ArithOp::Sub;
    } else if constexpr (std::is_same_v<Kernel, MulKernel>) {
        return ArithOp::Mul;
    } else if constexpr (std::is_same_v<Kernel, DivKernel>) {
        return ArithOp::Div;
    } else {
        static_assert(std::is_same_v<Kernel, PowKernel>, "an arithmetic kernel");
        return ArithOp::Pow;
    }
}

const char* op_name(ArithOp op) {
    switch (op) {
        case ArithOp::Add:
            return "add";
        case ArithOp::Sub:
            return "sub";
        case ArithOp::Mul:
            return "mul";
        case ArithOp::Div:
            return "div";
        case ArithOp::Pow:
            return "pow";
    }
    return "?";
}

// The kernel `op` names on a and b, where the list admits it for their types: the dispatch of every table of
// cases, from the one list. Each admitted combination's output has the type of its first input.
template <class A, class B>
std::optional<A> run_admitted(ArithOp op, A a, B b) {
#define QEL_RUN_ADMITTED_(Kernel, InA, InB, Out)                      \
    if constexpr (std::is_same_v<A, InA> && std::is_same_v<B, InB>) { \
        static_assert(std::is_same_v<Out, InA>);                      \
        if (op == op_of<Kernel>()) return run<Kernel>(a, b);          \
    }
    QEL_FOR_EACH_ARITH_COMBINATION(QEL_RUN_ADMITTED_)
#undef QEL_RUN_ADMITTED_
    return std::nullopt;
}

// The same, failing the test where the list does not admit `op` for these types.
template <class A, class B>
A run_op(ArithOp op, A a, B b) {
    const std::optional<A> result = run_admitted(op, a, b);
    if (!result) {
        ADD_FAILURE() << op_name(op) << " is not admitted for these input types";
        return A{};
    }
    return *result;
}

// ---------------------------------------------------------------------------------------------------------
// The admitted list

// The list's combinations in its order, as (kernel, first input, second input, output).
struct ArithCombination {
    ArithOp op;
    K a;
    K b;
    K out;
};
#define ARITH_COMBINATION_(Kernel, A, B, Out) ArithCombination{op_of<Kernel>(), kind_of<A>, kind_of<B>, kind_of<Out>},
constexpr ArithCombination ARITH_COMBINATIONS[] = {QEL_FOR_EACH_ARITH_COMBINATION(ARITH_COMBINATION_)};
#undef ARITH_COMBINATION_

static_assert(AdmittedArith<AddKernel, c64, c64> && AdmittedArith<DivKernel, std::int8_t, std::int8_t>);
static_assert(AdmittedArith<PowKernel, std::uint64_t, std::uint32_t> && AdmittedArith<PowKernel, float, std::int32_t>);
static_assert(!AdmittedArith<AddKernel, qel::Bool, qel::Bool> && !AdmittedArith<DivKernel, qel::Bool, qel::Bool>);
static_assert(!AdmittedArith<AddKernel, std::int8_t, std::uint8_t>);
static_assert(!AdmittedArith<PowKernel, f16, f16> && !AdmittedArith<PowKernel, c64, c64>);
static_assert(!AdmittedArith<PowKernel, std::int8_t, std::int8_t> && !AdmittedArith<PowKernel, float, std::uint32_t>);
static_assert(!AdmittedArith<PowKernel, std::uint64_t, std::uint64_t> && !AdmittedArith<PowKernel, double, float>);
static_assert(std::is_same_v<arith_output_t<PowKernel, std::int16_t, std::uint16_t>, std::int16_t>);
static_assert(std::is_same_v<arith_output_t<PowKernel, double, std::int32_t>, double>);
static_assert(std::is_same_v<decltype(MulKernel{}(f16{}, f16{})), f16>);
static_assert(kernel_may_fault_v<DivKernel, std::int64_t, std::int64_t> &&
              kernel_may_fault_v<DivKernel, std::uint8_t, std::uint8_t>);
static_assert(!kernel_may_fault_v<DivKernel, float, float> && !kernel_may_fault_v<DivKernel, c32, c32> &&
              !kernel_may_fault_v<DivKernel, f16, f16> && !kernel_may_fault_v<MulKernel, std::int8_t, std::int8_t> &&
              !kernel_may_fault_v<PowKernel, std::int8_t, std::uint8_t>);
static_assert(std::is_empty_v<AddKernel> && std::is_empty_v<PowKernel>);

TEST(Op2Kernels, AdmittedCombinationsFollowTheDispatchTables) {
    const std::vector<K> numeric = {K::U8,  K::I8,  K::U16, K::I16, K::U32,        K::I32,       K::U64,
                                    K::I64, K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64};
    const std::vector<K> divide = {K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64, K::U8, K::I8,
                                   K::U16, K::I16, K::U32, K::I32,        K::U64,        K::I64};
    const std::vector<std::pair<K, K>> power = {{K::U8, K::U8},   {K::I8, K::U8},   {K::U16, K::U16}, {K::I16, K::U16},
                                                {K::U32, K::U32}, {K::I32, K::U32}, {K::U64, K::U32}, {K::I64, K::U32},
                                                {K::F32, K::I32}, {K::F32, K::F32}, {K::F64, K::I32}, {K::F64, K::F64}};
    std::vector<std::tuple<ArithOp, K, K, K>> want;
    for (ArithOp op : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul})
        for (K k : numeric) want.emplace_back(op, k, k, k);
    for (K k : divide) want.emplace_back(ArithOp::Div, k, k, k);
    for (auto [base, exponent] : power) want.emplace_back(ArithOp::Pow, base, exponent, base);

    ASSERT_EQ(std::size(ARITH_COMBINATIONS), want.size());
    std::set<std::tuple<ArithOp, K, K>> seen;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& c = ARITH_COMBINATIONS[i];
        EXPECT_EQ(std::make_tuple(c.op, c.a, c.b, c.out), want[i]) << "entry " << i;
        EXPECT_TRUE(seen.emplace(c.op, c.a, c.b).second) << "duplicate entry " << i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Integers: run any admitted integer combination on values given as wide integers.

template <class Kernel, class A, class B>
std::optional<i128> run_int_if(ArithOp op, K a_kind, K b_kind, i128 a, i128 b) {
    if constexpr (std::is_integral_v<A>) {
        if (op_of<Kernel>() == op && kind_of<A> == a_kind && kind_of<B> == b_kind)
            return static_cast<i128>(run<Kernel>(static_cast<A>(a), static_cast<B>(b)));
    }
    return std::nullopt;
}

// The output element, widened; inputs reduced modulo 2^w into their types first.
std::optional<i128> run_int(ArithOp op, K a_kind, K b_kind, i128 a, i128 b) {
    std::optional<i128> r;
#define QEL_RUN_INT_(Kernel, A, B, Out) \
    if (!r) r = run_int_if<Kernel, A, B>(op, a_kind, b_kind, a, b);
    QEL_FOR_EACH_ARITH_COMBINATION(QEL_RUN_INT_)
#undef QEL_RUN_INT_
    return r;
}

struct IntCase {
    ArithOp op;
    K kind;  // of the first input and the result
    i128 a;
    i128 b;
    i128 want;
};

K pow_exponent_kind(K base) {
    switch (base) {
        case K::U8:
        case K::I8:
            return K::U8;
        case K::U16:
        case K::I16:
            return K::U16;
        default:
            return K::U32;
    }
}

constexpr i128 I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr i128 I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr i128 U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr i128 TWO32 = i128(1) << 32;

// The worked values, every row in the element's own type.
const std::vector<IntCase> INT_CASES = {
    {ArithOp::Add, K::I8, 127, 1, -128},
    {ArithOp::Sub, K::I8, -128, 1, 127},
    {ArithOp::Mul, K::I8, 16, 16, 0},
    {ArithOp::Mul, K::I8, 15, 17, -1},
    {ArithOp::Mul, K::I8, -128, -1, -128},
    {ArithOp::Mul, K::I8, 100, 3, 44},
    {ArithOp::Add, K::U8, 255, 1, 0},
    {ArithOp::Sub, K::U8, 0, 1, 255},
    {ArithOp::Mul, K::U8, 16, 16, 0},
    {ArithOp::Mul, K::U8, 15, 17, 255},
    {ArithOp::Mul, K::U8, 200, 2, 144},
    {ArithOp::Mul, K::I16, 300, 300, 24464},
    {ArithOp::Mul, K::U16, 300, 300, 24464},
    {ArithOp::Mul, K::U16, 65535, 65535, 1},
    {ArithOp::Add, K::I16, 32767, 1, -32768},
    {ArithOp::Add, K::I32, 2147483647, 1, -2147483648ll},
    {ArithOp::Mul, K::I32, 65536, 65536, 0},
    {ArithOp::Sub, K::I32, 5, 7, -2},
    {ArithOp::Add, K::I64, I64_MAX, 1, I64_MIN},
    {ArithOp::Mul, K::I64, I64_MIN, -1, I64_MIN},
    {ArithOp::Mul, K::I64, TWO32, TWO32, 0},
    {ArithOp::Mul, K::I64, TWO32 + 1, TWO32 + 1, 8589934593ll},
    {ArithOp::Mul, K::I64, TWO32 - 1, TWO32 - 1, -8589934591ll},
    {ArithOp::Sub, K::U64, 0, 1, U64_MAX},
    // Division truncates toward zero, at every signed width.
    {ArithOp::Div, K::I8, -7, 2, -3},
    {ArithOp::Div, K::I16, 7, -2, -3},
    {ArithOp::Div, K::I32, -7, 2, -3},
    {ArithOp::Div, K::I32, 7, -2, -3},
    {ArithOp::Div, K::I32, -7, -2, 3},
    {ArithOp::Div, K::I32, 7, 2, 3},
    {ArithOp::Div, K::I32, 0, 5, 0},
    {ArithOp::Div, K::I64, -7, -2, 3},
    {ArithOp::Div, K::I8, -128, 1, -128},
    {ArithOp::Div, K::I8, -128, 2, -64},
    {ArithOp::Div, K::I8, 127, -1, -127},
    {ArithOp::Div, K::I16, -32768, 1, -32768},
    {ArithOp::Div, K::I64, I64_MIN, 1, I64_MIN},
    {ArithOp::Div, K::U8, 255, 2, 127},
    {ArithOp::Div, K::U8, 255, 1, 255},
    {ArithOp::Div, K::U16, 65535, 1, 65535},
    {ArithOp::Div, K::U32, 4294967295ll, 1, 4294967295ll},
    {ArithOp::Div, K::U64, U64_MAX, 1, U64_MAX},
    {ArithOp::Div, K::U64, U64_MAX, TWO32 + 1, TWO32 - 1},
    {ArithOp::Div, K::U64, U64_MAX, 2, I64_MAX},
    {ArithOp::Div, K::I64, -(i128(1) << 62) - 1, i128(1) << 31, -(i128(1) << 31)},
    // Powers wrap; x^0 = 1 for every x, 0^0 included.
    {ArithOp::Pow, K::I8, 0, 0, 1},
    {ArithOp::Pow, K::U64, 0, 0, 1},
    {ArithOp::Pow, K::I32, -5, 0, 1},
    {ArithOp::Pow, K::I16, 0, 7, 0},
    {ArithOp::Pow, K::U32, 1, 4294967295ll, 1},
    {ArithOp::Pow, K::I64, -1, 1000, 1},
    {ArithOp::Pow, K::I64, -1, 1001, -1},
    {ArithOp::Pow, K::I8, 3, 5, -13},
    {ArithOp::Pow, K::I8, 2, 7, -128},
    {ArithOp::Pow, K::I8, 2, 8, 0},
    {ArithOp::Pow, K::I8, -2, 7, -128},
    {ArithOp::Pow, K::I8, -128, 2, 0},
    {ArithOp::Pow, K::U8, 3, 5, 243},
    {ArithOp::Pow, K::U8, 255, 255, 255},
    {ArithOp::Pow, K::U8, 3, 255, 171},
    {ArithOp::Pow, K::I16, 3, 11, -19461},
    {ArithOp::Pow, K::I16, -3, 11, 19461},
    {ArithOp::Pow, K::U16, 3, 11, 46075},
    {ArithOp::Pow, K::I32, 3, 20, -808182895},
    {ArithOp::Pow, K::I32, 3, 21, 1870418611},
    {ArithOp::Pow, K::I32, 2, 31, -2147483648ll},
    {ArithOp::Pow, K::I32, 7, 4294967295ll, -1227133513},
    {ArithOp::Pow, K::U32, 7, 4294967295ll, 3067833783ll},
    {ArithOp::Pow, K::I64, 3, 40, -6289078614652622815ll},
    {ArithOp::Pow, K::I64, 2, 63, I64_MIN},
    {ArithOp::Pow, K::I64, 3, 4294967295ll, 830436559519656619ll},
    {ArithOp::Pow, K::U64, 3, 4294967295ll, 830436559519656619ll},
    {ArithOp::Pow, K::U64, 3, 41, (i128(18026252303ll) * 1000000000ll) + 461234787},
};

TEST(Op2Kernels, IntegerWorkedValues) {
    for (const IntCase& c : INT_CASES) {
        K b_kind = c.op == ArithOp::Pow ? pow_exponent_kind(c.kind) : c.kind;
        std::optional<i128> got = run_int(c.op, c.kind, b_kind, c.a, c.b);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == c.want) << op_name(c.op) << " " << qel::dtype::scalar_kind_name(c.kind) << " "
                                    << static_cast<long long>(c.a) << ", " << static_cast<long long>(c.b) << " gave "
                                    << static_cast<long long>(*got);
    }
}

template <class T>
class Op2IntegerKernels : public ::testing::Test {};
using IntegerTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                      std::uint32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(Op2IntegerKernels, IntegerTypes);

// Random bit patterns, a quarter of them replaced by edge values; for floats, half of them replaced by values
// of moderate magnitude, so that sums and quotients round instead of saturating or vanishing.
template <class T>
std::vector<T> sample(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<T> edges = qel::testing::level_diff::edge_values<T>();
    std::vector<T> v;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t r = rng();
        T x;
        std::uint64_t pattern = rng();
        std::memcpy(&x, &pattern, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            if (r % 4 >= 2)
                x = std::ldexp(static_cast<T>(static_cast<double>(rng() >> 11) * 0x1p-53) + T(0.5),
                               static_cast<int>(rng() % 41) - 20) *
                    (r & 16 ? T(-1) : T(1));
        }
        v.push_back(r % 4 == 0 ? edges[(r >> 8) % edges.size()] : x);
    }
    return v;
}

// The exact value reduced modulo 2^w and read back as T.
template <class T>
T reduce(u128 exact) {
    return static_cast<T>(exact);
}

TYPED_TEST(Op2IntegerKernels, AddSubMulWrapLikeWideExactArithmetic) {
    using T = TypeParam;
    std::vector<T> as = sample<T>(20000, 1), bs = sample<T>(20000, 2);
    for (std::size_t i = 0; i < as.size(); ++i) {
        i128 a = as[i], b = bs[i];
        ASSERT_EQ(run<AddKernel>(as[i], bs[i]), reduce<T>(static_cast<u128>(a + b))) << i;
        ASSERT_EQ(run<SubKernel>(as[i], bs[i]), reduce<T>(static_cast<u128>(a - b))) << i;
        // The 128-bit product of two 64-bit values is exact in the unsigned type; its low bits are the
        // low bits of the true product for signed operands too.
        ASSERT_EQ(run<MulKernel>(as[i], bs[i]), reduce<T>(static_cast<u128>(a) * static_cast<u128>(b))) << i;
    }
}

TYPED_TEST(Op2IntegerKernels, SignedAndUnsignedGiveTheSameBits) {
    using T = TypeParam;
    using U = std::make_unsigned_t<T>;
    using S = std::make_signed_t<T>;
    std::vector<T> as = sample<T>(5000, 3), bs = sample<T>(5000, 4);
    for (std::size_t i = 0; i < as.size(); ++i) {
        U ua = static_cast<U>(as[i]), ub = static_cast<U>(bs[i]);
        S sa = static_cast<S>(as[i]), sb = static_cast<S>(bs[i]);
        ASSERT_EQ(run<AddKernel>(ua, ub), static_cast<U>(run<AddKernel>(sa, sb)));
        ASSERT_EQ(run<SubKernel>(ua, ub), static_cast<U>(run<SubKernel>(sa, sb)));
        ASSERT_EQ(run<MulKernel>(ua, ub), static_cast<U>(run<MulKernel>(sa, sb)));
    }
}

// The defining property of truncated division, checked in wide arithmetic: a = q·b + r with |r| < |b| and r
// zero or of a's sign.
TYPED_TEST(Op2IntegerKernels, DivisionTruncatesTowardZero) {
    using T = TypeParam;
    std::vector<T> as = sample<T>(20000, 5), bs = sample<T>(20000, 6);
    // Small divisors too, where the remainder decides the truncation.
    for (int d = -9; d <= 9; ++d) {
        for (T a : qel::testing::level_diff::edge_values<T>()) {
            as.push_back(a);
            bs.push_back(static_cast<T>(d));
        }
    }
    for (std::size_t i = 0; i < as.size(); ++i) {
        T a = as[i], b = bs[i];
        if (qel::ops::op2::div_fault(a, b) != qel::ops::op2::DivFault::None) continue;
        i128 q = run<DivKernel>(a, b);
        i128 r = i128(a) - q * i128(b);
        i128 abs_r = r < 0 ? -r : r, abs_b = b < T(0) ? -i128(b) : i128(b);
        ASSERT_TRUE(abs_r < abs_b && (r == 0 || (r < 0) == (a < T(0))))
            << static_cast<long long>(a) << " / " << static_cast<long long>(b) << " gave " << static_cast<long long>(q);
    }
}

// x^e modulo 2^w by left-to-right squaring in 128 bits: a different route from the kernel's.
template <class T>
T reference_pow(T x, std::uint32_t e) {
    u128 r = 1;
    for (int bit = 31; bit >= 0; --bit) {
        r = r * r;
        if ((e >> bit) & 1u) r = r * static_cast<u128>(static_cast<i128>(x));
    }
    return reduce<T>(r);
}

TYPED_TEST(Op2IntegerKernels, PowerWrapsLikeWideExactArithmetic) {
    using T = TypeParam;
    using E = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>;
    std::vector<T> xs = sample<T>(5000, 7);
    std::vector<E> es = sample<E>(5000, 8);
    std::mt19937_64 rng(9);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        E e = i % 2 == 0 ? es[i] : static_cast<E>(rng() % 70);  // short exponents as well as long ones
        ASSERT_EQ(run<PowKernel>(xs[i], e), reference_pow(xs[i], e))
            << static_cast<long long>(xs[i]) << " ^ " << static_cast<unsigned long long>(e);
        using U = std::make_unsigned_t<T>;
        using S = std::make_signed_t<T>;
        ASSERT_EQ(static_cast<U>(run<PowKernel>(static_cast<S>(xs[i]), e)), run<PowKernel>(static_cast<U>(xs[i]), e));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Division faults

struct FaultCase {
    K kind;
    i128 a;
    i128 b;
    const char* message;
};

std::string fault_text(K kind, i128 a, i128 b) {
    try {
        run_int(ArithOp::Div, kind, kind, a, b);
    } catch (const qel::Panic& p) { return p.message; }
    return "<no fault>";
}

TEST(Op2Kernels, IntegerDivisionFaults) {
    const char* zero = "attempt to divide by zero";
    const char* overflow = "attempt to divide with overflow";
    const std::vector<FaultCase> cases = {
        {K::I8, -128, -1, overflow},
        {K::I16, -32768, -1, overflow},
        {K::I32, -2147483648ll, -1, overflow},
        {K::I64, I64_MIN, -1, overflow},
        // The zero divisor is tested first: the minimum over 0 is a division by zero.
        {K::I8, -128, 0, zero},
        {K::I64, I64_MIN, 0, zero},
        {K::I32, 0, 0, zero},
        {K::I16, 5, 0, zero},
        {K::U8, 255, 0, zero},
        {K::U16, 0, 0, zero},
        {K::U32, 7, 0, zero},
        {K::U64, U64_MAX, 0, zero},
        // Unsigned types have no overflow: the maximum over the all-ones pattern is 1.
        {K::U8, 255, 255, nullptr},
        {K::U64, U64_MAX, U64_MAX, nullptr},
    };
    for (const FaultCase& c : cases) {
        std::string want = c.message != nullptr ? c.message : "<no fault>";
        EXPECT_EQ(fault_text(c.kind, c.a, c.b), want)
            << qel::dtype::scalar_kind_name(c.kind) << " " << static_cast<long long>(c.a) << " / "
            << static_cast<long long>(c.b);
    }
}

// ---------------------------------------------------------------------------------------------------------
// f32 and f64

template <class F>
struct FloatCase {
    ArithOp op;
    F a;
    F b;
    F want;  // compared bit for bit
};

constexpr float F32_INF = std::numeric_limits<float>::infinity();
constexpr double F64_INF = std::numeric_limits<double>::infinity();
const float F32_DEFAULT_NAN = f32_of(0xffc00000u);
const double F64_DEFAULT_NAN = f64_of(0xfff8000000000000ull);

template <class F>
void check_float_cases(const std::vector<FloatCase<F>>& cases) {
    for (const FloatCase<F>& c : cases) {
        F got = run_op(c.op, c.a, c.b);
        EXPECT_EQ(bits(got), bits(c.want))
            << op_name(c.op) << " " << fmt::format("{} {}: got {} want {}", c.a, c.b, got, c.want);
    }
}

TEST(Op2Kernels, F32WorkedValues) {
    const float sub_min = std::numeric_limits<float>::denorm_min();
    check_float_cases<float>({
        {ArithOp::Add, 16777216.0f, 1.0f, 16777216.0f},  // a tie, to even
        {ArithOp::Add, 16777216.0f, 3.0f, 16777220.0f},
        {ArithOp::Mul, std::numeric_limits<float>::max(), 2.0f, F32_INF},
        {ArithOp::Mul, sub_min, 0.5f, 0.0f},  // a tie, to even
        {ArithOp::Mul, 3 * sub_min, 0.5f, 2 * sub_min},
        {ArithOp::Mul, 1e38f, 10.0f, F32_INF},
        {ArithOp::Mul, 0x1p-126f, 0.25f, 0x1p-128f},  // subnormal, not flushed
        {ArithOp::Add, -0.0f, 0.0f, 0.0f},
        {ArithOp::Add, -0.0f, -0.0f, -0.0f},
        {ArithOp::Mul, -0.0f, 5.0f, -0.0f},
        {ArithOp::Sub, 1.0f, 1.0f, 0.0f},
        {ArithOp::Sub, -0.0f, 0.0f, -0.0f},
        {ArithOp::Sub, F32_INF, F32_INF, F32_DEFAULT_NAN},
        {ArithOp::Add, F32_INF, -F32_INF, F32_DEFAULT_NAN},
        {ArithOp::Mul, 0.0f, F32_INF, F32_DEFAULT_NAN},
        {ArithOp::Div, 1.0f, 0.0f, F32_INF},
        {ArithOp::Div, -1.0f, 0.0f, -F32_INF},
        {ArithOp::Div, 1.0f, -0.0f, -F32_INF},
        {ArithOp::Div, 0.0f, 0.0f, F32_DEFAULT_NAN},
        {ArithOp::Div, F32_INF, -F32_INF, F32_DEFAULT_NAN},
        {ArithOp::Div, 1.0f, 3.0f, 0x1.555556p-2f},
        {ArithOp::Div, 0x1p-126f, 8.0f, 0x1p-129f},
        // A signalling NaN comes back quiet with sign and payload, in either position.
        {ArithOp::Add, f32_of(0x7f800001u), 1.0f, f32_of(0x7fc00001u)},
        {ArithOp::Mul, 2.0f, f32_of(0xff800123u), f32_of(0xffc00123u)},
        {ArithOp::Div, f32_of(0xffa00000u), 0.0f, f32_of(0xffe00000u)},
        // Two NaNs: subtraction and division give the first operand's.
        {ArithOp::Sub, f32_of(0x7f800001u), f32_of(0xffc00002u), f32_of(0x7fc00001u)},
        {ArithOp::Div, f32_of(0xff800005u), f32_of(0x7fc00009u), f32_of(0xffc00005u)},
    });
}

TEST(Op2Kernels, F64WorkedValues) {
    check_float_cases<double>({
        {ArithOp::Add, 0x1p53, 1.0, 0x1p53},  // a tie, to even
        {ArithOp::Add, 0.1, 0.2, 0.30000000000000004},
        {ArithOp::Sub, 1.0, 0.5, 0.5},
        {ArithOp::Add, -0.0, 0.0, 0.0},
        {ArithOp::Add, -0.0, -0.0, -0.0},
        {ArithOp::Mul, -0.0, 5.0, -0.0},
        {ArithOp::Sub, F64_INF, F64_INF, F64_DEFAULT_NAN},
        {ArithOp::Add, -F64_INF, F64_INF, F64_DEFAULT_NAN},
        {ArithOp::Mul, F64_INF, 0.0, F64_DEFAULT_NAN},
        {ArithOp::Div, 0.0, -0.0, F64_DEFAULT_NAN},
        {ArithOp::Div, -F64_INF, F64_INF, F64_DEFAULT_NAN},
        {ArithOp::Div, 1.0, -0.0, -F64_INF},
        {ArithOp::Div, 1.0, 3.0, 0x1.5555555555555p-2},
        {ArithOp::Div, 0x1p-1022, 16.0, 0x1p-1026},
        {ArithOp::Mul, f64_of(0x7ff0000000000001ull), 1.0, f64_of(0x7ff8000000000001ull)},
        {ArithOp::Sub, f64_of(0xfff4000000000000ull), f64_of(0x7ff0000000000003ull), f64_of(0xfffc000000000000ull)},
        {ArithOp::Div, f64_of(0x7ff0000000000007ull), f64_of(0x7ff8000000000001ull), f64_of(0x7ff8000000000007ull)},
    });
}

// Bit for bit, except that where two NaNs meet either may come out: any NaN matches a NaN
// (only for the operations that may choose; callers compare the others exactly).
template <class F>
bool same_part(F got, F want) {
    return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want));
}

template <class F>
class Op2FloatKernels : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Op2FloatKernels, FloatTypes);

// One IEEE operation of the element's own precision: the same bits as the processor's operators.
TYPED_TEST(Op2FloatKernels, OneOperationOfTheElementsPrecision) {
    using F = TypeParam;
    std::vector<F> as = sample<F>(50000, 10), bs = sample<F>(50000, 11);
    for (std::size_t i = 0; i < as.size(); ++i) {
        F a = as[i], b = bs[i];
        ASSERT_PRED2(same_part<F>, run<AddKernel>(a, b), opaque(a) + opaque(b)) << a << " + " << b;
        ASSERT_EQ(bits(run<SubKernel>(a, b)), bits(opaque(a) - opaque(b))) << a << " - " << b;
        ASSERT_PRED2(same_part<F>, run<MulKernel>(a, b), opaque(a) * opaque(b)) << a << " * " << b;
        ASSERT_EQ(bits(run<DivKernel>(a, b)), bits(opaque(a) / opaque(b))) << a << " / " << b;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Powers of float bases

template <class F>
struct IntPowCase {
    F x;
    std::int32_t m;
    F want;  // compared bit for bit
};

template <class F>
void check_int_pow_cases(const std::vector<IntPowCase<F>>& cases) {
    for (const IntPowCase<F>& c : cases) {
        F got = run<PowKernel>(c.x, c.m);
        EXPECT_EQ(bits(got), bits(c.want)) << fmt::format("{} ^ {}: got {} want {}", c.x, c.m, got, c.want);
    }
}

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

template <class F>
std::vector<IntPowCase<F>> shared_int_pow_cases() {
    constexpr F inf = std::numeric_limits<F>::infinity();
    const F nan = std::numeric_limits<F>::quiet_NaN();
    return {
        {nan, 0, F(1)},
        {inf, 0, F(1)},
        {-inf, 0, F(1)},
        {F(0), 0, F(1)},
        {F(2.5), 1, F(2.5)},
        {F(-3), 1, F(-3)},
        {F(3), -1, opaque(F(1)) / opaque(F(3))},
        {F(-0.0), 2, F(0)},
        {F(-0.0), 3, F(-0.0)},
        {F(-0.0), -1, -inf},
        {F(0), -2, inf},
        {inf, -1, F(0)},
        {-inf, 3, -inf},
        {-inf, -3, F(-0.0)},
        {F(1), I32_MIN, F(1)},
        {F(1), 2147483647, F(1)},
        {F(-1), I32_MIN, F(1)},
        {F(-1), -3, F(-1)},
        {F(2), I32_MIN, F(0)},
        {F(0.5), I32_MIN, inf},
        {F(-2), 5, F(-32)},
        {F(2), -3, F(0.125)},
    };
}

// A rounding at every product and the reciprocal last: not a correctly rounded power.
TEST(Op2Kernels, FloatIntegerPowerWorkedValues) {
    auto f32_cases = shared_int_pow_cases<float>();
    float f32_3_20 = static_cast<float>(3486784401.0);  // 3^20 rounded once
    f32_cases.push_back({3.0f, 20, std::nextafter(f32_3_20, 0.0f)});
    f32_cases.push_back({2.0f, -128, 0.0f});  // 2^128 overflows before the reciprocal
    f32_cases.push_back({2.0f, -126, 0x1p-126f});
    check_int_pow_cases(f32_cases);

    auto f64_cases = shared_int_pow_cases<double>();
    f64_cases.push_back({10.0, 33, std::nextafter(1e33, F64_INF)});
    f64_cases.push_back({2.0, -1024, 0.0});
    f64_cases.push_back({2.0, -1022, 0x1p-1022});
    check_int_pow_cases(f64_cases);
}

// Where every product is exact the power is exact, and a negative exponent is one rounded reciprocal of it.
TYPED_TEST(Op2FloatKernels, IntegerPowerExactWhereProductsAre) {
    using F = TypeParam;
    const double limit = std::is_same_v<F, float> ? 0x1p24 : 0x1p53;
    for (int x = -12; x <= 12; ++x) {
        double exact = 1;
        for (std::int32_t m = 0; m < 60 && std::fabs(exact) <= limit; ++m) {
            ASSERT_EQ(run<PowKernel>(F(x), m), F(exact)) << x << " ^ " << m;
            if (x != 0) {
                ASSERT_EQ(bits(run<PowKernel>(F(x), -m)), bits(opaque(F(1)) / opaque(F(exact)))) << x << " ^ " << -m;
            }
            exact *= x;
        }
    }
}

// A float exponent is one call of the C library's powf or pow, nothing adjusted.
TYPED_TEST(Op2FloatKernels, FloatExponentIsTheLibraryPower) {
    using F = TypeParam;
    F (*volatile library)(F, F) = [](F x, F y) -> F {
        if constexpr (std::is_same_v<F, float>)
            return ::powf(x, y);
        else
            return ::pow(x, y);
    };
    std::vector<F> xs = sample<F>(20000, 12), ys = sample<F>(20000, 13);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        F y = i % 3 == 0 ? std::trunc(ys[i]) : ys[i];
        ASSERT_EQ(bits(run<PowKernel>(xs[i], y)), bits(library(xs[i], y))) << xs[i] << " ^ " << y;
    }
    const F nan = std::numeric_limits<F>::quiet_NaN();
    EXPECT_EQ(run<PowKernel>(nan, F(0)), F(1));
    EXPECT_EQ(run<PowKernel>(F(1), nan), F(1));
    EXPECT_TRUE(std::isnan(run<PowKernel>(F(-8), F(1) / F(3))));
    EXPECT_EQ(run<PowKernel>(F(2), F(10)), F(1024));
}

// ---------------------------------------------------------------------------------------------------------
// Complex numbers

// Each step of the textbook formulas rounded on its own, as a Python program over floats computes it
// (volatile forces every intermediate into its own precision and keeps the steps apart).
template <class F>
qel::Complex<F> reference_mul(qel::Complex<F> x, qel::Complex<F> y) {
    volatile F ac = x.re * y.re, bd = x.im * y.im, bc = x.im * y.re, ad = x.re * y.im;
    volatile F re = ac - bd, im = bc + ad;
    return {re, im};
}

template <class F>
qel::Complex<F> reference_div(qel::Complex<F> x, qel::Complex<F> y) {
    volatile F cc = y.re * y.re, dd = y.im * y.im;
    volatile F denominator = cc + dd;
    volatile F ac = x.re * y.re, bd = x.im * y.im, bc = x.im * y.re, ad = x.re * y.im;
    volatile F re_num = ac + bd, im_num = bc - ad;
    volatile F re = re_num / denominator, im = im_num / denominator;
    return {re, im};
}

template <class F>
std::string show(qel::Complex<F> z) {
    return fmt::format("({:a}, {:a})", z.re, z.im);
}

template <class F>
class Op2ComplexKernels : public ::testing::Test {};
TYPED_TEST_SUITE(Op2ComplexKernels, FloatTypes);

TYPED_TEST(Op2ComplexKernels, StepByStepTextbookFormulas) {
    using F = TypeParam;
    using C = qel::Complex<F>;
    std::vector<F> parts = sample<F>(4 * 30000, 14);
    for (std::size_t i = 0; i + 3 < parts.size(); i += 4) {
        C x{parts[i], parts[i + 1]}, y{parts[i + 2], parts[i + 3]};
        C add = run<AddKernel>(x, y), sub = run<SubKernel>(x, y), mul = run<MulKernel>(x, y),
          div = run<DivKernel>(x, y);
        C want_add{opaque(x.re) + opaque(y.re), opaque(x.im) + opaque(y.im)};
        C want_sub{opaque(x.re) - opaque(y.re), opaque(x.im) - opaque(y.im)};
        C want_mul = reference_mul(x, y), want_div = reference_div(x, y);
        ASSERT_TRUE(same_part(add.re, want_add.re) && same_part(add.im, want_add.im)) << show(x) << " + " << show(y);
        // Subtraction always carries the first operand's NaN: exact bits.
        ASSERT_TRUE(bits(sub.re) == bits(want_sub.re) && bits(sub.im) == bits(want_sub.im))
            << show(x) << " - " << show(y);
        ASSERT_TRUE(same_part(mul.re, want_mul.re) && same_part(mul.im, want_mul.im))
            << show(x) << " * " << show(y) << " gave " << show(mul) << " want " << show(want_mul);
        ASSERT_TRUE(same_part(div.re, want_div.re) && same_part(div.im, want_div.im))
            << show(x) << " / " << show(y) << " gave " << show(div) << " want " << show(want_div);
    }
}

template <class F>
struct ComplexCase {
    ArithOp op;
    qel::Complex<F> a;
    qel::Complex<F> b;
    qel::Complex<F> want;  // bit for bit; a NaN part matches any NaN
};

template <class F>
void check_complex_cases(const std::vector<ComplexCase<F>>& cases) {
    for (const ComplexCase<F>& c : cases) {
        const qel::Complex<F> got = run_op(c.op, c.a, c.b);
        EXPECT_TRUE(same_part(got.re, c.want.re) && same_part(got.im, c.want.im))
            << show(c.a) << " " << op_name(c.op) << " " << show(c.b) << ": got " << show(got) << " want "
            << show(c.want);
    }
}

TEST(Op2Kernels, ComplexF64WorkedValues) {
    const double inf = F64_INF, nan = std::numeric_limits<double>::quiet_NaN();
    const double e = 0x1p-27;
    check_complex_cases<double>({
        {ArithOp::Sub, {5, 7}, {2, 3}, {3, 4}},
        {ArithOp::Div, {1, 0}, {0, 1}, {0, -1}},
        {ArithOp::Mul, {0, 1}, {0, 1}, {-1, 0}},
        {ArithOp::Div, {3, 4}, {3, 4}, {1, 0}},
        {ArithOp::Div, {2, 3}, {1, 0}, {2, 3}},
        {ArithOp::Mul, {1.5, -2.25}, {0.75, 2}, {5.625, 1.3125}},
        // A zero divisor gives NaN in both parts, never an infinity.
        {ArithOp::Div, {1, 2}, {0, 0}, {nan, nan}},
        {ArithOp::Div, {0, 0}, {0, 0}, {nan, nan}},
        {ArithOp::Div, {-3, 0}, {0, 0}, {nan, nan}},
        {ArithOp::Div, {1, 2}, {-0.0, 0}, {nan, nan}},
        {ArithOp::Div, {1, 0}, {inf, 0}, {nan, nan}},
        {ArithOp::Div, {0, 0}, {inf, 0}, {nan, nan}},
        {ArithOp::Div, {1, 1}, {inf, inf}, {nan, nan}},
        {ArithOp::Div, {inf, 0}, {1, 0}, {inf, nan}},
        {ArithOp::Div, {inf, 0}, {2, 1}, {inf, -inf}},
        {ArithOp::Div, {inf, inf}, {1, 0}, {nan, nan}},
        {ArithOp::Div, {1, 1}, {nan, 0}, {nan, nan}},
        {ArithOp::Div, {nan, 0}, {1, 0}, {nan, nan}},
        {ArithOp::Div, {1, nan}, {2, 0}, {nan, nan}},
        {ArithOp::Mul, {nan, 0}, {0, 0}, {nan, nan}},
        {ArithOp::Add, {nan, 1}, {1, 1}, {nan, 2}},
        // The denominator is not scaled: it overflows or underflows first.
        {ArithOp::Div, {1, 1}, {1e200, 0}, {0, 0}},
        {ArithOp::Div, {1e200, 1e200}, {1e200, 1e200}, {nan, nan}},
        {ArithOp::Div, {1, 0}, {1e-170, 0}, {inf, nan}},
        {ArithOp::Div, {1, 1}, {1e-170, 1e-170}, {inf, nan}},
        // Two true divisions, not the division of the parts nor a multiplication by a reciprocal.
        {ArithOp::Div, {0.1, 0}, {0.3, 0}, {0.3333333333333333, 0}},
        {ArithOp::Div, {3, 0}, {25, 0}, {0.12, 0}},
        // Nothing fused: the real part of a square near 1 + 1i cancels exactly.
        {ArithOp::Mul, {1 + e, 1}, {1 + e, 1}, {0x1p-26, 2 + 0x1p-26}},
        // No infinity is reconstructed.
        {ArithOp::Mul, {inf, 0}, {1, 0}, {inf, nan}},
        {ArithOp::Mul, {inf, inf}, {1, 1}, {nan, inf}},
        {ArithOp::Mul, {1e200, 0}, {1e200, 0}, {inf, 0}},
        // Signed zeros.
        {ArithOp::Div, {-0.0, 0}, {1, 0}, {0, 0}},
        {ArithOp::Div, {0, -0.0}, {1, 0}, {0, -0.0}},
        {ArithOp::Mul, {-0.0, 0}, {1, 0}, {-0.0, 0}},
        {ArithOp::Add, {-0.0, -0.0}, {0, -0.0}, {0, -0.0}},
        {ArithOp::Sub, {inf, 1}, {inf, 1}, {nan, 0}},
    });
}

TEST(Op2Kernels, ComplexF32WorkedValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = F32_INF;
    const float e = 0x1p-13f;
    check_complex_cases<float>({
        {ArithOp::Div, {1, 2}, {0, 0}, {nan, nan}},
        {ArithOp::Div, {1, 1}, {1e20f, 0}, {0, 0}},
        {ArithOp::Div, {1e20f, 1e20f}, {1e20f, 1e20f}, {nan, nan}},
        {ArithOp::Div, {1, 0}, {1e-25f, 0}, {inf, nan}},
        {ArithOp::Div, {1, 0}, {5, 0}, {0.20000000298023224f, 0}},
        // Neither fused nor computed in double: 2^-12 exactly.
        {ArithOp::Mul, {1 + e, 1}, {1 + e, 1}, {0x1p-12f, 2 + 0x1p-12f}},
    });
}

// ---------------------------------------------------------------------------------------------------------
// f16: through f32, rounded once

struct F16Case {
    ArithOp op;
    std::uint16_t a;
    std::uint16_t b;
    std::uint16_t want;
};

std::uint16_t run_f16(ArithOp op, std::uint16_t a, std::uint16_t b) {
    return run_op(op, f16::from_bits(a), f16::from_bits(b)).bits;
}

TEST(Op2Kernels, F16WorkedValues) {
    const std::vector<F16Case> cases = {
        {ArithOp::Add, 0x3c00, 0x1000, 0x3c00},                                          // 1 + 2^-11: a tie, to even
        {ArithOp::Add, 0x3c01, 0x1000, 0x3c02}, {ArithOp::Add, 0x7bff, 0x4c00, 0x7c00},  // 65504 + 16 = 65520 overflows
        {ArithOp::Add, 0x7bff, 0x4800, 0x7bff}, {ArithOp::Add, 0x7bff, 0x4bff, 0x7bff},
        {ArithOp::Mul, 0x7bff, 0x7bff, 0x7c00}, {ArithOp::Mul, 0x0001, 0x3800, 0x0000},  // 2^-25: a tie, to even
        {ArithOp::Mul, 0x0001, 0x3801, 0x0001}, {ArithOp::Mul, 0x0003, 0x3800, 0x0002},
        {ArithOp::Mul, 0x0001, 0x0001, 0x0000}, {ArithOp::Mul, 0x8001, 0x0001, 0x8000},
        {ArithOp::Div, 0x0400, 0x7bff, 0x0000}, {ArithOp::Add, 0x03ff, 0x0001, 0x0400},
        {ArithOp::Add, 0x0001, 0x0001, 0x0002}, {ArithOp::Add, 0x8000, 0x0000, 0x0000},
        {ArithOp::Add, 0x8000, 0x8000, 0x8000}, {ArithOp::Sub, 0x3c00, 0x3c00, 0x0000},
        {ArithOp::Div, 0x3c00, 0x8000, 0xfc00}, {ArithOp::Div, 0x3c00, 0x4000, 0x3800},
        {ArithOp::Div, 0x0000, 0x0000, 0xfe00}, {ArithOp::Div, 0x7c00, 0x7c00, 0xfe00},
        {ArithOp::Sub, 0x7c00, 0x7c00, 0xfe00}, {ArithOp::Add, 0x7c00, 0xfc00, 0xfe00},
        {ArithOp::Mul, 0x0000, 0x7c00, 0xfe00}, {ArithOp::Add, 0x7c01, 0x3c00, 0x7e01},
        {ArithOp::Mul, 0x4000, 0xfd55, 0xff55}, {ArithOp::Div, 0x7d00, 0x7e01, 0x7f00},  // two NaNs: the dividend's
        {ArithOp::Sub, 0x7e00, 0x7d00, 0x7e00},                                          // two NaNs: the minuend's
    };
    for (const F16Case& c : cases) {
        EXPECT_EQ(run_f16(c.op, c.a, c.b), c.want) << fmt::format("{:#06x} {} {:#06x}: got {:#06x} want {:#06x}", c.a,
                                                                  op_name(c.op), c.b, run_f16(c.op, c.a, c.b), c.want);
    }
}

bool f16_is_nan(std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// How a kernel rounds an f16 result, which decides how far from the exact result rounded once the sweep below
// lets it lie, in f16 units. Each new kernel of the list is one or the other (-Wswitch names it here):
// - Exact: computed in f32 by +, -, × or ÷, each exactly rounded, then narrowed; the f32 result rounds to the
//   same f16 as the exact one (the f16 reference says why), so no unit is allowed.
// - Library: computed through a C library f32 function (powf, atan2f, hypotf, ...), whose own rounding lies
//   within an f32 unit of the exact result: narrowed, a result that falls near half an f16 unit (a
//   cancellation, a tie) may round to the neighbour, so one unit is allowed.
enum class F16Rounding : std::uint8_t { Exact, Library };

F16Rounding f16_rounding(ArithOp op) {
    switch (op) {
        case ArithOp::Add:
        case ArithOp::Sub:
        case ArithOp::Mul:
        case ArithOp::Div:
            return F16Rounding::Exact;
        case ArithOp::Pow:
            return F16Rounding::Library;  // powf, for a float exponent
    }
    return F16Rounding::Exact;
}

// The f16 values in order as integers, so that neighbours differ by one (-0 and +0 too).
int f16_order(std::uint16_t h) { return (h & 0x8000) != 0 ? -static_cast<int>(h & 0x7fff) - 1 : static_cast<int>(h); }

// Whether `got` is `want` or, for a library-rounded kernel, its neighbour; a NaN only as itself.
bool f16_within_rounding(ArithOp op, std::uint16_t got, std::uint16_t want) {
    if (got == want) return true;
    if (f16_is_nan(got) || f16_is_nan(want) || f16_rounding(op) == F16Rounding::Exact) return false;
    return std::abs(f16_order(got) - f16_order(want)) <= 1;
}

// The exact result of the operation on the two f16 values, rounded once to f16. The f64 result of +, - and ×
// on f16 values is exact; a quotient rounded to f64 and then to f16 equals the once-rounded quotient since
// f64 carries more than twice f16's precision plus two bits. The f64 -> f16 narrowing is a separate
// conversion from the f32 one the kernels use. NaN operands: one NaN comes back quiet; two give the first
// operand's for Sub and Div and either for Add and Mul (nullopt: any of the two). A library-rounded kernel's
// reference is the C library's f64 function, within an f64 unit of the exact result, rounded to f16.
std::optional<std::uint16_t> reference_f16(ArithOp op, std::uint16_t a, std::uint16_t b, std::uint16_t* other_nan) {
    *other_nan = 0;
    bool nan_a = f16_is_nan(a), nan_b = f16_is_nan(b);
    if (nan_a || nan_b) {
        std::uint16_t qa = a | 0x200, qb = b | 0x200;
        if (nan_a && nan_b && (op == ArithOp::Add || op == ArithOp::Mul)) *other_nan = qb;
        return nan_a ? qa : qb;
    }
    double x = opaque(static_cast<double>(f16::from_bits(a).to_f32()));
    double y = opaque(static_cast<double>(f16::from_bits(b).to_f32()));
    double r = 0;
    switch (op) {
        case ArithOp::Add:
            r = x + y;
            break;
        case ArithOp::Sub:
            r = x - y;
            break;
        case ArithOp::Mul:
            r = x * y;
            break;
        case ArithOp::Div:
            r = x / y;
            break;
        case ArithOp::Pow:
            r = std::pow(x, y);
            break;
    }
    return f16::from_f64(r).bits;  // an invalid operation's default NaN narrows to 0xfe00
}

// Every pattern as the first operand against a sample of second operands (edges, then random), and the
// other way round, for every kernel the list admits on two f16 inputs, each within its rounding (above).
TEST(Op2Kernels, F16AgainstExactResultsRoundedOnce) {
    std::vector<std::uint16_t> others;
    for (f16 e : qel::testing::level_diff::edge_values<f16>()) others.push_back(e.bits);
    for (std::uint16_t b : {0x3555, 0x0002, 0x83ff, 0x4bff, 0xc800, 0x1000, 0x2e66, 0x57ff}) others.push_back(b);
    std::mt19937_64 rng(15);
    while (others.size() < 64) others.push_back(static_cast<std::uint16_t>(rng()));
    std::size_t failures = 0;
    for (const ArithCombination& combination : ARITH_COMBINATIONS) {
        if (combination.a != K::F16 || combination.b != K::F16) continue;
        const ArithOp op = combination.op;
        for (std::uint32_t p = 0; p < 0x10000; ++p) {
            for (std::uint16_t o : others) {
                for (auto [a, b] :
                     {std::pair<std::uint16_t, std::uint16_t>(p, o), {o, static_cast<std::uint16_t>(p)}}) {
                    std::uint16_t either = 0;
                    const std::optional<std::uint16_t> want = reference_f16(op, a, b, &either);
                    ASSERT_TRUE(want.has_value()) << op_name(op) << " has no f16 reference";
                    std::uint16_t got = run_f16(op, a, b);
                    if (!f16_within_rounding(op, got, *want) && (either == 0 || got != either) && failures++ < 20) {
                        ADD_FAILURE() << fmt::format(
                            "{:#06x} {} {:#06x}: got {:#06x} want {:#06x}{}", a, op_name(op), b, got, *want,
                            f16_rounding(op) == F16Rounding::Library ? " (or a neighbour)" : "");
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

// The sweep's allowance for a library-rounded kernel, checked on one: f16 powers through powf, as a kernel of
// the list would compute them. Some results are a unit off the once-rounded power, which an exact kernel's
// check refuses; none is further.
TEST(Op2Kernels, F16ThroughALibraryF32FunctionIsWithinOneUnit) {
    ASSERT_EQ(f16_rounding(ArithOp::Pow), F16Rounding::Library);
    float (*volatile powf_of)(float, float) = ::powf;
    std::size_t off_by_one = 0, failures = 0;
    for (std::uint32_t p = 0; p < 0x10000; ++p) {
        for (std::uint16_t o : {0x3555, 0x3c01, 0xbc00, 0x4000, 0x3800, 0x0001, 0x4b00, 0x2e66}) {
            for (auto [a, b] : {std::pair<std::uint16_t, std::uint16_t>(p, o), {o, static_cast<std::uint16_t>(p)}}) {
                if (f16_is_nan(a) || f16_is_nan(b)) continue;
                std::uint16_t either = 0;
                const std::uint16_t want = reference_f16(ArithOp::Pow, a, b, &either).value();
                const std::uint16_t got =
                    f16::from_f32(powf_of(f16::from_bits(a).to_f32(), f16::from_bits(b).to_f32())).bits;
                off_by_one += got != want;
                if (!f16_within_rounding(ArithOp::Pow, got, want) && failures++ < 20)
                    ADD_FAILURE() << fmt::format("{:#06x} pow {:#06x}: got {:#06x} want {:#06x}", a, b, got, want);
            }
        }
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(off_by_one, 0u);
}

// Adding +0 returns every pattern but -0 (which gives +0); multiplying or dividing by 1 returns every
// pattern; NaNs come back quiet.
TEST(Op2Kernels, F16Identities) {
    for (std::uint32_t p = 0; p < 0x10000; ++p) {
        std::uint16_t h = static_cast<std::uint16_t>(p);
        std::uint16_t same = f16_is_nan(h) ? static_cast<std::uint16_t>(h | 0x200) : h;
        ASSERT_EQ(run_f16(ArithOp::Add, h, 0x0000), h == 0x8000 ? 0x0000 : same) << std::hex << p;
        ASSERT_EQ(run_f16(ArithOp::Mul, h, 0x3c00), same) << std::hex << p;
        ASSERT_EQ(run_f16(ArithOp::Mul, 0x3c00, h), same) << std::hex << p;
        ASSERT_EQ(run_f16(ArithOp::Div, h, 0x3c00), same) << std::hex << p;
    }
}

}  // namespace
