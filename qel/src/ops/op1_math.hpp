// The named one-input math nodes (`Neg`, `Abs`, `Square`, `Sign`, `Sqrt`, `Exp`, `Ln`, `Sin`, `Cos`, `Tan`,
// `Asin`, `Acos`, `Atan`, `Floor`, `Ceil`, `Round`) over typed handles, and the declarations of every admitted
// combination's node and loops (compiled once, in op1_math.cpp and the op1_loops_*.cpp files).
#pragma once

#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op1_kernels.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::op1 {

// The typed input the dispatch entries build these nodes over: a shared handle checked to hold elements of T.
template <class T>
using Typed = into_type::IntoType<storage::any::ArrayStorageAny, element_type::Ty<T>>;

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
using MathPipeline = Op1Pipeline<OperandTyped<In>, K, In>;

}  // namespace qel::ops::op1

// The node types of one combination and the record of a handle over one; its loops separately, so that they
// can be compiled in another translation unit than the nodes.
#define QEL_OP1_MATH_NODES_(PREFIX, K, In)                                                             \
    PREFIX template class ::qel::ops::op1::Op1<::qel::ops::op1::Typed<In>, K>;                         \
    PREFIX template class ::qel::ops::op1::Op1Node<K, ::qel::ops::op1::Typed<In>>;                     \
    PREFIX template class ::qel::storage::any::AnyInnerImpl<::qel::ops::op1::Op1Node<K, ::qel::ops::op1::Typed<In>>>;
#define QEL_OP1_MATH_EXTERN_(K, In) \
    QEL_OP1_MATH_NODES_(extern, K, In) QEL_ELEMENTWISE_PIPELINE_EXTERN(::qel::ops::op1::MathPipeline<K, In>);
QEL_FOR_EACH_OP1_COMBINATION(QEL_OP1_MATH_EXTERN_)
#undef QEL_OP1_MATH_EXTERN_

#define QEL_OP1_MATH_NODES_INSTANTIATE(K, In) QEL_OP1_MATH_NODES_(, K, In)
#define QEL_OP1_MATH_LOOPS_INSTANTIATE(K, In) \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::op1::MathPipeline<K, In>);
