// Per-element conversion rules of every admitted cast (CastKernel<To>) and the one list of admitted pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "qel/src/element_type.hpp"

// X(From, To) for each of the 174 admitted casts: every one of the 14 element types into bool, Complex<f32>
// and Complex<f64>, and every non-complex type into each of the 11 other real types. Grouped by target; within a
// target the sources follow the lists of element_type.hpp, bool last (a cast is looked up by its pair, so the
// order only groups the loops into units). The cast node, its dispatch tables and the tests all instantiate from
// this list.
#define QEL_CAST_PAIR_(X, To, From) X(From, To)
#define QEL_CAST_FROM_REAL_(X, To) QEL_REAL_TYPES(QEL_CAST_PAIR_, X, To) QEL_BOOL_TYPE(QEL_CAST_PAIR_, X, To)
#define QEL_CAST_FROM_ANY_(X, To) QEL_NUMERIC_TYPES(QEL_CAST_PAIR_, X, To) QEL_BOOL_TYPE(QEL_CAST_PAIR_, X, To)

// The same list cut by target kind, so that the pairs' loops can be compiled in several translation units.
#define QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(X) QEL_SIGNED_TYPES(QEL_CAST_FROM_REAL_, X)
#define QEL_FOR_EACH_CAST_PAIR_TO_UNSIGNED(X) QEL_UNSIGNED_TYPES(QEL_CAST_FROM_REAL_, X)
#define QEL_FOR_EACH_CAST_PAIR_TO_F16(X) QEL_CAST_FROM_REAL_(X, ::qel::f16)
#define QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(X) \
    QEL_CAST_FROM_REAL_(X, float)            \
    QEL_CAST_FROM_REAL_(X, double)
#define QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(X) \
    QEL_CAST_FROM_ANY_(X, ::qel::c32)             \
    QEL_CAST_FROM_ANY_(X, ::qel::c64)             \
    QEL_CAST_FROM_ANY_(X, ::qel::Bool)

#define QEL_FOR_EACH_CAST_PAIR(X)         \
    QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(X)   \
    QEL_FOR_EACH_CAST_PAIR_TO_UNSIGNED(X) \
    QEL_FOR_EACH_CAST_PAIR_TO_F16(X)      \
    QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(X)  \
    QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(X)

namespace qel::storage::any {
class ArrayStorageAny;
}
namespace qel::ops::into_type {
template <class S, class M>
class IntoType;
}

namespace qel::ops::cast {

using element_type::Element;
using element_type::is_complex_v;

// A complex value reaches a real type only through the zero test of bool; its parts are taken by the
// real and imaginary part operations instead.
template <class From, class To>
concept AdmittedCast =
    Element<From> && Element<To> && (!is_complex_v<From> || is_complex_v<To> || std::is_same_v<To, Bool>);

// The source element type of a cast node's input, the typed handle; nothing else is a cast input.
template <class T>
struct CastSource {};
template <class From>
struct CastSource<into_type::IntoType<storage::any::ArrayStorageAny, element_type::Ty<From>>> {
    using type = From;
};

// A typed handle whose element type has an admitted cast to To: the inputs of the cast node Cast<T, To>.
template <class T, class To>
concept CastableTo = requires { typename CastSource<T>::type; } && AdmittedCast<typename CastSource<T>::type, To>;

constexpr bool is_admitted_cast(ScalarKind from, ScalarKind to) {
    bool complex_from = from == ScalarKind::ComplexF32 || from == ScalarKind::ComplexF64;
    bool complex_or_bool_to = to == ScalarKind::ComplexF32 || to == ScalarKind::ComplexF64 || to == ScalarKind::Bool;
    return !complex_from || complex_or_bool_to;
}

struct CastPair {
    ScalarKind from;
    ScalarKind to;
};

inline constexpr std::size_t ADMITTED_CAST_COUNT = 174;

#define QEL_CAST_PAIR_ENTRY_(From, To) CastPair{element_type::kind_of<From>, element_type::kind_of<To>},
inline constexpr std::array<CastPair, ADMITTED_CAST_COUNT> ADMITTED_CASTS = {
    QEL_FOR_EACH_CAST_PAIR(QEL_CAST_PAIR_ENTRY_)};
#undef QEL_CAST_PAIR_ENTRY_

#define QEL_CAST_PAIR_CHECK_(From, To) static_assert(AdmittedCast<From, To>);
QEL_FOR_EACH_CAST_PAIR(QEL_CAST_PAIR_CHECK_)
#undef QEL_CAST_PAIR_CHECK_

namespace detail {

// Whether the element is not zero. Floats: an unordered comparison counts as not equal, so every NaN is
// true and both zeros are false; an f16 is tested on its bits, which gives the same answer.
template <class From>
inline bool is_nonzero(From x) {
    if constexpr (std::is_same_v<From, Bool>) {
        return x.value != 0;
    } else if constexpr (std::is_same_v<From, f16>) {
        return (x.bits & 0x7fffu) != 0;
    } else if constexpr (is_complex_v<From>) {
        return (x.re != 0) | (x.im != 0);
    } else {
        return x != From(0);
    }
}

// A non-complex element as the float type F (float or double). Integers round once to nearest, ties to
// even (the 64-bit ones straight from the exact value, never through a wider float); f64 -> f32 is the IEEE
// narrowing. f32 -> f64 and f64 -> f32 make a NaN quiet and keep its sign and leading payload bits, which is
// what the x86 conversions do; a same-type value is returned untouched, signalling NaNs included.
template <class F, class From>
inline F to_float(From x) {
    if constexpr (std::is_same_v<From, Bool>) {
        return x.value != 0 ? F(1) : F(0);
    } else if constexpr (std::is_same_v<From, f16>) {
        return static_cast<F>(x.to_f32());
    } else {
        return static_cast<F>(x);
    }
}

// F truncated toward zero and saturated to To's range; NaN gives 0. A plain conversion is undefined outside
// the range, so the value is first confined to [lowest, the largest F below 2^digits], where its truncation
// always fits, and values at or above 2^digits are replaced by the maximum afterwards. Both bounds are exact
// in F, so this equals truncating and then saturating.
template <class To, class F>
inline To float_to_int(F x) {
    using Lim = std::numeric_limits<To>;
    constexpr F above = F(std::uint64_t{1} << (Lim::digits - 1)) * F(2);  // MAX + 1, a power of two
    constexpr F below = above * (F(1) - std::numeric_limits<F>::epsilon() / F(2));
    constexpr F lowest = Lim::is_signed ? -above : F(0);
    F t = x == x ? x : F(0);
    t = t < lowest ? lowest : t;
    t = t > below ? below : t;
    To r = static_cast<To>(t);
    return x >= above ? Lim::max() : r;
}

}  // namespace detail

// Converts one element of any admitted source type into To. Empty, total and inline: no state, no failure.
// Integer targets keep the low bits of integer sources (no saturation) and saturate float sources; f16
// targets round through f32 from every source (so f64 -> f16 rounds twice); bool reads any non-zero byte as
// true and bool results are 0 or 1; a real source becomes the real part of a complex with +0.0 imaginary.
template <class To>
struct CastKernel {
    template <class From>
        requires AdmittedCast<From, To>
    To operator()(From x) const {
        if constexpr (std::is_same_v<To, Bool>) {
            return Bool::from(detail::is_nonzero(x));
        } else if constexpr (is_complex_v<To>) {
            using Part = decltype(To::re);
            if constexpr (is_complex_v<From>) {
                return To{static_cast<Part>(x.re), static_cast<Part>(x.im)};
            } else {
                return To{detail::to_float<Part>(x), Part(0)};
            }
        } else if constexpr (std::is_same_v<To, f16>) {
            // f16 -> f16 goes the same way: exact widening, then narrowing, which quiets a signalling NaN.
            return f16::from_f32(detail::to_float<float>(x));
        } else if constexpr (std::is_floating_point_v<To>) {
            return detail::to_float<To>(x);
        } else if constexpr (std::is_same_v<From, Bool>) {
            return static_cast<To>(x.value != 0);
        } else if constexpr (std::is_integral_v<From>) {
            // Modular since C++20: sign or zero extension when widening, the low bits when narrowing.
            return static_cast<To>(x);
        } else if constexpr (std::is_same_v<From, f16>) {
            return detail::float_to_int<To>(x.to_f32());
        } else {
            return detail::float_to_int<To>(x);
        }
    }
};

}  // namespace qel::ops::cast
