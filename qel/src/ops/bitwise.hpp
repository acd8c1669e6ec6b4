// The bitwise family's nodes: and, or, xor, the shifts and the rotations (two-input nodes over one Op2 each)
// and not, the bit counts, bit reversal and byte swap (one-input nodes over one Op1 each), with the
// declarations of every node type and pipeline (compiled once, in the bitwise_loops_*.cpp files).
#pragma once

#include <cstdint>
#include <string_view>

#include "qel/src/element_type.hpp"
#include "qel/src/ops/bitwise_kernels.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op2.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::bitwise {

using op2::Typed;

// The tag of every two-input node of the family: its kernel under the kernel's display name, the operands
// in the caller's order (the value first for the shifts and rotations), never exchanged.
template <class K>
struct Op2Tag {
    using Kernel = K;
    static constexpr std::string_view NAME = K::NAME;
    static constexpr bool SWAPPED = false;
};

template <op2::Op2Input A, op2::Op2Input B>
using And = op2::Op2Node<Op2Tag<AndKernel>, A, B>;
template <op2::Op2Input A, op2::Op2Input B>
using Or = op2::Op2Node<Op2Tag<OrKernel>, A, B>;
template <op2::Op2Input A, op2::Op2Input B>
using Xor = op2::Op2Node<Op2Tag<XorKernel>, A, B>;
// A the value, B the amount (the value's type for the shifts, u32 for the rotations).
template <op2::Op2Input A, op2::Op2Input B>
using BitwiseShiftLeft = op2::Op2Node<Op2Tag<BitwiseShiftLeftKernel>, A, B>;
template <op2::Op2Input A, op2::Op2Input B>
using BitwiseShiftRight = op2::Op2Node<Op2Tag<BitwiseShiftRightKernel>, A, B>;
template <op2::Op2Input A, op2::Op2Input B>
using BitwiseRotateLeft = op2::Op2Node<Op2Tag<BitwiseRotateLeftKernel>, A, B>;
template <op2::Op2Input A, op2::Op2Input B>
using BitwiseRotateRight = op2::Op2Node<Op2Tag<BitwiseRotateRightKernel>, A, B>;

// The one-input nodes name themselves after their kernels.
template <op1::Op1Input T>
using Not = op1::Op1Node<NotKernel, T>;
template <op1::Op1Input T>
using CountOnes = op1::Op1Node<CountOnesKernel, T>;
template <op1::Op1Input T>
using CountZeros = op1::Op1Node<CountZerosKernel, T>;
template <op1::Op1Input T>
using LeadingZeros = op1::Op1Node<LeadingZerosKernel, T>;
template <op1::Op1Input T>
using TrailingZeros = op1::Op1Node<TrailingZerosKernel, T>;
template <op1::Op1Input T>
using ReverseBits = op1::Op1Node<ReverseBitsKernel, T>;
template <op1::Op1Input T>
using SwapBytes = op1::Op1Node<SwapBytesKernel, T>;

// The node of a two-input kernel K over typed inputs of A and B, and of a one-input kernel over T.
template <class K, class A, class B>
using Binary = op2::Op2Node<Op2Tag<K>, Typed<A>, Typed<B>>;
template <class K, class T>
using Unary = op1::Op1Node<K, Typed<T>>;

// Their pipelines over read inputs.
template <class K, class A, class B>
using BinaryPipeline = op2::TypedOp2Pipeline<K, A, B>;
template <class K, class T>
using UnaryPipeline = op1::Op1Pipeline<op1::OperandTyped<T>, K, T>;

// The two-input node of K over the caller's operands; its only error is unequal shapes.
template <class K, class A, class B>
Result<Binary<K, A, B>> binary(Typed<A> a, Typed<B> b) {
    return Binary<K, A, B>::create(std::move(a), std::move(b));
}

}  // namespace qel::ops::bitwise

// The rows of the family, one per (kernel, element types), by table kind: MODE is EXTERN (declare) or
// INSTANTIATE (compile here), T the element type of one entry of the table's type list.
#define QEL_BITWISE_LOGIC_ROWS(MODE, T)                               \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::AndKernel, T, T) \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::OrKernel, T, T)  \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::XorKernel, T, T) \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::NotKernel, T)
#define QEL_BITWISE_SHIFT_ROWS(MODE, T)                                            \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::BitwiseShiftLeftKernel, T, T) \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::BitwiseShiftRightKernel, T, T)
#define QEL_BITWISE_ROTATE_ROWS(MODE, T)                                                        \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::BitwiseRotateLeftKernel, T, std::uint32_t) \
    QEL_BITWISE_##MODE##_BINARY(::qel::ops::bitwise::BitwiseRotateRightKernel, T, std::uint32_t)
#define QEL_BITWISE_COUNT_ROWS(MODE, T)                                    \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::CountOnesKernel, T)    \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::CountZerosKernel, T)   \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::LeadingZerosKernel, T) \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::TrailingZerosKernel, T)
#define QEL_BITWISE_REORDER_ROWS(MODE, T)                                 \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::ReverseBitsKernel, T) \
    QEL_BITWISE_##MODE##_UNARY(::qel::ops::bitwise::SwapBytesKernel, T)

// The node types and pipeline loops of one row, declared (PREFIX extern) or instantiated (PREFIX empty).
#define QEL_BITWISE_BINARY_TYPES_(PREFIX, K, A, B)                                                            \
    PREFIX template class ::qel::ops::op2::Op2<::qel::ops::op2::Typed<A>, ::qel::ops::op2::Typed<B>, K>;      \
    PREFIX template class ::qel::ops::op2::Op2Node<::qel::ops::bitwise::Op2Tag<K>, ::qel::ops::op2::Typed<A>, \
                                                   ::qel::ops::op2::Typed<B>>;
#define QEL_BITWISE_UNARY_TYPES_(PREFIX, K, T)                                    \
    PREFIX template class ::qel::ops::op1::Op1<::qel::ops::op2::Typed<T>, K>;     \
    PREFIX template class ::qel::ops::op1::Op1Node<K, ::qel::ops::op2::Typed<T>>; \
    PREFIX template class ::qel::storage::any::AnyInnerImpl<::qel::ops::op1::Op1Node<K, ::qel::ops::op2::Typed<T>>>;

#define QEL_BITWISE_EXTERN_BINARY(K, A, B)                                         \
    QEL_ELEMENTWISE_PIPELINE_EXTERN(::qel::ops::bitwise::BinaryPipeline<K, A, B>); \
    QEL_BITWISE_BINARY_TYPES_(extern, K, A, B)
#define QEL_BITWISE_INSTANTIATE_BINARY(K, A, B)                                         \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::bitwise::BinaryPipeline<K, A, B>); \
    QEL_BITWISE_BINARY_TYPES_(, K, A, B)
#define QEL_BITWISE_EXTERN_UNARY(K, T)                                         \
    QEL_ELEMENTWISE_PIPELINE_EXTERN(::qel::ops::bitwise::UnaryPipeline<K, T>); \
    QEL_BITWISE_UNARY_TYPES_(extern, K, T)
#define QEL_BITWISE_INSTANTIATE_UNARY(K, T)                                         \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::bitwise::UnaryPipeline<K, T>); \
    QEL_BITWISE_UNARY_TYPES_(, K, T)

#define QEL_BITWISE_EXTERN_LOGIC_(T) QEL_BITWISE_LOGIC_ROWS(EXTERN, T)
#define QEL_BITWISE_EXTERN_INT_(T)    \
    QEL_BITWISE_SHIFT_ROWS(EXTERN, T) \
    QEL_BITWISE_COUNT_ROWS(EXTERN, T) \
    QEL_BITWISE_REORDER_ROWS(EXTERN, T)
#define QEL_BITWISE_EXTERN_ROTATE_(T) QEL_BITWISE_ROTATE_ROWS(EXTERN, T)
QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_EXTERN_LOGIC_)
QEL_BITWISE_INT_TYPES(QEL_BITWISE_EXTERN_INT_)
QEL_BITWISE_ROTATE_TYPES(QEL_BITWISE_EXTERN_ROTATE_)
#undef QEL_BITWISE_EXTERN_LOGIC_
#undef QEL_BITWISE_EXTERN_INT_
#undef QEL_BITWISE_EXTERN_ROTATE_
