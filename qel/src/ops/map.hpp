// The closure node `Map`: one generic one-input node whose kernel is an element function carrying values
// known only when the op is called (clamp's limits, the factor of a logarithm with a base). The logarithm
// with a base, `LogBase<F>`, nests a whole `Ln` node by value, so that the logarithm and the product by the
// factor run in one pass over the input; its loops are declared here and compiled once, in map.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op1_math.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::map {

// The closure node over source S and element function F (op1.hpp): the Op1 it holds, named "Map" with that
// Op1 as its one child.
using op1::Map;

// The element step of the logarithm with a base: the natural logarithm of an element times the factor
// 1 / ln(base), stored in the element type. f16: both widened exactly, multiplied in f32 (exact: two f16
// significands), the product rounded once to f16. Which NaN a product of two NaNs keeps is the compiler's
// choice of operand order (a NaN factor comes only from a NaN or negative base).
template <class F>
struct LogBaseFn {
    F factor;

    F operator()(F ln_x) const {
        if constexpr (std::is_same_v<F, f16>) {
            return f16::from_f32(ln_x.to_f32() * factor.to_f32());
        } else {
            return ln_x * factor;
        }
    }
};

// The factor 1 / ln(base), computed in f64, in the element type: f64 keeps it, f32 rounds it once, f16 rounds
// it to f32 and then to f16 (two roundings, as every f64 -> f16 conversion of the system).
template <class F>
F log_factor_as(double factor) {
    if constexpr (std::is_same_v<F, f16>) {
        return f16::from_f32(static_cast<float>(factor));
    } else {
        return static_cast<F>(factor);
    }
}

// The log-with-base node of element type F over a typed input.
template <class F>
using LogBase = Map<op1::Ln<op1::Typed<F>>, LogBaseFn<F>>;

// Builds the `Ln` node over the input and the closure node around it; cannot fail.
template <class F>
LogBase<F> log_base(op1::Typed<F> input, F factor) {
    using LnNode = op1::Ln<op1::Typed<F>>;
    LnNode ln(typename LnNode::Inner(std::move(input), op1::LnKernel{}));
    return LogBase<F>(std::move(ln), LogBaseFn<F>{factor});
}

// The engine's pipeline of one read of a log-with-base node: the natural-logarithm pipeline with the factor
// on top.
template <class F>
using LogBasePipeline = op1::Op1Pipeline<op1::MathPipeline<op1::LnKernel, F>, LogBaseFn<F>, F>;

}  // namespace qel::ops::map

#define QEL_FOR_EACH_LOG_BASE_TYPE(...) QEL_FLOAT_TYPES(__VA_ARGS__)

// The row of one element type, MODE = EXTERN or INSTANTIATE: the closure node with its Op1 and the record of a
// handle over it, and the loops of its fused pipeline.
#define QEL_LOG_BASE(MODE, F)                                                                                          \
    QEL_TEMPLATE_CLASS(MODE,                                                                                           \
                       ::qel::ops::op1::Op1<::qel::ops::op1::Ln<::qel::ops::Typed<F>>, ::qel::ops::map::LogBaseFn<F>>) \
    QEL_NODE_TYPE(                                                                                                     \
        MODE,                                                                                                          \
        ::qel::ops::op1::Op1Node<::qel::ops::map::LogBaseFn<F>, ::qel::ops::op1::Ln<::qel::ops::Typed<F>>, true>)      \
    QEL_ELEMENTWISE_PIPELINE(MODE, ::qel::ops::map::LogBasePipeline<F>)
// The family's one instantiation group, MODE = EXTERN or INSTANTIATE, compiled once in map.cpp.
#define QEL_LOG_BASE_GROUPS(MODE) QEL_FOR_EACH_LOG_BASE_TYPE(QEL_LOG_BASE, MODE)
QEL_LOG_BASE_GROUPS(EXTERN)
