// The comparison family's nodes: equality, the four orderings, maximum and minimum and approximate equality
// (two-input nodes over one Op2 each), and the clamp node (one input through a clamp function), with the
// declarations of every node type and pipeline (compiled once, in the cmp_loops_*.cpp files).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/cmp_kernels.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op2_node.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/storage/info.hpp"

namespace qel::ops::cmp {

using op2::Typed;

// The two-input nodes. Greater and greater-or-equal have no kernels of their own: they hold the caller's
// operands exchanged and run the less-than kernels on (b, a).
using EqualTag = OpTag<EqualKernel, "Equal">;
using NotEqualTag = OpTag<NotEqualKernel, "NotEqual">;
using LessTag = OpTag<LessKernel, "Less">;
using LessEqualTag = OpTag<LessEqualKernel, "LessEqual">;
using GreaterTag = OpTag<LessKernel, "Greater", true>;
using GreaterEqualTag = OpTag<LessEqualKernel, "GreaterEqual", true>;
using MaximumTag = OpTag<MaximumKernel, "Maximum">;
using MinimumTag = OpTag<MinimumKernel, "Minimum">;
// The only two-input node whose kernel carries data: its tolerances, fixed when the node is built.
template <ApproxElement T>
using ApproxEqTag = OpTag<ApproxEqKernel<T>, "ApproxEq">;

// The node of Tag over two typed inputs of T.
template <class Tag, class T>
using CmpNode = op2::Op2Node<Tag, Typed<T>, Typed<T>>;

// The node of Tag over the caller's operands a and b, in the caller's order: the greater-than nodes store
// them exchanged, and still name `a` first in the shape error and take its spec. The shapes must be equal.
template <class Tag, class T>
Result<CmpNode<Tag, T>> compare(Typed<T> a, Typed<T> b, typename Tag::Kernel kernel = {}) {
    if constexpr (Tag::SWAPPED) {
        return CmpNode<Tag, T>::create(std::move(b), std::move(a), std::move(kernel));
    } else {
        return CmpNode<Tag, T>::create(std::move(a), std::move(b), std::move(kernel));
    }
}

// The clamp node: the closure node over a typed input of T with one clamp function F (its limits inside).
template <class F>
struct ClampFnElement;
template <class T>
struct ClampFnElement<ClampLowerFn<T>> {
    using type = T;
};
template <class T>
struct ClampFnElement<ClampUpperFn<T>> {
    using type = T;
};
template <class T>
struct ClampFnElement<ClampBothFn<T>> {
    using type = T;
};

template <class F>
using ClampMap = op1::Map<Typed<typename ClampFnElement<F>::type>, F>;

// The engine's pipeline of a clamp node: the input region's elements through F.
template <class F>
using ClampPipeline = op1::TypedOp1Pipeline<F, typename ClampFnElement<F>::type>;

}  // namespace qel::ops::cmp

// A kernel's Op2 and pipeline serve both nodes that run it (less and greater, say).
#define QEL_CMP_KERNEL(MODE, K, T) QEL_OP2_LOOPS(MODE, K, T, T)
#define QEL_CMP_NODE(MODE, Tag, T) QEL_OP2_NODE(MODE, Tag, T, T)
#define QEL_CMP_CLAMP(MODE, F)                                                                                         \
    QEL_TEMPLATE_CLASS(MODE, ::qel::ops::op1::Op1<::qel::ops::Typed<::qel::ops::cmp::ClampFnElement<F>::type>, F>)     \
    QEL_TEMPLATE_CLASS(MODE,                                                                                           \
                       ::qel::ops::op1::Op1Node<F, ::qel::ops::Typed<::qel::ops::cmp::ClampFnElement<F>::type>, true>) \
    QEL_ELEMENTWISE_PIPELINE(MODE, ::qel::ops::cmp::ClampPipeline<F>)

// X(MODE, T) -> the declarations (MODE = EXTERN) or instantiations (MODE = INSTANTIATE) of each kernel's
// types over T.
#define QEL_CMP_EQUAL_ROWS(MODE, T)                       \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::EqualKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::EqualTag, T)
#define QEL_CMP_NOT_EQUAL_ROWS(MODE, T)                      \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::NotEqualKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::NotEqualTag, T)
#define QEL_CMP_LESS_ROWS(MODE, T)                       \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::LessKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::LessTag, T)      \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::GreaterTag, T)
#define QEL_CMP_LESS_EQUAL_ROWS(MODE, T)                      \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::LessEqualKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::LessEqualTag, T)      \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::GreaterEqualTag, T)
#define QEL_CMP_MAXIMUM_ROWS(MODE, T)                       \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::MaximumKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::MaximumTag, T)
#define QEL_CMP_MINIMUM_ROWS(MODE, T)                       \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::MinimumKernel, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::MinimumTag, T)
#define QEL_CMP_APPROX_EQ_ROWS(MODE, T)                         \
    QEL_CMP_KERNEL(MODE, ::qel::ops::cmp::ApproxEqKernel<T>, T) \
    QEL_CMP_NODE(MODE, ::qel::ops::cmp::ApproxEqTag<T>, T)
#define QEL_CMP_CLAMP_ROWS(MODE, T)                       \
    QEL_CMP_CLAMP(MODE, ::qel::ops::cmp::ClampLowerFn<T>) \
    QEL_CMP_CLAMP(MODE, ::qel::ops::cmp::ClampUpperFn<T>) \
    QEL_CMP_CLAMP(MODE, ::qel::ops::cmp::ClampBothFn<T>)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, in its unit
// cmp_loops_<group>.cpp (one line, QEL_CMP_GROUP_<GROUP>(INSTANTIATE)); every other user sees them declared here.
#define QEL_CMP_GROUP_EQUAL(MODE) QEL_CMP_EQUALITY_TYPES(QEL_CMP_EQUAL_ROWS, MODE)
#define QEL_CMP_GROUP_NOT_EQUAL(MODE) QEL_CMP_EQUALITY_TYPES(QEL_CMP_NOT_EQUAL_ROWS, MODE)
#define QEL_CMP_GROUP_LESS(MODE) QEL_CMP_ORDERED_TYPES(QEL_CMP_LESS_ROWS, MODE)
#define QEL_CMP_GROUP_LESS_EQUAL(MODE) QEL_CMP_ORDERED_TYPES(QEL_CMP_LESS_EQUAL_ROWS, MODE)
#define QEL_CMP_GROUP_MAXIMUM(MODE) QEL_CMP_ORDERED_TYPES(QEL_CMP_MAXIMUM_ROWS, MODE)
#define QEL_CMP_GROUP_MINIMUM(MODE) QEL_CMP_ORDERED_TYPES(QEL_CMP_MINIMUM_ROWS, MODE)
#define QEL_CMP_GROUP_APPROX_EQ(MODE) QEL_CMP_APPROX_TYPES(QEL_CMP_APPROX_EQ_ROWS, MODE)
// Clamp, the ordered types cut in two.
#define QEL_CMP_GROUP_CLAMP_INT(MODE) QEL_INT_TYPES(QEL_CMP_CLAMP_ROWS, MODE)
#define QEL_CMP_GROUP_CLAMP_FLOAT_BOOL(MODE) \
    QEL_FLOAT_TYPES(QEL_CMP_CLAMP_ROWS, MODE) QEL_BOOL_TYPE(QEL_CMP_CLAMP_ROWS, MODE)
#define QEL_CMP_GROUPS(MODE)       \
    QEL_CMP_GROUP_EQUAL(MODE)      \
    QEL_CMP_GROUP_NOT_EQUAL(MODE)  \
    QEL_CMP_GROUP_LESS(MODE)       \
    QEL_CMP_GROUP_LESS_EQUAL(MODE) \
    QEL_CMP_GROUP_MAXIMUM(MODE)    \
    QEL_CMP_GROUP_MINIMUM(MODE)    \
    QEL_CMP_GROUP_APPROX_EQ(MODE)  \
    QEL_CMP_GROUP_CLAMP_INT(MODE)  \
    QEL_CMP_GROUP_CLAMP_FLOAT_BOOL(MODE)
QEL_CMP_GROUPS(EXTERN)
