// The bitwise family's nodes: and, or, xor, the shifts and the rotations (two-input nodes over one Op2 each)
// and not, the bit counts, bit reversal and byte swap (one-input nodes over one Op1 each), with the
// declarations of every node type and pipeline (compiled once, in the bitwise_loops_*.cpp files).
#pragma once

#include <cstdint>
#include <utility>

#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/bitwise_kernels.hpp"
#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/op2_node.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::bitwise {

using ops::Typed;

// The two-input nodes, the operands in the caller's order (the value first for the shifts and rotations),
// never exchanged.
using AndTag = OpTag<AndKernel, "And">;
using OrTag = OpTag<OrKernel, "Or">;
using XorTag = OpTag<XorKernel, "Xor">;
using BitwiseShiftLeftTag = OpTag<BitwiseShiftLeftKernel, "BitwiseShiftLeft">;
using BitwiseShiftRightTag = OpTag<BitwiseShiftRightKernel, "BitwiseShiftRight">;
using BitwiseRotateLeftTag = OpTag<BitwiseRotateLeftKernel, "BitwiseRotateLeft">;
using BitwiseRotateRightTag = OpTag<BitwiseRotateRightKernel, "BitwiseRotateRight">;

// The tag of a two-input kernel: the family's lists and tables name kernels only.
template <class K>
using BitwiseTagOf = TagOf<K, AndTag, OrTag, XorTag, BitwiseShiftLeftTag, BitwiseShiftRightTag, BitwiseRotateLeftTag,
                           BitwiseRotateRightTag>;

// The node of a two-input kernel K over typed inputs of A and B (A the value, B the amount for the shifts and
// rotations: the value's type for the shifts, u32 for the rotations), and of a one-input kernel over T; a
// one-input node names itself after its kernel.
template <class K, class A, class B>
using Binary = op2::Op2Node<BitwiseTagOf<K>, Typed<A>, Typed<B>>;
template <class K, class T>
using Unary = op1::Op1Node<K, Typed<T>>;

// The two-input node of K over the caller's operands; its only error is unequal shapes.
template <class K, class A, class B>
Result<Binary<K, A, B>> binary(Typed<A> a, Typed<B> b) {
    return Binary<K, A, B>::create(std::move(a), std::move(b));
}

}  // namespace qel::ops::bitwise

// Every node type and pipeline of the family is compiled once, in the bitwise_loops_*.cpp files; every other
// user sees them declared here. A row of a two-input kernel K: its Op2 and loops and its node; of a one-input
// kernel: its node and loops.
#define QEL_BITWISE_BINARY(MODE, K, A, B) \
    QEL_OP2_LOOPS(MODE, K, A, B) QEL_OP2_NODE(MODE, ::qel::ops::bitwise::BitwiseTagOf<K>, A, B)
#define QEL_BITWISE_UNARY(MODE, K, T) QEL_OP1_NODE(MODE, K, T) QEL_OP1_LOOPS(MODE, K, T)

// X(MODE, T) -> the declarations (MODE = EXTERN) or instantiations (MODE = INSTANTIATE) of one loops file's
// rows over T, an entry of their table's type list.
#define QEL_BITWISE_AND_OR_ROWS(MODE, T)                           \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::AndKernel, T, T) \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::OrKernel, T, T)
#define QEL_BITWISE_XOR_NOT_ROWS(MODE, T)                          \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::XorKernel, T, T) \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::NotKernel, T)
#define QEL_BITWISE_SHIFT_ROWS(MODE, T)                                         \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::BitwiseShiftLeftKernel, T, T) \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::BitwiseShiftRightKernel, T, T)
#define QEL_BITWISE_ROTATE_ROWS(MODE, T)                                                     \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::BitwiseRotateLeftKernel, T, std::uint32_t) \
    QEL_BITWISE_BINARY(MODE, ::qel::ops::bitwise::BitwiseRotateRightKernel, T, std::uint32_t)
#define QEL_BITWISE_COUNT_ROWS(MODE, T)                              \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::CountOnesKernel, T) \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::CountZerosKernel, T)
#define QEL_BITWISE_LEADING_TRAILING_ROWS(MODE, T)                      \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::LeadingZerosKernel, T) \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::TrailingZerosKernel, T)
#define QEL_BITWISE_REORDER_ROWS(MODE, T)                              \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::ReverseBitsKernel, T) \
    QEL_BITWISE_UNARY(MODE, ::qel::ops::bitwise::SwapBytesKernel, T)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, in its unit
// bitwise_loops_<group>.cpp (one line, QEL_BITWISE_GROUP_<GROUP>(INSTANTIATE)).
#define QEL_BITWISE_GROUP_AND_OR(MODE) QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_AND_OR_ROWS, MODE)
#define QEL_BITWISE_GROUP_XOR_NOT(MODE) QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_XOR_NOT_ROWS, MODE)
#define QEL_BITWISE_GROUP_SHIFT(MODE) QEL_BITWISE_INT_TYPES(QEL_BITWISE_SHIFT_ROWS, MODE)
#define QEL_BITWISE_GROUP_ROTATE(MODE) QEL_BITWISE_ROTATE_TYPES(QEL_BITWISE_ROTATE_ROWS, MODE)
#define QEL_BITWISE_GROUP_COUNT(MODE) QEL_BITWISE_INT_TYPES(QEL_BITWISE_COUNT_ROWS, MODE)
#define QEL_BITWISE_GROUP_LEADING_TRAILING(MODE) QEL_BITWISE_INT_TYPES(QEL_BITWISE_LEADING_TRAILING_ROWS, MODE)
#define QEL_BITWISE_GROUP_REORDER(MODE) QEL_BITWISE_INT_TYPES(QEL_BITWISE_REORDER_ROWS, MODE)
#define QEL_BITWISE_GROUPS(MODE)             \
    QEL_BITWISE_GROUP_AND_OR(MODE)           \
    QEL_BITWISE_GROUP_XOR_NOT(MODE)          \
    QEL_BITWISE_GROUP_SHIFT(MODE)            \
    QEL_BITWISE_GROUP_ROTATE(MODE)           \
    QEL_BITWISE_GROUP_COUNT(MODE)            \
    QEL_BITWISE_GROUP_LEADING_TRAILING(MODE) \
    QEL_BITWISE_GROUP_REORDER(MODE)
QEL_BITWISE_GROUPS(EXTERN)
