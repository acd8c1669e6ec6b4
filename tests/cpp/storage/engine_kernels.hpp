// Test kernels that drive the element-wise engine before the real op families exist, laid out as a family
// is: kernels as small stateless functors, one list of pipelines, declared here and compiled once in
// engine_kernels.cpp.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel_test::engine {

using qel::Bool;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::storage::elementwise_pipeline::Op1Pipeline;
using qel::storage::elementwise_pipeline::Op2Pipeline;
using qel::storage::elementwise_pipeline::OperandTyped;

// Integers wrap (added in the unsigned type); f16 adds in f32; complex numbers part by part.
template <class T>
T add_values(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else if constexpr (std::is_same_v<T, f16>) {
        return f16::from_f32(a.to_f32() + b.to_f32());
    } else if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        return T{a.re + b.re, a.im + b.im};
    }
}

struct CopyKernel {
    template <class T>
    T operator()(T x) const {
        return x;
    }
};

struct AddKernel {
    template <class T>
    T operator()(T a, T b) const {
        return add_values(a, b);
    }
};

// Not symmetric: shows which leaf gives the first argument.
struct SubKernel {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    }
};

// Stops on a zero divisor, as integer division does.
struct CheckedDivKernel {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const {
        if (b == 0) qel::panic("attempt to divide by zero");
        return b == -1 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)) : a / b;
    }
};

struct LessKernel {
    Bool operator()(std::int16_t a, std::int16_t b) const { return Bool::from(a < b); }
};

// Mixed types: u8 widened into f64, which sizes the kernel block.
struct WidenScaleKernel {
    double operator()(std::uint8_t a, double b) const { return static_cast<double>(a) * b; }
};

// Steps of a nested pipeline: the inner one squares, the outer one carries a parameter.
struct SquareKernel {
    float operator()(float x) const { return x * x; }
};
struct ScaleKernel {
    float factor;
    float operator()(float x) const { return x * factor; }
};

template <class T>
using CopyPipeline = Op1Pipeline<OperandTyped<T>, CopyKernel, T>;
template <class T>
using AddPipeline = Op2Pipeline<OperandTyped<T>, OperandTyped<T>, AddKernel, T, T>;
using SubPipeline =
    Op2Pipeline<OperandTyped<std::int32_t>, OperandTyped<std::int32_t>, SubKernel, std::int32_t, std::int32_t>;
using DivPipeline =
    Op2Pipeline<OperandTyped<std::int32_t>, OperandTyped<std::int32_t>, CheckedDivKernel, std::int32_t, std::int32_t>;
using LessPipeline =
    Op2Pipeline<OperandTyped<std::int16_t>, OperandTyped<std::int16_t>, LessKernel, std::int16_t, std::int16_t>;
using WidenScalePipeline =
    Op2Pipeline<OperandTyped<std::uint8_t>, OperandTyped<double>, WidenScaleKernel, std::uint8_t, double>;
using SquareScalePipeline = Op1Pipeline<Op1Pipeline<OperandTyped<float>, SquareKernel, float>, ScaleKernel, float>;

// The test family's instantiation lists: copy and add over these element types (copy over bool too), and
// the other pipelines once each.
#define QEL_TEST_ENGINE_ADD_TYPES(X) \
    X(std::int8_t)                   \
    X(std::int16_t)                  \
    X(std::int32_t)                  \
    X(std::uint64_t)                 \
    X(::qel::f16)                    \
    X(float)                         \
    X(double)                        \
    X(::qel::c32)                    \
    X(::qel::c64)

#define QEL_TEST_ENGINE_PIPELINES(X)                 \
    X(::qel_test::engine::CopyPipeline<::qel::Bool>) \
    X(::qel_test::engine::SubPipeline)               \
    X(::qel_test::engine::DivPipeline)               \
    X(::qel_test::engine::LessPipeline)              \
    X(::qel_test::engine::WidenScalePipeline)        \
    X(::qel_test::engine::SquareScalePipeline)

}  // namespace qel_test::engine

#define QEL_TEST_ENGINE_EXTERN_TYPED_(T)                                  \
    QEL_ELEMENTWISE_PIPELINE(EXTERN, ::qel_test::engine::CopyPipeline<T>) \
    QEL_ELEMENTWISE_PIPELINE(EXTERN, ::qel_test::engine::AddPipeline<T>)
#define QEL_TEST_ENGINE_EXTERN_(P) QEL_ELEMENTWISE_PIPELINE(EXTERN, P)
QEL_TEST_ENGINE_ADD_TYPES(QEL_TEST_ENGINE_EXTERN_TYPED_)
QEL_TEST_ENGINE_PIPELINES(QEL_TEST_ENGINE_EXTERN_)
#undef QEL_TEST_ENGINE_EXTERN_TYPED_
#undef QEL_TEST_ENGINE_EXTERN_
