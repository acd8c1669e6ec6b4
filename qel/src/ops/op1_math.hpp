// The named one-input math nodes over typed handles, one alias per kernel of op1_kernels.hpp, and the
// declarations of every admitted combination's node and loops (compiled once, in op1_math.cpp and the
// op1_loops_*.cpp files).
#pragma once

#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op1_kernels.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::op1 {

template <Op1Input T>
using Neg = Op1Node<NegKernel, T>;
template <Op1Input T>
using Abs = Op1Node<AbsKernel, T>;
template <Op1Input T>
using Square = Op1Node<SquareKernel, T>;
template <Op1Input T>
using Sign = Op1Node<SignKernel, T>;
template <Op1Input T>
using Sqrt = Op1Node<SqrtKernel, T>;
template <Op1Input T>
using Exp = Op1Node<ExpKernel, T>;
template <Op1Input T>
using Ln = Op1Node<LnKernel, T>;
template <Op1Input T>
using Sin = Op1Node<SinKernel, T>;
template <Op1Input T>
using Cos = Op1Node<CosKernel, T>;
template <Op1Input T>
using Tan = Op1Node<TanKernel, T>;
template <Op1Input T>
using Asin = Op1Node<AsinKernel, T>;
template <Op1Input T>
using Acos = Op1Node<AcosKernel, T>;
template <Op1Input T>
using Atan = Op1Node<AtanKernel, T>;
template <Op1Input T>
using Floor = Op1Node<FloorKernel, T>;
template <Op1Input T>
using Ceil = Op1Node<CeilKernel, T>;
template <Op1Input T>
using Round = Op1Node<RoundKernel, T>;

// The engine's pipeline of one read of a math node over a typed handle.
template <class K, class In>
using MathPipeline = TypedOp1Pipeline<K, In>;

}  // namespace qel::ops::op1

#define QEL_OP1_MATH_NODE_EXTERN_(K, In) QEL_OP1_NODE(EXTERN, K, In)
#define QEL_OP1_MATH_NODE_INSTANTIATE_(K, In) QEL_OP1_NODE(INSTANTIATE, K, In)
#define QEL_OP1_MATH_LOOPS_EXTERN_(K, In) QEL_OP1_LOOPS(EXTERN, K, In)
#define QEL_OP1_MATH_LOOPS_INSTANTIATE_(K, In) QEL_OP1_LOOPS(INSTANTIATE, K, In)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_OP1_MATH_GROUP_<GROUP>(INSTANTIATE), the nodes in op1_math.cpp, the loops in op1_loops_<group>.cpp.
#define QEL_OP1_MATH_GROUP_NODES(MODE) QEL_FOR_EACH_OP1_COMBINATION(QEL_OP1_MATH_NODE_##MODE##_)
#define QEL_OP1_MATH_GROUP_BITWISE(MODE) QEL_FOR_EACH_OP1_BITWISE_COMBINATION(QEL_OP1_MATH_LOOPS_##MODE##_)
#define QEL_OP1_MATH_GROUP_EXACT(MODE) QEL_FOR_EACH_OP1_EXACT_FLOAT_COMBINATION(QEL_OP1_MATH_LOOPS_##MODE##_)
#define QEL_OP1_MATH_GROUP_LIBM(MODE) QEL_FOR_EACH_OP1_LIBM_COMBINATION(QEL_OP1_MATH_LOOPS_##MODE##_)
#define QEL_OP1_MATH_GROUPS(MODE)    \
    QEL_OP1_MATH_GROUP_NODES(MODE)   \
    QEL_OP1_MATH_GROUP_BITWISE(MODE) \
    QEL_OP1_MATH_GROUP_EXACT(MODE)   \
    QEL_OP1_MATH_GROUP_LIBM(MODE)
QEL_OP1_MATH_GROUPS(EXTERN)
