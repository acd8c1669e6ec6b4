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

// X(type, ScalarKind) for each of the 14 element types, in ScalarKind order (it names each type's kind, so it
// follows their numbering; the lists below are the ones families compose).
#define QEL_FOR_EACH_ELEMENT_TYPE(X) \
    X(std::int8_t, I8)               \
    X(std::int16_t, I16)             \
    X(std::int32_t, I32)             \
    X(std::int64_t, I64)             \
    X(std::uint8_t, U8)              \
    X(std::uint16_t, U16)            \
    X(std::uint32_t, U32)            \
    X(std::uint64_t, U64)            \
    X(::qel::f16, F16)               \
    X(float, F32)                    \
    X(double, F64)                   \
    X(::qel::c32, ComplexF32)        \
    X(::qel::c64, ComplexF64)        \
    X(::qel::Bool, Bool)

// The vocabulary of element-type lists every family composes its own from. LIST(X) expands to X(T) for each type,
// LIST(X, a, b) to X(a, b, T), so one list serves rows that carry a kernel or a mode. The order is the search
// order of the promoting dispatch tables, where a safe search takes the first entry that holds every operand:
// narrow to wide, the unsigned type of a width before the signed one, then f16, f32, f64, then the complex types.
// Bool has no place of its own: each family puts it first or last, with its reason.
#define QEL_NARROW_INT_TYPES(X, ...)            \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint8_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int8_t)   \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint16_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int16_t)
#define QEL_WIDE_INT_TYPES(X, ...)              \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint32_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int32_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint64_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int64_t)
#define QEL_SIGNED_TYPES(X, ...)               \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int8_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int16_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int32_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int64_t)
#define QEL_UNSIGNED_TYPES(X, ...)              \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint8_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint16_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint32_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint64_t)
#define QEL_FLOAT_TYPES(X, ...)             \
    X(__VA_ARGS__ __VA_OPT__(, )::qel::f16) \
    X(__VA_ARGS__ __VA_OPT__(, ) float)     \
    X(__VA_ARGS__ __VA_OPT__(, ) double)
#define QEL_COMPLEX_TYPES(X, ...)           \
    X(__VA_ARGS__ __VA_OPT__(, )::qel::c32) \
    X(__VA_ARGS__ __VA_OPT__(, )::qel::c64)
#define QEL_BOOL_TYPE(X, ...) X(__VA_ARGS__ __VA_OPT__(, )::qel::Bool)
// The compositions: the 8 integer types, the 11 real ones, the 13 numeric ones, the 5 floating and complex ones.
#define QEL_INT_TYPES(...) QEL_NARROW_INT_TYPES(__VA_ARGS__) QEL_WIDE_INT_TYPES(__VA_ARGS__)
#define QEL_REAL_TYPES(...) QEL_INT_TYPES(__VA_ARGS__) QEL_FLOAT_TYPES(__VA_ARGS__)
#define QEL_NUMERIC_TYPES(...) QEL_REAL_TYPES(__VA_ARGS__) QEL_COMPLEX_TYPES(__VA_ARGS__)
#define QEL_INEXACT_TYPES(...) QEL_FLOAT_TYPES(__VA_ARGS__) QEL_COMPLEX_TYPES(__VA_ARGS__)

namespace qel::element_type {

template <class T>
struct ElementTraits;

#define QEL_ELEMENT_TRAITS_(type, kind_)                                    \
    template <>                                                             \
    struct ElementTraits<type> {                                            \
        static constexpr dtype::ScalarKind kind = dtype::ScalarKind::kind_; \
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

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<Complex<T>> = true;

// Calls f(std::type_identity<T>{}) with the element type of a scalar kind.
template <class F>
decltype(auto) visit_kind(dtype::ScalarKind kind, F&& f) {
    switch (kind) {
#define QEL_VISIT_KIND_(type, kind_) \
    case dtype::ScalarKind::kind_:   \
        return f(std::type_identity<type>{});
        QEL_FOR_EACH_ELEMENT_TYPE(QEL_VISIT_KIND_)
#undef QEL_VISIT_KIND_
    }
    panic("invalid scalar kind");
}

}  // namespace qel::element_type
