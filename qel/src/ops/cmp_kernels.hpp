// Per-element rules of the comparison family: equality, ordering, maximum and minimum, approximate equality
// and the three clamp functions, with the one list of element types each admits.
//
// Every rule is a branch-free expression of compares and selects (f16 on its 16-bit patterns, approximate
// equality in the element type with its product and difference rounded on their own), so the compiler's
// vector form of a loop over it gives the bits of the one-element form at every level.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "qel/src/element_type.hpp"

// The element types of each kind of kernel, in the search order of the dispatch tables that reach them
// (lists of element_type.hpp: LIST(X) gives X(T), LIST(X, a) gives X(a, T)).
// Ordering, maximum, minimum and clamp: the 11 real types, then bool. Bool last: two bool operands take the
// first entry that holds them, u8.
#define QEL_CMP_ORDERED_TYPES(...) QEL_REAL_TYPES(__VA_ARGS__) QEL_BOOL_TYPE(__VA_ARGS__)
// Equality and inequality: the 13 numeric types, then bool (last, as above).
#define QEL_CMP_EQUALITY_TYPES(...) QEL_NUMERIC_TYPES(__VA_ARGS__) QEL_BOOL_TYPE(__VA_ARGS__)
// Approximate equality: the floating and complex types.
#define QEL_CMP_APPROX_TYPES(...) QEL_INEXACT_TYPES(__VA_ARGS__)

namespace qel::ops::cmp {

using element_type::is_complex_v;

template <class T>
concept EqualityElement = element_type::Element<T>;
template <class T>
concept OrderedElement = element_type::Element<T> && !is_complex_v<T>;
template <class T>
concept ApproxElement = std::is_same_v<T, f16> || std::is_floating_point_v<T> || is_complex_v<T>;

namespace detail {

// x < y in T's order: false < true for bool (any non-zero byte is true), signed or unsigned for the integers,
// IEEE for the floats (false with a NaN), the f16 value order on the patterns.
template <OrderedElement T>
inline bool less(T x, T y) {
    if constexpr (std::is_same_v<T, Bool>) {
        return !x.get() & y.get();
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16_order::less(x.bits, y.bits);
    } else {
        return x < y;
    }
}

// Either operand a NaN; written with `|` so that the loops stay free of branches.
template <class F>
inline bool unordered(F a, F b) {
    return (a != a) | (b != b);
}

// The approximate-equality test of one real pair, in F: equal, or neither infinite and the difference within
// the absolute tolerance or within rtol times the larger magnitude. Every comparison is ordered, so a NaN
// operand fails; the difference and the product are rounded on their own (the build flags forbid fusing).
template <class F>
inline bool close(F a, F b, F rtol, F atol) {
    constexpr F inf = std::numeric_limits<F>::infinity();
    const F fa = std::fabs(a);
    const F fb = std::fabs(b);
    const bool bounded = (fa != inf) & (fb != inf);
    const F d = std::fabs(a - b);
    const F m = fa > fb ? fa : fb;
    const F r = m * rtol;
    return (a == b) | (bounded & ((d <= atol) | (d <= r)));
}

// The same in binary16: the difference and the product computed in f32 (both operands exact there) and rounded
// to f16 before the comparisons, which are made in the f16 value order.
inline bool close(f16 a, f16 b, f16 rtol, f16 atol) {
    const std::uint16_t ma = a.bits & 0x7fffu;
    const std::uint16_t mb = b.bits & 0x7fffu;
    const bool bounded = (ma != 0x7c00u) & (mb != 0x7c00u);
    const auto d = static_cast<std::uint16_t>(f16::from_f32(a.to_f32() - b.to_f32()).bits & 0x7fffu);
    // The larger magnitude: unsigned order is the value order of non-negative patterns (a NaN operand fails
    // through d whatever is chosen here).
    const std::uint16_t m = ma > mb ? ma : mb;
    const std::uint16_t r = f16::from_f32(f16::from_bits(m).to_f32() * rtol.to_f32()).bits;
    return f16_order::equal(a.bits, b.bits) |
           (bounded & (f16_order::less_equal(d, atol.bits) | f16_order::less_equal(d, r)));
}

template <class T>
struct RealOf {
    using type = T;
};
template <class F>
struct RealOf<Complex<F>> {
    using type = F;
};

}  // namespace detail

// a == b as a bool byte: bool by truth value, integers by value (which is the bit pattern), f32 and f64 by
// IEEE equality (a NaN equals nothing, -0 equals +0), f16 by the same rule on the patterns, complex numbers
// when both parts are equal.
struct EqualKernel {
    template <EqualityElement T>
    Bool operator()(T a, T b) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(a.get() == b.get());
        } else if constexpr (std::is_same_v<T, f16>) {
            return Bool::from(f16_order::equal(a.bits, b.bits));
        } else if constexpr (is_complex_v<T>) {
            return Bool::from((a.re == b.re) & (a.im == b.im));
        } else {
            return Bool::from(a == b);
        }
    }
};

// a != b, the exact negation of EqualKernel for every type: a NaN anywhere makes the operands unequal.
struct NotEqualKernel {
    template <EqualityElement T>
    Bool operator()(T a, T b) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(a.get() != b.get());
        } else if constexpr (std::is_same_v<T, f16>) {
            return Bool::from(!f16_order::equal(a.bits, b.bits));
        } else if constexpr (is_complex_v<T>) {
            return Bool::from((a.re != b.re) | (a.im != b.im));
        } else {
            return Bool::from(a != b);
        }
    }
};

// a < b with a from the first input; the greater-than nodes run it with their inputs exchanged.
struct LessKernel {
    template <OrderedElement T>
    Bool operator()(T a, T b) const {
        return Bool::from(detail::less(a, b));
    }
};

// a <= b: bool true unless a is true and b false; floats by the ordered comparison of their own (never the
// negation of b < a, which a NaN would turn true).
struct LessEqualKernel {
    template <OrderedElement T>
    Bool operator()(T a, T b) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(!a.get() | b.get());
        } else if constexpr (std::is_same_v<T, f16>) {
            return Bool::from(f16_order::less_equal(a.bits, b.bits));
        } else {
            return Bool::from(a <= b);
        }
    }
};

// The larger of a and b in their type. Bool: the logical or. f32 and f64: the canonical NaN when either is a
// NaN, else a when a > b, otherwise b (of -0 and +0 the second). f16: 0x7e00 for a NaN, else b when b is above
// a, otherwise a (of the zeros the first).
struct MaximumKernel {
    template <OrderedElement T>
    T operator()(T a, T b) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(a.get() | b.get());
        } else if constexpr (std::is_same_v<T, f16>) {
            const std::uint16_t chosen = f16_order::key(b.bits) > f16_order::key(a.bits) ? b.bits : a.bits;
            return f16::from_bits(f16_order::ordered(a.bits, b.bits) ? chosen : canonical_nan<f16>().bits);
        } else if constexpr (std::is_floating_point_v<T>) {
            const T chosen = a > b ? a : b;
            return detail::unordered(a, b) ? canonical_nan<T>() : chosen;
        } else {
            return b > a ? b : a;
        }
    }
};

// The smaller of a and b, the mirror of MaximumKernel: bool the logical and; ties as there.
struct MinimumKernel {
    template <OrderedElement T>
    T operator()(T a, T b) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(a.get() & b.get());
        } else if constexpr (std::is_same_v<T, f16>) {
            const std::uint16_t chosen = f16_order::key(b.bits) < f16_order::key(a.bits) ? b.bits : a.bits;
            return f16::from_bits(f16_order::ordered(a.bits, b.bits) ? chosen : canonical_nan<f16>().bits);
        } else if constexpr (std::is_floating_point_v<T>) {
            const T chosen = a < b ? a : b;
            return detail::unordered(a, b) ? canonical_nan<T>() : chosen;
        } else {
            return b < a ? b : a;
        }
    }
};

// Approximate equality with the node's tolerances: `rtol` in T's real type, `atol` in T (for complex T, its
// real part bounds the real parts and its imaginary part the imaginary parts, both with `rtol`). Neither
// tolerance is checked: negative, infinite and NaN ones take part as they are.
template <ApproxElement T>
struct ApproxEqKernel {
    using Real = typename detail::RealOf<T>::type;

    Real rtol;
    T atol;

    Bool operator()(T a, T b) const {
        if constexpr (is_complex_v<T>) {
            return Bool::from(detail::close(a.re, b.re, rtol, atol.re) & detail::close(a.im, b.im, rtol, atol.im));
        } else {
            return Bool::from(detail::close(a, b, rtol, atol));
        }
    }
};

// The clamp functions over one element x, their limits held in T. Every result is x or a limit unchanged:
// a comparison with a NaN is false, so a NaN element passes with its bits and a NaN limit replaces nothing;
// an element equal to a limit (the zero of the other sign included) stays itself. Bool results are 0 or 1.

// lo when lo > x, else x.
template <OrderedElement T>
struct ClampLowerFn {
    T lo;

    T operator()(T x) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(x.get() | lo.get());
        } else {
            return detail::less(x, lo) ? lo : x;
        }
    }
};

// hi when hi < x, else x.
template <OrderedElement T>
struct ClampUpperFn {
    T hi;

    T operator()(T x) const {
        if constexpr (std::is_same_v<T, Bool>) {
            return Bool::from(x.get() & hi.get());
        } else {
            return detail::less(hi, x) ? hi : x;
        }
    }
};

// lo when lo > x, else hi when hi < x, else x: the lower limit is tested first.
template <OrderedElement T>
struct ClampBothFn {
    T lo;
    T hi;

    T operator()(T x) const {
        if constexpr (std::is_same_v<T, Bool>) {
            const bool v = x.get();
            return Bool::from((lo.get() & !v) | (v & hi.get()));
        } else if constexpr (std::is_same_v<T, f16>) {
            // On the patterns: nested selects of the struct keep GCC from vectorising the loop.
            const std::uint16_t upper = f16_order::less(hi.bits, x.bits) ? hi.bits : x.bits;
            return f16::from_bits(f16_order::less(x.bits, lo.bits) ? lo.bits : upper);
        } else {
            const T upper = detail::less(hi, x) ? hi : x;
            return detail::less(x, lo) ? lo : upper;
        }
    }
};

}  // namespace qel::ops::cmp
