// The max, min, all and any kernels: their combine steps (NaN, signed-zero and tie rules), the nodes `Max`,
// `Min`, `All` and `Any`, and the one list of their admitted element types.
//
// Each state is one value of the element type. Its first value is the element copied bit for bit (a bool byte
// read as byte != 0); every later value meets it through combine(earlier, later), which is also the order of
// the leaf's halving tree (lower slot earlier) and of a run's merge into its stored state (stored earlier).
// Only the sign of a zero result depends on that order: f32 and f64 keep the later of two equal values, f16
// the earlier. A NaN that meets any value gives the canonical quiet NaN.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/reduction.hpp"
#include "qel/src/util/simd.hpp"

namespace qel::ops::reduction {

struct MaxKernel : KernelName<"Max", true> {};
struct MinKernel : KernelName<"Min", true> {};
struct AllKernel : KernelName<"All", false> {};
struct AnyKernel : KernelName<"Any", false> {};

namespace extrema_detail {

// combine(a, b) of one kernel sense (MAX: the larger value wins) over one element type; a is the earlier
// value.
template <class T, bool MAX>
struct Extremum;

template <class T, bool MAX>
    requires std::is_integral_v<T>
struct Extremum<T, MAX> {
    static T combine(T a, T b) {
        if constexpr (MAX) {
            return a > b ? a : b;
        } else {
            return a < b ? a : b;
        }
    }
};

// The earlier value only when strictly greater (smaller), so equal values (+0 and -0) give the later one.
template <class T, bool MAX>
    requires std::is_floating_point_v<T>
struct Extremum<T, MAX> {
    static T combine(T a, T b) {
        const T winner = MAX ? (a > b ? a : b) : (a < b ? a : b);
        return __builtin_isunordered(a, b) ? canonical_nan<T>() : winner;
    }
};

// On the patterns, never converted: the later value only when strictly greater (smaller), so equal values
// give the earlier one.
template <bool MAX>
struct Extremum<f16, MAX> {
    static f16 combine(f16 a, f16 b) {
        const std::uint16_t ma = a.bits & 0x7fff;
        const std::uint16_t mb = b.bits & 0x7fff;
        const bool nan = (ma > mb ? ma : mb) > 0x7c00;
        const std::int16_t ka = f16_order::key(a.bits);
        const std::int16_t kb = f16_order::key(b.bits);
        const bool later_wins = MAX ? kb > ka : kb < ka;
        const std::uint16_t winner = later_wins ? b.bits : a.bits;
        return f16::from_bits(nan ? canonical_nan<f16>().bits : winner);
    }
};

// bool: max is or, min is and, of bytes read as byte != 0; written as 0 or 1. Spelt as the byte maximum
// (minimum) capped at 1: the same values as or (and) of byte != 0, but GCC turns a chain of those tests (the
// rows a pass folds into a state) into a chain of branches and leaves the loop scalar.
template <bool MAX>
struct Extremum<Bool, MAX> {
    static Bool combine(Bool a, Bool b) {
        const std::uint8_t m = MAX ? std::max(a.value, b.value) : std::min(a.value, b.value);
        return Bool{std::min<std::uint8_t>(m, 1)};
    }
};

template <class T>
T first_value(T x) {
    if constexpr (std::is_same_v<T, Bool>) {
        return Bool{static_cast<std::uint8_t>(x.value != 0 ? 1 : 0)};
    } else {
        return x;
    }
}

// The steps every fold applies: a state starts as its first value and every later value is combined into it.
template <class T, bool MAX>
struct ExtremumOps {
    using State = T;
    using Output = T;
    static constexpr bool SPLITS = false;
    static constexpr bool NEEDS_FINALIZE = false;
    static constexpr bool REGROUPS = true;
    // A run's state is merged into the stored state as the later value.
    static constexpr bool STORED_STATE_FIRST = true;
    static State init(T x) { return first_value(x); }
    static State fold(State s, T x) { return Extremum<T, MAX>::combine(s, x); }
    static State merge(State a, State b) { return Extremum<T, MAX>::combine(a, b); }
    // The state of `len` values folded one by one in order (load(j) the j-th), from `any`, their state folded in any
    // grouping: the same value, and only a zero result's sign depends on the order. Once the state is zero no later
    // value is larger (smaller), so the zero it ends with is the last one (f32, f64: the later of equal values) or
    // the first one (f16: the earlier).
    template <class Load>
    static State in_order_state(State any, const Load& load, std::size_t len) {
        if constexpr (std::is_floating_point_v<T>) {
            if (any != T{0}) return any;
            for (std::size_t j = len; j-- > 0;) {
                if (const T x = load(j); x == T{0}) return x;
            }
        } else if constexpr (std::is_same_v<T, f16>) {
            if ((any.bits & 0x7fff) != 0) return any;
            for (std::size_t j = 0; j < len; ++j) {
                if (const f16 x = load(j); (x.bits & 0x7fff) == 0) return x;
            }
        }
        return any;
    }
};

}  // namespace extrema_detail

// The contiguous one-cell body of each level (reduction_folds.hpp).
template <class T, class K>
struct OneCellBody;

namespace extrema_detail {

// The bool kernels whose combine step is or (max, any) rather than and (min, all).
template <class K>
inline constexpr bool BOOL_OR = std::is_same_v<K, MaxKernel> || std::is_same_v<K, AnyKernel>;

}  // namespace extrema_detail

// A contiguous one-cell run of bool max, min, all or any: the or (for and, the minimum) of the raw bytes over
// the whole run, read as byte != 0 once at the end. Or and and of byte != 0 are exact, associative and
// commutative, so this is the value the combine steps give in any order, at every level; it saves the generic
// fold's cap at 1 per step and its halving tree through memory, whose last levels are scalar (most of the
// work of a row of a few thousand bytes). Blocks of eight vectors (B bytes) into B byte accumulators, then the
// accumulators and the remaining bytes into one.
template <class K>
    requires std::is_same_v<K, MaxKernel> || std::is_same_v<K, MinKernel> || std::is_same_v<K, AllKernel> ||
             std::is_same_v<K, AnyKernel>
struct OneCellBody<Bool, K> {
    template <util::simd::SimdLevel L>
    static Bool run(const std::byte* src, std::size_t len) {
        constexpr std::size_t B = 8 * util::simd::native_vector_bytes(L);
        const auto step = [](std::uint8_t a, std::uint8_t b) -> std::uint8_t {
            if constexpr (extrema_detail::BOOL_OR<K>) {
                return a | b;
            } else {
                return std::min(a, b);
            }
        };
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(src);
        // The value that changes nothing: 0 for or, 0xff for the minimum.
        constexpr std::uint8_t NEUTRAL = extrema_detail::BOOL_OR<K> ? 0 : 0xff;
        std::uint8_t r = NEUTRAL;
        const std::size_t g = len & ~(B - 1);
        if (g != 0) {
            std::uint8_t acc[B];
            for (std::size_t p = 0; p < B; ++p) acc[p] = NEUTRAL;
            for (std::size_t c = 0; c < g; c += B) {
                for (std::size_t p = 0; p < B; ++p) acc[p] = step(acc[p], bytes[c + p]);
            }
            for (std::size_t p = 0; p < B; ++p) r = step(r, acc[p]);
        }
        for (std::size_t i = g; i < len; ++i) r = step(r, bytes[i]);
        return Bool{static_cast<std::uint8_t>(r != 0 ? 1 : 0)};
    }
};

template <class T>
struct ReductionKernel<MaxKernel, T> : extrema_detail::ExtremumOps<T, true> {
    static constexpr bool HAS_EMPTY = false;
};

template <class T>
struct ReductionKernel<MinKernel, T> : extrema_detail::ExtremumOps<T, false> {
    static constexpr bool HAS_EMPTY = false;
};

// All is bool min and any bool max, with the values of a reduction over no element.
template <>
struct ReductionKernel<AllKernel, Bool> : extrema_detail::ExtremumOps<Bool, false> {
    static constexpr bool HAS_EMPTY = true;
    static Bool empty_value(const AllKernel&) { return Bool{1}; }
};

template <>
struct ReductionKernel<AnyKernel, Bool> : extrema_detail::ExtremumOps<Bool, true> {
    static constexpr bool HAS_EMPTY = true;
    static Bool empty_value(const AnyKernel&) { return Bool{0}; }
};

}  // namespace qel::ops::reduction

// Max and min take QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE (reduction.hpp); all and any take bool alone.

// The rows of one element type, MODE = EXTERN or INSTANTIATE: max and min; all and any (bool alone).
#define QEL_MAX_MIN(MODE, T)                                 \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::MaxKernel, T) \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::MinKernel, T)
#define QEL_ALL_ANY(MODE)                                              \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::AllKernel, ::qel::Bool) \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::AnyKernel, ::qel::Bool)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_EXTREMA_GROUP_<GROUP>(INSTANTIATE) in reduction_extrema_<group>.cpp (after reduction_folds.hpp).
#define QEL_EXTREMA_GROUP_BOOL(MODE) QEL_BOOL_TYPE(QEL_MAX_MIN, MODE) QEL_ALL_ANY(MODE)
#define QEL_EXTREMA_GROUP_NARROW_INT(MODE) QEL_NARROW_INT_TYPES(QEL_MAX_MIN, MODE)
#define QEL_EXTREMA_GROUP_WIDE_INT(MODE) QEL_WIDE_INT_TYPES(QEL_MAX_MIN, MODE)
#define QEL_EXTREMA_GROUP_FLOAT(MODE) QEL_FLOAT_TYPES(QEL_MAX_MIN, MODE)
#define QEL_EXTREMA_GROUPS(MODE)       \
    QEL_EXTREMA_GROUP_BOOL(MODE)       \
    QEL_EXTREMA_GROUP_NARROW_INT(MODE) \
    QEL_EXTREMA_GROUP_WIDE_INT(MODE)   \
    QEL_EXTREMA_GROUP_FLOAT(MODE)
QEL_EXTREMA_GROUPS(EXTERN)
