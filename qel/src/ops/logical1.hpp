// The floating-point class predicates: `IsNanKernel`, `IsFiniteKernel` and `IsInfiniteKernel` with their
// nodes `IsNan`, `IsFinite` and `IsInfinite` (bool results), and the declarations of every admitted input
// type's node and loops (compiled once, in logical1.cpp).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::logical1 {

struct IsNanKernel;
struct IsFiniteKernel;
struct IsInfiniteKernel;

}  // namespace qel::ops::logical1

// X(Kernel, In) for each of the 9 admitted combinations, in the search order of the dispatch tables.
#define QEL_FOR_EACH_LOGICAL1_COMBINATION(X)                 \
    QEL_FLOAT_TYPES(X, ::qel::ops::logical1::IsNanKernel)    \
    QEL_FLOAT_TYPES(X, ::qel::ops::logical1::IsFiniteKernel) \
    QEL_FLOAT_TYPES(X, ::qel::ops::logical1::IsInfiniteKernel)

namespace qel::ops::logical1 {

namespace detail {

// The exponent field and the pattern of +infinity of each float type, and the pattern without its sign.
template <class F>
struct FloatClass {
    using Bits = std::conditional_t<sizeof(F) == 2, std::uint16_t,
                                    std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>;
    static constexpr Bits INF = static_cast<Bits>(sizeof(F) == 2   ? 0x7c00ull
                                                  : sizeof(F) == 4 ? 0x7f800000ull
                                                                   : 0x7ff0000000000000ull);
    // Every bit but the sign (computed in the unsigned type itself: u16 would promote to int).
    static constexpr Bits MAGNITUDE = static_cast<Bits>(std::numeric_limits<Bits>::max() >> 1);

    static Bits magnitude(F x) {
        if constexpr (std::is_same_v<F, f16>) {
            return static_cast<Bits>(x.bits & MAGNITUDE);
        } else {
            return static_cast<Bits>(std::bit_cast<Bits>(x) & MAGNITUDE);
        }
    }
};

template <class F>
concept Float = std::is_same_v<F, f16> || std::is_same_v<F, float> || std::is_same_v<F, double>;

}  // namespace detail

// The tests read the bit pattern alone (its sign ignored, an f16 never widened), so signalling NaNs and the
// floating-point environment make no difference; the results are 0 or 1.

// Exponent all ones and a non-zero mantissa: every NaN.
struct IsNanKernel {
    static constexpr std::string_view NAME = "IsNan";
    template <detail::Float F>
    Bool operator()(F x) const {
        return Bool::from(detail::FloatClass<F>::magnitude(x) > detail::FloatClass<F>::INF);
    }
};

// Exponent not all ones: zeros, subnormals and normal numbers.
struct IsFiniteKernel {
    static constexpr std::string_view NAME = "IsFinite";
    template <detail::Float F>
    Bool operator()(F x) const {
        return Bool::from(detail::FloatClass<F>::magnitude(x) < detail::FloatClass<F>::INF);
    }
};

// Exponent all ones and a zero mantissa: +infinity and -infinity.
struct IsInfiniteKernel {
    static constexpr std::string_view NAME = "IsInfinite";
    template <detail::Float F>
    Bool operator()(F x) const {
        return Bool::from(detail::FloatClass<F>::magnitude(x) == detail::FloatClass<F>::INF);
    }
};

using op1::Typed;

template <op1::Op1Input T>
using IsNan = op1::Op1Node<IsNanKernel, T>;
template <op1::Op1Input T>
using IsFinite = op1::Op1Node<IsFiniteKernel, T>;
template <op1::Op1Input T>
using IsInfinite = op1::Op1Node<IsInfiniteKernel, T>;

}  // namespace qel::ops::logical1

// The family's one instantiation group, MODE = EXTERN or INSTANTIATE, compiled once in logical1.cpp.
#define QEL_LOGICAL1_GROUPS(MODE) QEL_FOR_EACH_LOGICAL1_COMBINATION(QEL_OP1_NODE_AND_LOOPS_##MODE)
QEL_LOGICAL1_GROUPS(EXTERN)
