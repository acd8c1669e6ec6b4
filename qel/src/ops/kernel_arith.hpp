// Arithmetic steps the element-wise kernels share (op1_kernels.hpp, op2_kernels.hpp).
#pragma once

#include <type_traits>

namespace qel::ops::kernel_arith {

// The unsigned type of T's width, at least int's, in which integer arithmetic wraps: u8 and u16 operands
// would otherwise be promoted to (signed) int, whose products can overflow.
template <class T>
using Wrap = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

// A product rounded on its own before the sum or difference that uses it. GCC 12 fuses products into the
// add-subtract of interleaved complex lanes (vfmaddsub at AVX-512) even under -ffp-contract=off; the barrier
// keeps the product a separate operation, so every build rounds it as the baseline does.
template <class F>
inline F rounded(F product) {
    return __builtin_assoc_barrier(product);
}

}  // namespace qel::ops::kernel_arith
