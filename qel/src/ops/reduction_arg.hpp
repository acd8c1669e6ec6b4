// The index reductions `argmax` and `argmin`: their kernels, the index-and-value state with its element and
// merge rules per element type, the nodes `ArgMax` and `ArgMin`, and the one list of their element types.
//
// Both reduce exactly one dimension to the u64 position of the best element along it: the first NaN if there
// is one (a NaN beats every number for both kernels), else the first occurrence of the largest (argmax) or
// smallest (argmin) value, -0.0 and +0.0 counting as equal. Their folds are in reduction_arg_folds.hpp; the
// generic read entry reaches them through the kernel's `Folds`, since the generic folds know no positions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/reduction.hpp"

namespace qel::ops::reduction {

struct ArgMaxKernel : KernelName<"ArgMax", true> {
    static constexpr bool IS_MAX = true;
};
struct ArgMinKernel : KernelName<"ArgMin", true> {
    static constexpr bool IS_MAX = false;
};

// The position of the held element along the reduced dimension, then the element's own bits. Natural x86-64
// alignment: 16 bytes for every element type.
template <class T>
struct ArgState {
    std::uint64_t index;
    T value;
};

namespace arg_detail {

// The comparison key of an element: a value of one totally ordered type that compares as the elements do,
// with NaN (for the floating types) ranked above every number for both kernels.
//   - integers: the element itself;
//   - bool: 0 or 1 (any non-zero byte is true);
//   - f16: the 16-bit pattern as a signed magnitude (-0 and +0 both 0), NaN mapped past +/-infinity to the
//     end of the range that the kernel prefers, so that the plain integer order carries the NaN rule;
//   - f32, f64: the element itself; the NaN rule is in `takes`.
template <class T, bool MAX>
struct KeyOf {
    using Key = T;
    static Key key(T x) { return x; }
};

template <bool MAX>
struct KeyOf<Bool, MAX> {
    using Key = std::uint8_t;
    static Key key(Bool x) { return x.value != 0 ? 1 : 0; }
};

template <bool MAX>
struct KeyOf<f16, MAX> {
    using Key = std::int16_t;
    static constexpr Key NAN_KEY = MAX ? 0x7fff : -0x8000;
    static Key key(f16 x) { return f16_order::is_nan(x.bits) ? NAN_KEY : f16_order::key(x.bits); }
};

}  // namespace arg_detail

// The rules of one kernel over one element type, stated on keys.
template <class K, class T>
struct ArgRules {
    static constexpr bool MAX = K::IS_MAX;
    using Keys = arg_detail::KeyOf<T, MAX>;
    using Key = typename Keys::Key;
    using State = ArgState<T>;
    // Two states merge by their keys, then by their indices: the value is the same in any grouping.
    static constexpr bool REGROUPS = true;

    static Key key(T x) { return Keys::key(x); }

    // The element rule: whether a later element with key x replaces a held element with key v. Never on equal
    // keys; a held NaN is never replaced; a NaN replaces any number.
    static bool takes(Key v, Key x) {
        if constexpr (std::is_floating_point_v<Key>) {
            // !(x <= v) is x > v or either unordered; a NaN already held stays.
            if constexpr (MAX) {
                return !(x <= v) && v == v;
            } else {
                return !(x >= v) && v == v;
            }
        } else if constexpr (MAX) {
            return x > v;
        } else {
            return x < v;
        }
    }

    // The merge rule: whether the incoming state n replaces the held state s. The better key wins; of two equal
    // keys (two NaNs included) the strictly smaller index.
    static bool merge_takes(Key s_key, std::uint64_t s_index, Key n_key, std::uint64_t n_index) {
        if (takes(s_key, n_key)) return true;
        if (takes(n_key, s_key)) return false;
        return n_index < s_index;
    }
    static State merge(const State& s, const State& n) {
        return merge_takes(key(s.value), s.index, key(n.value), n.index) ? n : s;
    }
};

// The fold policy of (K, T), defined in reduction_arg_folds.hpp: the generic folds know no positions.
template <class T, class K>
struct ArgFolds;

// Every state is finalised into its index; a reduced dimension of extent 0 is refused, so nothing is empty.
template <class K, class T>
struct ArgKernel : ArgRules<K, T> {
    using Output = std::uint64_t;
    using Folds = ArgFolds<T, K>;
    static constexpr bool NEEDS_FINALIZE = true;
    static constexpr bool HAS_EMPTY = false;
};

template <class T>
struct ReductionKernel<ArgMaxKernel, T> : ArgKernel<ArgMaxKernel, T> {};
template <class T>
struct ReductionKernel<ArgMinKernel, T> : ArgKernel<ArgMinKernel, T> {};

}  // namespace qel::ops::reduction

// The rows of one element type, MODE = EXTERN or INSTANTIATE: argmax and argmin.
#define QEL_ARGMAX_ARGMIN(MODE, T)                              \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::ArgMaxKernel, T) \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::ArgMinKernel, T)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_ARG_GROUP_<GROUP>(INSTANTIATE) in reduction_arg_<group>.cpp (after reduction_arg_folds.hpp).
#define QEL_ARG_GROUP_BOOL(MODE) QEL_BOOL_TYPE(QEL_ARGMAX_ARGMIN, MODE)
#define QEL_ARG_GROUP_NARROW_INT(MODE) QEL_NARROW_INT_TYPES(QEL_ARGMAX_ARGMIN, MODE)
#define QEL_ARG_GROUP_WIDE_INT(MODE) QEL_WIDE_INT_TYPES(QEL_ARGMAX_ARGMIN, MODE)
#define QEL_ARG_GROUP_FLOAT(MODE) QEL_FLOAT_TYPES(QEL_ARGMAX_ARGMIN, MODE)
#define QEL_ARG_GROUPS(MODE)       \
    QEL_ARG_GROUP_BOOL(MODE)       \
    QEL_ARG_GROUP_NARROW_INT(MODE) \
    QEL_ARG_GROUP_WIDE_INT(MODE)   \
    QEL_ARG_GROUP_FLOAT(MODE)
QEL_ARG_GROUPS(EXTERN)
