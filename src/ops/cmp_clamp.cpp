// `clamp`: its dispatch table, the conversion and check of its limits, the choice of the clamp function, its
// body and its row's body.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/src/ops/cast_kernels.hpp"
#include "qel/src/ops/cmp.hpp"
#include "src/array.hpp"
#include "src/ops/cmp.hpp"
#include "src/ops/common/scalar_cast.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::cmp {

namespace {

namespace core = qel::ops::cmp;
using common::operand::Operand;
using qel::storage::any::ArrayStorageAny;
using util::raise;

// An integer limit saturated to the integer type T: a limit beyond T's range stands for "no bound on that
// side", which the nearest value of T keeps; wrapping it (-1 into 255 for u8) would clamp at the wrong end.
template <class T, class V>
T saturate(V v) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<V, double>) {
        // Truncated toward zero and saturated; NaN gives 0.
        return qel::ops::cast::detail::float_to_int<T>(v);
    } else if (std::cmp_less(v, L::min())) {
        return L::min();
    } else if (std::cmp_greater(v, L::max())) {
        return L::max();
    } else {
        return static_cast<T>(v);
    }
}

// A limit as bool: true above zero, saturated like the integer types (a negative limit is false, NaN false).
template <class V>
bool above_zero(V v) {
    if constexpr (std::is_same_v<V, bool>) {
        return v;
    } else {
        return v > V(0);
    }
}

// One limit (absent stays absent) in the array's type T; a complex limit has no value in T.
template <class T>
PyResult<std::optional<T>> clamp_limit(const std::optional<Scalar>& limit) {
    using Out = PyResult<std::optional<T>>;
    if (!limit) return Out(std::nullopt);
    return std::visit(
        []<class V>(V v) -> Out {
            if constexpr (std::is_same_v<V, qel::Complex<double>>) {
                return raise(PyExc_TypeError, "clamp does not support complex limits; pass a real-valued min and max");
            } else if constexpr (std::is_same_v<T, qel::Bool>) {
                return std::optional<T>(qel::Bool::from(above_zero(v)));
            } else if constexpr (std::is_integral_v<T>) {
                return std::optional<T>(saturate<T>(v));
            } else {
                // Rounded once to nearest (f16 through f32).
                return std::optional<T>(*common::scalar_cast::to_element<T>(v));
            }
        },
        limit->value());
}

// lo <= hi in T's order; false when either float limit is NaN. An f16 +0 and -0 are equal in either order.
template <class T>
bool limits_ordered(T lo, T hi) {
    if constexpr (std::is_same_v<T, qel::Bool>) {
        return lo.get() <= hi.get();
    } else if constexpr (std::is_same_v<T, qel::f16>) {
        return qel::f16_order::less_equal(lo.bits, hi.bits);
    } else {
        return lo <= hi;
    }
}

// The builder of every entry (`clamp_op_descriptor` of T): both limits converted (min first, whose error
// wins), checked when both are given, and the clamp function chosen by the limits present.
struct BuildClamp {
    template <class T>
    PyResult<ArrayStorageAny> operator()(Typed<T> input, ClampArgs&& args) const {
        PyResult<std::optional<T>> lo = clamp_limit<T>(args.min);
        PyResult<std::optional<T>> hi = clamp_limit<T>(args.max);
        if (!lo) return std::unexpected(std::move(lo).error());
        if (!hi) return std::unexpected(std::move(hi).error());
        if (*lo && *hi) {
            if (!limits_ordered(**lo, **hi)) return raise(PyExc_ValueError, "min must be less than or equal to max");
            return ArrayStorageAny::create(core::ClampMap<core::ClampBothFn<T>>(std::move(input), {**lo, **hi}));
        }
        if (*lo) return ArrayStorageAny::create(core::ClampMap<core::ClampLowerFn<T>>(std::move(input), {**lo}));
        if (*hi) return ArrayStorageAny::create(core::ClampMap<core::ClampUpperFn<T>>(std::move(input), {**hi}));
        // Not reached through `clamp`, which returns its argument when no limit is given.
        return ArrayStorageAny::create(std::move(input));
    }
};

// One entry per type, each admitting exactly its own type: an array is never promoted. A lone Python scalar
// searches as a 64-bit value of its kind (bool, i64, u64 or f64).
ClampTable build_clamp() {
#define QELPY_CLAMP_ENTRY_(T) ClampTable::Entry::new1_args<T>(CastKind::Kind::Exact, BuildClamp{}),
    return ClampTable("clamp", {QEL_BOOL_TYPE(QELPY_CLAMP_ENTRY_) QEL_REAL_TYPES(QELPY_CLAMP_ENTRY_)});
#undef QELPY_CLAMP_ENTRY_
}

constexpr TableCell<build_clamp> CLAMP_TABLE{};

}  // namespace

const ClampTable& clamp_table() { return CLAMP_TABLE.get(); }

PyResult<Object> clamp(PyObject* array, PyObject* min, PyObject* max) {
    Operand operand = QELPY_TRY(Operand::from_any_with_params(array, {}, false));
    // No table is consulted: any element type passes, complex and struct ones included.
    if (min == nullptr && max == nullptr) return std::move(operand).into_py_array();
    ClampArgs limits;
    if (min != nullptr) limits.min = QELPY_TRY(Scalar::from_any(min));
    if (max != nullptr) limits.max = QELPY_TRY(Scalar::from_any(max));
    return array::new_array(QELPY_TRY(clamp_table().dispatch_args({std::move(operand)}, std::move(limits))));
}

PyResult<Object> clamp_function(std::span<PyObject* const> slots) {
    return clamp(slots[0], util::optional_object(slots[1]), util::optional_object(slots[2]));
}

}  // namespace qelpy::ops::cmp
