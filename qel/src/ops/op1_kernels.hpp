// Per-element rules of the one-input math kernels and the one list of their admitted (kernel, input)
// combinations.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/kernel_arith.hpp"

// X(Kernel, In) for each admitted one-input math combination. Each kernel's entries follow the
// search order of its dispatch table (lists of element_type.hpp); the nodes, the tables, the loops and the tests
// all instantiate from these lists. Cut by kind of computation, so that the loops compile in several translation
// units. Negation and absolute value have no unsigned type; sign and square admit exactly their own type, so
// the order of their exact entries changes nothing.
#define QEL_OP1_SIGNED_AND_FLOAT_(X, K) QEL_SIGNED_TYPES(X, K) QEL_INEXACT_TYPES(X, K)
#define QEL_OP1_SIGN_TYPES_(X, K) QEL_REAL_TYPES(X, K)
#define QEL_OP1_SQUARE_TYPES_(X, K) QEL_NUMERIC_TYPES(X, K)
#define QEL_OP1_FLOAT_TYPES_(X, K) QEL_FLOAT_TYPES(X, K)

// Bit operations and integer arithmetic: negation, absolute value, sign and square.
#define QEL_FOR_EACH_OP1_BITWISE_COMBINATION(X)              \
    QEL_OP1_SIGNED_AND_FLOAT_(X, ::qel::ops::op1::NegKernel) \
    QEL_OP1_SIGNED_AND_FLOAT_(X, ::qel::ops::op1::AbsKernel) \
    QEL_OP1_SIGN_TYPES_(X, ::qel::ops::op1::SignKernel)      \
    QEL_OP1_SQUARE_TYPES_(X, ::qel::ops::op1::SquareKernel)
// Exact floating-point operations: the square root and the three roundings.
#define QEL_FOR_EACH_OP1_EXACT_FLOAT_COMBINATION(X)       \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::SqrtKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::FloorKernel) \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::CeilKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::RoundKernel)
// One call of the C math library per element.
#define QEL_FOR_EACH_OP1_LIBM_COMBINATION(X)             \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::ExpKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::LnKernel)   \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::SinKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::CosKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::TanKernel)  \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::AsinKernel) \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::AcosKernel) \
    QEL_OP1_FLOAT_TYPES_(X, ::qel::ops::op1::AtanKernel)

#define QEL_FOR_EACH_OP1_COMBINATION(X)         \
    QEL_FOR_EACH_OP1_BITWISE_COMBINATION(X)     \
    QEL_FOR_EACH_OP1_EXACT_FLOAT_COMBINATION(X) \
    QEL_FOR_EACH_OP1_LIBM_COMBINATION(X)

namespace qel::ops::op1 {

using element_type::is_complex_v;

// Whether kernel K has a loop for input type In: true for the entries of the list, set below the kernels.
template <class K, class In>
inline constexpr bool admitted_v = false;

// The first line of each kernel's call operator: a kernel compiled for an element type the list leaves out
// stops the build here, the message naming the list and the compiler's note the entry, `admitted_v<K, type>`
// (else a missing entry shows only as a node whose kernel has no result type, far from the list).
#define QEL_OP1_LISTED_(K, T)       \
    static_assert(admitted_v<K, T>, \
                  #K " has no entry for this element type in the list QEL_FOR_EACH_OP1_COMBINATION (op1_kernels.hpp)")

namespace detail {

using kernel_arith::rounded;
using kernel_arith::Wrap;

// The bit pattern of a float and its unsigned integer type.
template <class F>
using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
template <class F>
inline constexpr Bits<F> SIGN_BIT = Bits<F>{1} << (sizeof(F) * 8 - 1);

// f16 computed through f32: the exact widening, one f32 operation, one rounding back to f16.
template <class Op>
inline f16 through_f32(f16 x, Op op) {
    return f16::from_f32(op(x.to_f32()));
}

}  // namespace detail

// Each kernel carries the display name of its node.

// -x: integers wrap (the minimum stays the minimum); floats flip the sign bit alone, NaNs included (f16 on its
// bits, never widened); complex numbers flip both parts' sign bits.
struct NegKernel {
    static constexpr std::string_view NAME = "Neg";

    template <class T>
    T operator()(T x) const {
        QEL_OP1_LISTED_(NegKernel, T);
        if constexpr (std::is_integral_v<T>) {
            using W = detail::Wrap<T>;
            return static_cast<T>(static_cast<W>(W{0} - static_cast<W>(x)));
        } else if constexpr (std::is_same_v<T, f16>) {
            return f16::from_bits(static_cast<std::uint16_t>(x.bits ^ 0x8000u));
        } else if constexpr (is_complex_v<T>) {
            return T{(*this)(x.re), (*this)(x.im)};
        } else {
            using B = detail::Bits<T>;
            return std::bit_cast<T>(static_cast<B>(std::bit_cast<B>(x) ^ detail::SIGN_BIT<T>));
        }
    }
};

// |x|: integers wrap (the minimum stays the minimum); floats clear the sign bit, so a NaN keeps its payload;
// f16 gives what its round trip through f32 gives, which for a NaN also sets the quiet bit; a complex number
// gives its magnitude in the part type, one hypotf/hypot call.
struct AbsKernel {
    static constexpr std::string_view NAME = "Abs";

    template <class T>
    auto operator()(T x) const {
        QEL_OP1_LISTED_(AbsKernel, T);
        if constexpr (std::is_integral_v<T>) {
            using W = detail::Wrap<T>;
            const W negated = static_cast<W>(W{0} - static_cast<W>(x));
            return x < 0 ? static_cast<T>(negated) : x;
        } else if constexpr (std::is_same_v<T, f16>) {
            const std::uint16_t magnitude = x.bits & 0x7fffu;
            const std::uint16_t quiet = magnitude > 0x7c00u ? 0x0200u : 0u;
            return f16::from_bits(static_cast<std::uint16_t>(magnitude | quiet));
        } else if constexpr (is_complex_v<T>) {
            return std::hypot(x.re, x.im);  // hypotf for Complex<f32>
        } else {
            using B = detail::Bits<T>;
            return std::bit_cast<T>(static_cast<B>(std::bit_cast<B>(x) & ~detail::SIGN_BIT<T>));
        }
    }
};

// x × x: integers keep the low bits of the product; floats one product (f16 through f32, where the product
// of two f16 values is exact); complex numbers (re·re − im·im, re·im + re·im), every product rounded alone.
struct SquareKernel {
    static constexpr std::string_view NAME = "Square";

    template <class T>
    T operator()(T x) const {
        QEL_OP1_LISTED_(SquareKernel, T);
        if constexpr (std::is_integral_v<T>) {
            using W = detail::Wrap<T>;
            return static_cast<T>(static_cast<W>(static_cast<W>(x) * static_cast<W>(x)));
        } else if constexpr (std::is_same_v<T, f16>) {
            return detail::through_f32(x, [](float v) { return v * v; });
        } else if constexpr (is_complex_v<T>) {
            const auto rr = detail::rounded(x.re * x.re);
            const auto ii = detail::rounded(x.im * x.im);
            const auto ri = detail::rounded(x.re * x.im);
            return T{rr - ii, ri + ri};
        } else {
            return x * x;
        }
    }
};

// The sign in the element's own type: signed integers -1, 0 or 1; unsigned 0 or 1. Floats: 1.0 carrying the
// sign bit of x, except that a zero stays the zero it is (its sign kept) and every NaN gives the canonical
// quiet NaN. Bit operations and selects only, so that the loops vectorise.
struct SignKernel {
    static constexpr std::string_view NAME = "Sign";

    template <class T>
    T operator()(T x) const {
        QEL_OP1_LISTED_(SignKernel, T);
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return static_cast<T>(static_cast<T>(x > 0) - static_cast<T>(x < 0));
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(x != 0);
        } else if constexpr (std::is_same_v<T, f16>) {
            const std::uint16_t magnitude = x.bits & 0x7fffu;
            const std::uint16_t one = static_cast<std::uint16_t>((x.bits & 0x8000u) | 0x3c00u);
            const std::uint16_t r = magnitude == 0 ? x.bits : one;
            return f16::from_bits(magnitude > 0x7c00u ? canonical_nan<f16>().bits : r);
        } else {
            using B = detail::Bits<T>;
            constexpr B one_bits = std::bit_cast<B>(T(1));
            constexpr B nan_bits = std::bit_cast<B>(std::numeric_limits<T>::quiet_NaN());
            const B bits = std::bit_cast<B>(x);
            const B magnitude = bits & ~detail::SIGN_BIT<T>;
            const B r = magnitude == 0 ? bits : ((bits & detail::SIGN_BIT<T>) | one_bits);
            return std::bit_cast<T>(x != x ? nan_bits : r);
        }
    }
};

// The floating-point kernels of one rule `fn`: f32 and f64 by fn itself, f16 through f32 (widened exactly, fn
// in f32, the result rounded once to f16).
#define QEL_OP1_FLOAT_KERNEL_(Name, fn, display)                              \
    struct Name {                                                             \
        static constexpr std::string_view NAME = display;                     \
        template <class T>                                                    \
        T operator()(T x) const {                                             \
            QEL_OP1_LISTED_(Name, T);                                         \
            if constexpr (std::is_same_v<T, f16>) {                           \
                return detail::through_f32(x, [](float v) { return fn(v); }); \
            } else {                                                          \
                return fn(x);                                                 \
            }                                                                 \
        }                                                                     \
    };

// The correctly rounded square root, by the processor's instruction (the build flags leave no errno path
// around it). A negative input other than -0 gives the processor's default NaN.
QEL_OP1_FLOAT_KERNEL_(SqrtKernel, std::sqrt, "Sqrt")

// These call the C math library once per element at every level, the single-precision function for f32 and
// f16, the double-precision one for f64. No vector approximation of them exists here: the compiler knows none
// without -ffast-math.
QEL_OP1_FLOAT_KERNEL_(ExpKernel, std::exp, "Exp")
QEL_OP1_FLOAT_KERNEL_(LnKernel, std::log, "Ln")
QEL_OP1_FLOAT_KERNEL_(SinKernel, std::sin, "Sin")
QEL_OP1_FLOAT_KERNEL_(CosKernel, std::cos, "Cos")
QEL_OP1_FLOAT_KERNEL_(TanKernel, std::tan, "Tan")
QEL_OP1_FLOAT_KERNEL_(AsinKernel, std::asin, "Asin")
QEL_OP1_FLOAT_KERNEL_(AcosKernel, std::acos, "Acos")
QEL_OP1_FLOAT_KERNEL_(AtanKernel, std::atan, "Atan")

// Floor and ceiling: the results of floorf/floor and ceilf/ceil, which the SSE4.1 levels compute with the
// rounding instruction (direction in the instruction, precision exception suppressed) and the baseline with
// the compiler's exact inline sequence; NaNs come out quiet. In f16 every integral result is an f16 value again.
namespace detail {

// A NaN made quiet (sign and payload kept), any other value as it is. The baseline's inline floor and ceiling
// pass a signalling NaN through untouched, while the rounding instruction of the SSE4.1 levels and the C
// library quiet it; adding the NaN to itself quiets it the same way everywhere (for f16 the widening has
// quieted it already).
template <class F>
inline F quiet_nan(F x, F rounded) {
    return x != x ? x + x : rounded;
}
template <class F>
inline F floor(F x) {
    return quiet_nan(x, std::floor(x));
}
template <class F>
inline F ceil(F x) {
    return quiet_nan(x, std::ceil(x));
}

// roundf/round (halfway cases away from zero) as x + copysign(h, x) truncated toward zero, h the largest value
// below 0.5: the sum rounds to nearest even, so a fraction of exactly one half carries into the next integer
// and anything below it does not (with h = 0.5 the largest float below 0.5 would round to 1). Values of
// magnitude 2^23 (f32) or 2^52 (f64) and more are integral already and come back unchanged; zeros, infinities
// and NaNs pass as trunc passes them. Truncation is the rounding instruction at the SSE4.1 levels, so the
// builds round whole vectors; the result equals roundf/round bit for bit.
template <class F>
inline F round_half_away(F x) {
    constexpr F h = std::bit_cast<F>(std::bit_cast<Bits<F>>(F(0.5)) - 1);
    return std::trunc(x + std::copysign(h, x));
}

}  // namespace detail

QEL_OP1_FLOAT_KERNEL_(FloorKernel, detail::floor, "Floor")
QEL_OP1_FLOAT_KERNEL_(CeilKernel, detail::ceil, "Ceil")
QEL_OP1_FLOAT_KERNEL_(RoundKernel, detail::round_half_away, "Round")
#undef QEL_OP1_FLOAT_KERNEL_
#undef QEL_OP1_LISTED_

// The list's entries, after the kernels it names: a call operator reads them only where it is compiled.
#define QEL_OP1_ADMITTED_(K, In) \
    template <>                  \
    inline constexpr bool admitted_v<K, In> = true;
QEL_FOR_EACH_OP1_COMBINATION(QEL_OP1_ADMITTED_)
#undef QEL_OP1_ADMITTED_

}  // namespace qel::ops::op1
