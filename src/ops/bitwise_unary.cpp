// The one-operand bitwise and logical bodies (`bitwise_not`, `logical_not`, the bit counts, `reverse_bits`,
// `swap_bytes`), their dispatch tables and their module functions.
#include <string_view>
#include <utility>

#include "qel/src/ops/bitwise.hpp"
#include "src/ops/bitwise.hpp"
#include "src/ops/common/op1_node.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::bitwise {

namespace {

namespace core = qel::ops::bitwise;
using common::dispatch::Typed;
using enum common::dispatch::CastKind::Kind;

using common::op1_node::BuildNode;

// Never promoted: each type of the table's list is admitted by its own entry only.
#define QELPY_BITWISE_EXACT_ENTRY_(K, T) UnaryTable::Entry::new1<T>(Exact, BuildNode<K>{}),
// Both builders share the entry macro and differ only in their type list. K is the kernel that the
// op's row passes in, so one list serves many ops. An operand whose type is not in the list finds
// no entry, since no entry here allows a cast.
QELPY_TABLE_BUILDER(UnaryTable, int_table, QEL_BITWISE_INT_TYPES, QELPY_BITWISE_EXACT_ENTRY_)
QELPY_TABLE_BUILDER(UnaryTable, logic_table, QEL_BITWISE_LOGIC_TYPES, QELPY_BITWISE_EXACT_ENTRY_)
#undef QELPY_BITWISE_EXACT_ENTRY_

// Any operand cast to bool, then the entry function of bitwise_not's bool entry.
template <class K>
UnaryTable logical_table(std::string_view name) {
    // The cast has to come before the kernel, because a NOT on the integer itself would give a
    // different truth value: 5 becomes true and then false, while inverting the bits of 5 gives
    // -6, which still counts as true. One entry is enough, as it takes every source type.
    return UnaryTable(name, {UnaryTable::Entry::new1<qel::Bool>(AnyType, BuildNode<K>{})});
}

}  // namespace

// X(name, table builder): one row per op.
#define QELPY_BITWISE_UNARY_ROWS_(X)                        \
    X(bitwise_not, logic_table<core::NotKernel>)            \
    X(logical_not, logical_table<core::NotKernel>)          \
    X(count_ones, int_table<core::CountOnesKernel>)         \
    X(count_zeros, int_table<core::CountZerosKernel>)       \
    X(leading_zeros, int_table<core::LeadingZerosKernel>)   \
    X(trailing_zeros, int_table<core::TrailingZerosKernel>) \
    X(reverse_bits, int_table<core::ReverseBitsKernel>)     \
    X(swap_bytes, int_table<core::SwapBytesKernel>)
// The bodies are defined between the two unnamed namespaces because bitwise.hpp declares them for
// other sources; inside an unnamed namespace they would be separate functions with internal
// linkage. The two NOT ops share a kernel and differ only in the table that admits the operand.
QELPY_BITWISE_UNARY_ROWS_(QELPY_UNARY_BODY)
#undef QELPY_BITWISE_UNARY_ROWS_

namespace {

// The shared doc pieces are macros because only adjacent string literals are joined at compile
// time.
#define QELPY_UNSUPPORTED_ARGS_DOC_ QELPY_UNARY_ARGS_DOC("The operand's dtype is not supported.")

// This text is written by hand, so a change to the integer type list must be repeated here.
// bitwise_not words its own list because it also takes bool.
#define QELPY_INT_DTYPES_DOC_                                                                            \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64 and i64, each as it is (never promoted); bool,\n" \
    "float and complex operands are refused. A Python int alone is taken as i64 (as u64 above its\n"     \
    "range).\n\n"

// Already ends with the dtype and argument sections, so a row using it must not add them again.
// For the u8 value 12 (00001100) the four counts are 2 ones, 6 zeros, 4 leading and 2 trailing.
#define QELPY_COUNT_DOC_                                                                                \
    "The element's whole two's-complement pattern counts, the sign bit included (`count_ones(-1)` of\n" \
    "an i8 is 8). The result is u32 for every input type.\n\n" QELPY_INT_DTYPES_DOC_ QELPY_UNSUPPORTED_ARGS_DOC_

// A new op needs a row here as well as in the body list above. As examples of the last two kinds
// of op, reverse_bits turns the u8 value 6 (00000110) into 96 (01100000), and swap_bytes turns the
// u16 value 0x1234 into 0x3412.
constexpr util::Row UNARY_ROWS[] = {
    QELPY_UNARY_ROW(
        bitwise_not,
        "Element-wise bitwise NOT (one's complement).\n\n"
        "Every bit of an integer is inverted (`-(x + 1)` for signed types); a bool is negated logically.\n"
        "The result has the operand's dtype.\n\n"
        "Supported dtypes: bool, u8, i8, u16, i16, u32, i32, u64 and i64, each as it is (never promoted);\n"
        "float and complex operands are refused. A Python bool alone gives a bool, a Python int an i64.\n\n" QELPY_UNSUPPORTED_ARGS_DOC_),
    QELPY_UNARY_ROW(count_ones,
                    "Counts the number of set bits (`1`s) in each element (population count).\n\n" QELPY_COUNT_DOC_),
    QELPY_UNARY_ROW(count_zeros, "Counts the number of unset bits (`0`s) in each element.\n\n" QELPY_COUNT_DOC_),
    QELPY_UNARY_ROW(leading_zeros,
                    "Counts the number of leading zero bits in each element.\n\n"
                    "These are the zero bits above the highest one bit; a zero element gives its bit width (8, 16, 32\n"
                    "or 64). " QELPY_COUNT_DOC_),
    QELPY_UNARY_ROW(
        logical_not,
        "Element-wise logical NOT.\n\n"
        "The operand is first cast to bool, whatever its dtype: zero is false and any other value true (NaN\n"
        "is true, -0.0 false, a complex number is true when either part is non-zero). The result is a bool\n"
        "array.\n\n" QELPY_UNSUPPORTED_ARGS_DOC_),
    QELPY_UNARY_ROW(
        reverse_bits,
        "Reverses the bit order of each element.\n\n"
        "Bit i of a W-bit element moves to bit W - 1 - i; the result has the operand's dtype.\n\n" QELPY_INT_DTYPES_DOC_
            QELPY_UNSUPPORTED_ARGS_DOC_),
    QELPY_UNARY_ROW(swap_bytes,
                    "Reverses the byte order of each element.\n\n"
                    "The result has the operand's dtype; 8-bit elements come back unchanged.\n\n" QELPY_INT_DTYPES_DOC_
                        QELPY_UNSUPPORTED_ARGS_DOC_),
    QELPY_UNARY_ROW(trailing_zeros,
                    "Counts the number of trailing zero bits in each element.\n\n"
                    "These are the zero bits below the lowest one bit; a zero element gives its bit width (8, 16, 32\n"
                    "or 64). " QELPY_COUNT_DOC_),
};

#undef QELPY_UNSUPPORTED_ARGS_DOC_
#undef QELPY_INT_DTYPES_DOC_
#undef QELPY_COUNT_DOC_

}  // namespace

// The rows are passed as a template argument, so they must stay a compile-time constant with
// static storage. The span does not own its entries, and CPython keeps pointers to the
// definitions, so they must outlive the functions made from them.
std::span<PyMethodDef> unary_functions() { return util::function_defs<UNARY_ROWS>(); }

}  // namespace qelpy::ops::bitwise
