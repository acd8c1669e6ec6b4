// The arithmetic family's two-input nodes, one per kernel of QEL_FOR_EACH_ARITH_COMBINATION (op2_kernels.hpp):
// the generic node of op2_node.hpp over those kernels, and the family's instantiation groups.
#pragma once

#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/op2_kernels.hpp"
#include "qel/src/ops/op2_node.hpp"

namespace qel::ops::op2 {

// The arithmetic nodes: operands in the caller's order, never exchanged.
using AddTag = OpTag<AddKernel, "Add">;
using SubTag = OpTag<SubKernel, "Sub">;
using MulTag = OpTag<MulKernel, "Mul">;
using DivTag = OpTag<DivKernel, "Div">;
using PowTag = OpTag<PowKernel, "Pow">;

template <Op2Input A, Op2Input B>
using Add = Op2Node<AddTag, A, B>;
template <Op2Input A, Op2Input B>
using Sub = Op2Node<SubTag, A, B>;
template <Op2Input A, Op2Input B>
using Mul = Op2Node<MulTag, A, B>;
// lhs the dividend, rhs the divisor.
template <Op2Input A, Op2Input B>
using Div = Op2Node<DivTag, A, B>;
// lhs the base, rhs the exponent; the result has the base's type.
template <Op2Input A, Op2Input B>
using Pow = Op2Node<PowTag, A, B>;

// The node of an arithmetic kernel K over typed inputs: Add<Typed<A>, Typed<B>> for AddKernel, and so on.
template <class K>
using ArithTagOf = TagOf<K, AddTag, SubTag, MulTag, DivTag, PowTag>;

template <class K, class A, class B>
    requires AdmittedArith<K, A, B>
using ArithNode = Op2Node<ArithTagOf<K>, Typed<A>, Typed<B>>;

}  // namespace qel::ops::op2

// The row of one arithmetic combination: its Op2 and loops and its node.
#define QEL_OP2_ARITH(MODE, K, A, B) \
    QEL_OP2_LOOPS(MODE, K, A, B) QEL_OP2_NODE(MODE, ::qel::ops::op2::ArithTagOf<K>, A, B)
#define QEL_OP2_ARITH_EXTERN_(K, A, B, Out) QEL_OP2_ARITH(EXTERN, K, A, B)
#define QEL_OP2_ARITH_INSTANTIATE_(K, A, B, Out) QEL_OP2_ARITH(INSTANTIATE, K, A, B)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE, one per kernel: each is compiled once, in its
// unit op2_loops_<group>.cpp (one line, QEL_OP2_GROUP_<GROUP>(INSTANTIATE)); every other user sees the
// arithmetic node types and their pipelines, one per combination of the list, declared here.
#define QEL_OP2_GROUP_ADD(MODE) QEL_ARITH_NUMERIC_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::AddKernel)
#define QEL_OP2_GROUP_SUB(MODE) QEL_ARITH_NUMERIC_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::SubKernel)
#define QEL_OP2_GROUP_MUL(MODE) QEL_ARITH_NUMERIC_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::MulKernel)
#define QEL_OP2_GROUP_DIV(MODE)                                            \
    QEL_ARITH_DIVIDE_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::DivKernel) \
    QEL_ARITH_FLOOR_DIVIDE_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::DivKernel)
#define QEL_OP2_GROUP_POW(MODE) QEL_ARITH_POWER_(QEL_OP2_ARITH_##MODE##_, ::qel::ops::op2::PowKernel)
#define QEL_OP2_GROUPS(MODE) \
    QEL_OP2_GROUP_ADD(MODE)  \
    QEL_OP2_GROUP_SUB(MODE) QEL_OP2_GROUP_MUL(MODE) QEL_OP2_GROUP_DIV(MODE) QEL_OP2_GROUP_POW(MODE)
QEL_OP2_GROUPS(EXTERN)
