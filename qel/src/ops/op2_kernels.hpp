// Per-element rules of the two-input arithmetic kernels and the one list of their admitted (kernel, first input,
// second input, output) combinations, QEL_FOR_EACH_ARITH_COMBINATION: the family is what that list names.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/kernel_arith.hpp"

namespace qel::ops::op2 {

struct AddKernel;
struct SubKernel;
struct MulKernel;
struct DivKernel;
struct PowKernel;

}  // namespace qel::ops::op2

// X(Kernel, InA, InB, Out) for each admitted arithmetic combination, kernel by kernel. A kernel's entries are
// inputs and output of one type over a list of element_type.hpp, or pairs of its own (power's (base, exponent)
// pairs, output of the base's type), in the order of its dispatch tables: divide's then floor_divide's for
// DivKernel, power's main table for PowKernel. The nodes, the dispatch tables, the loops and the tests all
// instantiate from this list.
#define QEL_ARITH_SAME_TYPE_(X, K, T) X(K, T, T, T)
#define QEL_ARITH_NUMERIC_(X, K) QEL_NUMERIC_TYPES(QEL_ARITH_SAME_TYPE_, X, K)
#define QEL_ARITH_DIVIDE_(X, K) QEL_INEXACT_TYPES(QEL_ARITH_SAME_TYPE_, X, K)
#define QEL_ARITH_FLOOR_DIVIDE_(X, K) QEL_INT_TYPES(QEL_ARITH_SAME_TYPE_, X, K)

#define QEL_ARITH_POWER_(X, K)                        \
    X(K, std::uint8_t, std::uint8_t, std::uint8_t)    \
    X(K, std::int8_t, std::uint8_t, std::int8_t)      \
    X(K, std::uint16_t, std::uint16_t, std::uint16_t) \
    X(K, std::int16_t, std::uint16_t, std::int16_t)   \
    X(K, std::uint32_t, std::uint32_t, std::uint32_t) \
    X(K, std::int32_t, std::uint32_t, std::int32_t)   \
    X(K, std::uint64_t, std::uint32_t, std::uint64_t) \
    X(K, std::int64_t, std::uint32_t, std::int64_t)   \
    X(K, float, std::int32_t, float)                  \
    X(K, float, float, float)                         \
    X(K, double, std::int32_t, double)                \
    X(K, double, double, double)

#define QEL_FOR_EACH_ARITH_COMBINATION(X)                  \
    QEL_ARITH_NUMERIC_(X, ::qel::ops::op2::AddKernel)      \
    QEL_ARITH_NUMERIC_(X, ::qel::ops::op2::SubKernel)      \
    QEL_ARITH_NUMERIC_(X, ::qel::ops::op2::MulKernel)      \
    QEL_ARITH_DIVIDE_(X, ::qel::ops::op2::DivKernel)       \
    QEL_ARITH_FLOOR_DIVIDE_(X, ::qel::ops::op2::DivKernel) \
    QEL_ARITH_POWER_(X, ::qel::ops::op2::PowKernel)

namespace qel::ops::op2 {

using element_type::Element;
using element_type::is_complex_v;

// The signature of an admitted combination; anything not in the list is refused at compile time.
template <class K, class A, class B>
struct ArithSignature {
    static constexpr bool admitted = false;
};

#define QEL_ARITH_SIGNATURE_(K, A, B, Out)     \
    template <>                                \
    struct ArithSignature<K, A, B> {           \
        static constexpr bool admitted = true; \
        using Output = Out;                    \
    };
QEL_FOR_EACH_ARITH_COMBINATION(QEL_ARITH_SIGNATURE_)
#undef QEL_ARITH_SIGNATURE_

template <class K, class A, class B>
concept AdmittedArith = ArithSignature<K, A, B>::admitted;

template <class K, class A, class B>
    requires AdmittedArith<K, A, B>
using arith_output_t = typename ArithSignature<K, A, B>::Output;

namespace detail {

using kernel_arith::rounded;
using kernel_arith::Wrap;

template <class T>
inline T wrap(Wrap<T> v) {
    return static_cast<T>(v);  // modular since C++20: the low bits, read back in two's complement
}

// f16 arithmetic: both operands widened exactly, one f32 operation, the result rounded once to f16. The
// conversions are branch-free mask selections (qel/src/f16.hpp), so the same expression gives the same
// bits whether a build runs it one element at a time or in vector lanes.
template <class Op>
inline f16 through_f32(f16 a, f16 b, Op op) {
    return f16::from_f32(op(a.to_f32(), b.to_f32()));
}

}  // namespace detail

namespace detail {

// The rule of Op (std::plus, std::minus, std::multiplies) on two operands of one type: integers wrap in Wrap<T>,
// floats take Op once (f16 through f32), complex numbers part by part.
template <class Op, class T>
inline T same_type(T a, T b) {
    constexpr Op op{};
    if constexpr (std::is_integral_v<T>) {
        using W = Wrap<T>;
        return wrap<T>(static_cast<W>(op(static_cast<W>(a), static_cast<W>(b))));
    } else if constexpr (std::is_same_v<T, f16>) {
        return through_f32(a, b, op);
    } else if constexpr (is_complex_v<T>) {
        return T{op(a.re, b.re), op(a.im, b.im)};
    } else {
        return op(a, b);
    }
}

// The kernel whose every type follows the rule of Op (addition and subtraction).
template <class Self, class Op>
struct SameTypeKernel {
    template <class T>
        requires AdmittedArith<Self, T, T>
    T operator()(T a, T b) const {
        return same_type<Op>(a, b);
    }
};

}  // namespace detail

// a + b and a - b (a from the first input).
struct AddKernel : detail::SameTypeKernel<AddKernel, std::plus<>> {};
struct SubKernel : detail::SameTypeKernel<SubKernel, std::minus<>> {};

// a × b: integers keep the low bits of the product, floats multiply once, complex numbers by the textbook
// formula with every product rounded and nothing fused or rescued: (ac - bd) + (bc + ad)i.
struct MulKernel {
    template <class T>
        requires AdmittedArith<MulKernel, T, T>
    T operator()(T a, T b) const {
        if constexpr (is_complex_v<T>) {
            auto ac = detail::rounded(a.re * b.re);
            auto bd = detail::rounded(a.im * b.im);
            auto bc = detail::rounded(a.im * b.re);
            auto ad = detail::rounded(a.re * b.im);
            return T{ac - bd, bc + ad};
        } else {
            return detail::same_type<std::multiplies<>>(a, b);
        }
    }
};

inline constexpr const char* DIVIDE_BY_ZERO_MESSAGE = "attempt to divide by zero";
inline constexpr const char* DIVIDE_OVERFLOW_MESSAGE = "attempt to divide with overflow";

// What stops an integer division, in the order the tests are made: the zero divisor first, so that the
// minimum divided by 0 reports the zero divisor.
enum class DivFault : std::uint8_t { None, ByZero, Overflow };

template <class T>
    requires std::is_integral_v<T>
constexpr DivFault div_fault(T a, T b) {
    if (b == 0) return DivFault::ByZero;
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) return DivFault::Overflow;
    }
    return DivFault::None;
}

// Out of line and cold, so that the division loops carry only a call on their fault path.
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_div_fault(DivFault fault) {
    panic(fault == DivFault::ByZero ? DIVIDE_BY_ZERO_MESSAGE : DIVIDE_OVERFLOW_MESSAGE);
}

// a / b, with a the dividend from the first input. Integers: the quotient truncated toward zero (also for
// floor_divide, which reaches this kernel), stopping the evaluation on a zero divisor or on the minimum of
// a signed type over -1. Floats: one correctly rounded division (f16 through f32). Complex: the unscaled
// textbook quotient, ((ac + bd) + (bc - ad)i) / (cc + dd), as two true divisions by the one denominator.
struct DivKernel {
    // Only the integer division stops an evaluation; the engine's loops for it store whole groups or blocks.
    template <class A, class B>
    static constexpr bool may_stop = std::is_integral_v<A>;

    template <class T>
        requires AdmittedArith<DivKernel, T, T>
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>) {
            DivFault fault = div_fault(a, b);
            if (fault != DivFault::None) [[unlikely]]
                raise_div_fault(fault);
            return static_cast<T>(a / b);
        } else if constexpr (std::is_same_v<T, f16>) {
            return detail::through_f32(a, b, [](float x, float y) { return x / y; });
        } else if constexpr (is_complex_v<T>) {
            auto cc = detail::rounded(b.re * b.re);
            auto dd = detail::rounded(b.im * b.im);
            auto denominator = cc + dd;
            auto ac = detail::rounded(a.re * b.re);
            auto bd = detail::rounded(a.im * b.im);
            auto bc = detail::rounded(a.im * b.re);
            auto ad = detail::rounded(a.re * b.im);
            return T{(ac + bd) / denominator, (bc - ad) / denominator};
        } else {
            return a / b;
        }
    }
};

namespace detail {

// x^e modulo 2^w by squaring and multiplying, ending at the highest set bit of e; x^0 = 1.
template <class T, class E>
inline T wrapping_pow(T x, E e) {
    using W = Wrap<T>;
    std::uint32_t n = e;
    if (n == 0) return T(1);
    W acc = 1;
    W base = static_cast<W>(x);
    for (;;) {
        if ((n & 1u) != 0) {
            acc = static_cast<W>(acc * base);
            if (n == 1) return wrap<T>(acc);
        }
        n >>= 1;
        base = static_cast<W>(base * base);
    }
}

// x^m for an i32 exponent, in x's own precision with a rounding at every product; a negative exponent takes
// the reciprocal of the rounded positive power at the end (so 2^-128 in f32 is 0: 2^128 overflows first).
template <class F>
inline F float_int_pow(F x, std::int32_t m) {
    std::uint32_t n = m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
    F y = (n & 1u) != 0 ? x : F(1);
    while ((n >> 1) != 0) {
        n >>= 1;
        x = x * x;
        if ((n & 1u) != 0) y = y * x;
    }
    return m < 0 ? F(1) / y : y;
}

}  // namespace detail

// base^exponent, the result of the base's type: integer bases by the wrapping power, float bases with an
// i32 exponent by the float integer power, float bases with a float exponent by one powf/pow call.
struct PowKernel {
    template <class A, class B>
        requires AdmittedArith<PowKernel, A, B>
    A operator()(A base, B exponent) const {
        if constexpr (std::is_integral_v<A>) {
            return detail::wrapping_pow(base, exponent);
        } else if constexpr (std::is_same_v<B, std::int32_t>) {
            return detail::float_int_pow(base, exponent);
        } else {
            return std::pow(base, exponent);  // powf for f32, pow for f64
        }
    }
};

// Whether a kernel can stop an evaluation (only the integer division). A loop over such a kernel writes a
// group of 4 or a kernel block only after every element of it has been computed, and each remainder element
// before the next one is tested, so that a fault leaves the earlier groups or blocks written and nothing of
// its own group or block.
template <class K, class A, class B>
inline constexpr bool kernel_may_fault_v = std::is_same_v<K, DivKernel> && DivKernel::may_stop<A, B>;

}  // namespace qel::ops::op2
