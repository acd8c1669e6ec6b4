// The complex part kernels `RealKernel<F>` and `ImaginaryKernel<F>` (F the part type, f32 or f64) with their
// nodes `Real` and `Imaginary`, and the declarations of their nodes and loops (compiled once, in complex.cpp).
#pragma once

#include <cstring>
#include <string_view>
#include <type_traits>

#include "qel/src/complex.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

// X(Kernel, In) for the 4 admitted combinations, in the search order of the dispatch tables.
#define QEL_FOR_EACH_COMPLEX_PART_COMBINATION(X)               \
    X(::qel::ops::complex::RealKernel<float>, ::qel::c32)      \
    X(::qel::ops::complex::RealKernel<double>, ::qel::c64)     \
    X(::qel::ops::complex::ImaginaryKernel<float>, ::qel::c32) \
    X(::qel::ops::complex::ImaginaryKernel<double>, ::qel::c64)

namespace qel::ops::complex {

template <class F>
concept Part = std::is_same_v<F, float> || std::is_same_v<F, double>;

// The parts are copied as bit patterns: nothing computes on them, so a signalling NaN stays signalling and
// the other part is never looked at.
template <Part F>
struct RealKernel {
    static constexpr std::string_view NAME = "Real";
    F operator()(Complex<F> x) const { return x.re; }
};

template <Part F>
struct ImaginaryKernel {
    static constexpr std::string_view NAME = "Imaginary";
    F operator()(Complex<F> x) const { return x.im; }
};

using op1::Typed;

// T the typed complex input, F its part type.
template <op1::Op1Input T, Part F>
using Real = op1::Op1Node<RealKernel<F>, T>;
template <op1::Op1Input T, Part F>
using Imaginary = op1::Op1Node<ImaginaryKernel<F>, T>;

}  // namespace qel::ops::complex

// The family's one instantiation group, MODE = EXTERN or INSTANTIATE, compiled once in complex.cpp.
#define QEL_COMPLEX_PART_GROUPS(MODE) QEL_FOR_EACH_COMPLEX_PART_COMBINATION(QEL_OP1_NODE_AND_LOOPS_##MODE)
QEL_COMPLEX_PART_GROUPS(EXTERN)
