// Value conversions of scalar operands: a value held widened (bool, u64, i64, f64 or a complex of f64)
// converted to an element type by the same per-element rules as array casts, and held widened again.
// No Python objects are involved.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "qel/src/complex.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/cast_kernels.hpp"

namespace qelpy::ops::common::scalar_cast {

// A scalar's value; the alternative's index is the value's rank (bool, unsigned, signed, float, complex).
using ScalarValue = std::variant<bool, std::uint64_t, std::int64_t, double, qel::Complex<double>>;

namespace detail {

// The held value as the element the cast kernels convert from.
constexpr qel::Bool as_element(bool v) { return qel::Bool::from(v); }
template <class V>
constexpr V as_element(V v) {
    return v;
}

}  // namespace detail

// One held value converted to the element type To, exactly as an array element of its kind would be:
// integers keep their low bits (wrapping), floats into integers truncate toward zero and saturate (NaN gives
// 0), floats and integers round once to f32 or f64, and to f16 through f32; bool is the non-zero test (NaN
// is true). None for a complex value into an integer or float type.
template <qel::element_type::Element To, class From>
std::optional<To> cast_to(From value) {
    using E = decltype(detail::as_element(value));
    if constexpr (qel::ops::cast::AdmittedCast<E, To>) {
        return qel::ops::cast::CastKernel<To>{}(detail::as_element(value));
    } else {
        return std::nullopt;
    }
}

// An element held widened: integers sign- or zero-extended to 64 bits, f16 and f32 values (and the parts of
// Complex<f32>) as the f64 of the same value.
template <qel::element_type::Element T>
ScalarValue widen(T v) {
    if constexpr (std::is_same_v<T, qel::Bool>) {
        return v.get();
    } else if constexpr (std::is_same_v<T, qel::f16>) {
        return static_cast<double>(v.to_f32());
    } else if constexpr (qel::element_type::is_complex_v<T>) {
        return qel::Complex<double>{static_cast<double>(v.re), static_cast<double>(v.im)};
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::int64_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// A held value as an element of T; none for a complex value into an integer or float type.
template <qel::element_type::Element T>
std::optional<T> to_element(const ScalarValue& value) {
    return std::visit([](auto v) { return cast_to<T>(v); }, value);
}

// A held value cast to the element type `target` and held widened again, so that it is exact in the target
// type; none for a complex value into an integer or float type.
inline std::optional<ScalarValue> cast_value(const ScalarValue& value, qel::ScalarKind target) {
    return qel::element_type::visit_kind(target, [&]<class T>(std::type_identity<T>) -> std::optional<ScalarValue> {
        std::optional<T> converted = to_element<T>(value);
        if (!converted) return std::nullopt;
        return widen(*converted);
    });
}

}  // namespace qelpy::ops::common::scalar_cast
