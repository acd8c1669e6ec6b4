// The 14 element types fixed in code (Ty<T>) and the run-time marker (TypeDyn), with one instantiation list.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qel/src/complex.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/f16.hpp"

namespace qel {

// The one-byte bool element. Any non-zero byte reads as true; kernels write only 0 or 1.
struct Bool {
    std::uint8_t value = 0;

    static constexpr Bool from(bool b) { return Bool{static_cast<std::uint8_t>(b ? 1 : 0)}; }
    constexpr bool get() const { return value != 0; }
    constexpr explicit operator bool() const { return value != 0; }
};

static_assert(sizeof(Bool) == 1 && alignof(Bool) == 1);

using c32 = Complex<float>;
using c64 = Complex<double>;

}  // namespace qel

// X(type, ScalarKind) for each of the 14 element types, in ScalarKind order.
#define QEL_FOR_EACH_ELEMENT_TYPE(X)   \
    X(std::int8_t, I8)                 \
    X(std::int16_t, I16)               \
    X(std::int32_t, I32)               \
    X(std::int64_t, I64)               \
    X(std::uint8_t, U8)                \
    X(std::uint16_t, U16)              \
    X(std::uint32_t, U32)              \
    X(std::uint64_t, U64)              \
    X(::qel::f16, F16)                 \
    X(float, F32)                      \
    X(double, F64)                     \
    X(::qel::c32, ComplexF32)          \
    X(::qel::c64, ComplexF64)          \
    X(::qel::Bool, Bool)

namespace qel::element_type {

template <class T>
struct ElementTraits;

#define QEL_ELEMENT_TRAITS_(type, kind_)                                        \
    template <>                                                                 \
    struct ElementTraits<type> {                                                \
        static constexpr dtype::ScalarKind kind = dtype::ScalarKind::kind_;     \
    };
QEL_FOR_EACH_ELEMENT_TYPE(QEL_ELEMENT_TRAITS_)
#undef QEL_ELEMENT_TRAITS_

template <class T>
concept Element = requires { ElementTraits<T>::kind; };

// The constant plain scalar dtype of T.
template <Element T>
const dtype::Dtype& dtype_of() {
    static const dtype::Dtype d = dtype::Dtype::scalar(ElementTraits<T>::kind);
    return d;
}

template <Element T>
inline constexpr dtype::ScalarKind kind_of = ElementTraits<T>::kind;

// Marker: the element type is fixed in the code.
template <Element T>
struct Ty {
    using Type = T;
    static const dtype::Dtype& dtype() { return dtype_of<T>(); }
};

// Marker: the element type is known only at run time; the node carries its Dtype.
struct TypeDyn {};

template <class T> inline constexpr bool is_complex_v = false;
template <class T> inline constexpr bool is_complex_v<Complex<T>> = true;

// Calls f(std::type_identity<T>{}) with the element type of a scalar kind.
template <class F>
decltype(auto) visit_kind(dtype::ScalarKind kind, F&& f) {
    switch (kind) {
#define QEL_VISIT_KIND_(type, kind_) \
    case dtype::ScalarKind::kind_: return f(std::type_identity<type>{});
        QEL_FOR_EACH_ELEMENT_TYPE(QEL_VISIT_KIND_)
#undef QEL_VISIT_KIND_
    }
    panic("invalid scalar kind");
}

}  // namespace qel::element_type
