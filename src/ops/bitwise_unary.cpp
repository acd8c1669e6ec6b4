// The one-operand bitwise and logical bodies (`bitwise_not`, `logical_not`, the bit counts, `reverse_bits`,
// `swap_bytes`), their dispatch tables and their module functions.
#include <utility>

#include "qel/src/ops/bitwise.hpp"
#include "src/ops/bitwise.hpp"
#include "src/ops/op1.hpp"

namespace qelpy::ops::bitwise {

namespace {

namespace core = qel::ops::bitwise;
using common::dispatch::TableCell;
using common::dispatch::Typed;
using enum common::dispatch::CastKind::Kind;

template <class K>
struct BuildUnary {
    template <class T>
    auto operator()(Typed<T> a) const {
        return core::Unary<K, T>::create(std::move(a));
    }
};

// Never promoted: each type of the table's list is admitted by its own entry only.
#define QELPY_BITWISE_EXACT_ENTRY_(T) UnaryTable::Entry::new1<T>(Exact, BuildUnary<K>{}),
template <class K>
UnaryTable int_table(std::string_view name) {
    return UnaryTable(name, {QEL_BITWISE_INT_TYPES(QELPY_BITWISE_EXACT_ENTRY_)});
}
UnaryTable build_bitwise_not() {
    using K = core::NotKernel;
    return UnaryTable("bitwise_not", {QEL_BITWISE_LOGIC_TYPES(QELPY_BITWISE_EXACT_ENTRY_)});
}
#undef QELPY_BITWISE_EXACT_ENTRY_

// Any operand cast to bool, then the entry function of bitwise_not's bool entry.
UnaryTable build_logical_not() {
    return UnaryTable("logical_not", {UnaryTable::Entry::new1<qel::Bool>(AnyType, BuildUnary<core::NotKernel>{})});
}
UnaryTable build_count_ones() { return int_table<core::CountOnesKernel>("count_ones"); }
UnaryTable build_count_zeros() { return int_table<core::CountZerosKernel>("count_zeros"); }
UnaryTable build_leading_zeros() { return int_table<core::LeadingZerosKernel>("leading_zeros"); }
UnaryTable build_trailing_zeros() { return int_table<core::TrailingZerosKernel>("trailing_zeros"); }
UnaryTable build_reverse_bits() { return int_table<core::ReverseBitsKernel>("reverse_bits"); }
UnaryTable build_swap_bytes() { return int_table<core::SwapBytesKernel>("swap_bytes"); }

constexpr TableCell<build_bitwise_not> BITWISE_NOT_TABLE{};
constexpr TableCell<build_logical_not> LOGICAL_NOT_TABLE{};
constexpr TableCell<build_count_ones> COUNT_ONES_TABLE{};
constexpr TableCell<build_count_zeros> COUNT_ZEROS_TABLE{};
constexpr TableCell<build_leading_zeros> LEADING_ZEROS_TABLE{};
constexpr TableCell<build_trailing_zeros> TRAILING_ZEROS_TABLE{};
constexpr TableCell<build_reverse_bits> REVERSE_BITS_TABLE{};
constexpr TableCell<build_swap_bytes> SWAP_BYTES_TABLE{};

}  // namespace

const UnaryTable& bitwise_not_table() { return BITWISE_NOT_TABLE.get(); }
const UnaryTable& logical_not_table() { return LOGICAL_NOT_TABLE.get(); }
const UnaryTable& count_ones_table() { return COUNT_ONES_TABLE.get(); }
const UnaryTable& count_zeros_table() { return COUNT_ZEROS_TABLE.get(); }
const UnaryTable& leading_zeros_table() { return LEADING_ZEROS_TABLE.get(); }
const UnaryTable& trailing_zeros_table() { return TRAILING_ZEROS_TABLE.get(); }
const UnaryTable& reverse_bits_table() { return REVERSE_BITS_TABLE.get(); }
const UnaryTable& swap_bytes_table() { return SWAP_BYTES_TABLE.get(); }

using common::dispatch::dispatch_unary;

PyResult<CoreArray> bitwise_not(PyObject* array) { return dispatch_unary(bitwise_not_table(), array); }
PyResult<CoreArray> logical_not(PyObject* array) { return dispatch_unary(logical_not_table(), array); }
PyResult<CoreArray> count_ones(PyObject* array) { return dispatch_unary(count_ones_table(), array); }
PyResult<CoreArray> count_zeros(PyObject* array) { return dispatch_unary(count_zeros_table(), array); }
PyResult<CoreArray> leading_zeros(PyObject* array) { return dispatch_unary(leading_zeros_table(), array); }
PyResult<CoreArray> trailing_zeros(PyObject* array) { return dispatch_unary(trailing_zeros_table(), array); }
PyResult<CoreArray> reverse_bits(PyObject* array) { return dispatch_unary(reverse_bits_table(), array); }
PyResult<CoreArray> swap_bytes(PyObject* array) { return dispatch_unary(swap_bytes_table(), array); }

namespace {

#define QELPY_BITWISE_DESCRIPTION_(NAME) \
    constexpr util::FunctionDescription NAME##_DESCRIPTION = op1::unary_description(#NAME);
QELPY_BITWISE_DESCRIPTION_(bitwise_not)
QELPY_BITWISE_DESCRIPTION_(logical_not)
QELPY_BITWISE_DESCRIPTION_(count_ones)
QELPY_BITWISE_DESCRIPTION_(count_zeros)
QELPY_BITWISE_DESCRIPTION_(leading_zeros)
QELPY_BITWISE_DESCRIPTION_(trailing_zeros)
QELPY_BITWISE_DESCRIPTION_(reverse_bits)
QELPY_BITWISE_DESCRIPTION_(swap_bytes)
#undef QELPY_BITWISE_DESCRIPTION_

#define QELPY_UNARY_ENTRY_(NAME) op1::as_table_function(&op1::unary_function<NAME, NAME##_DESCRIPTION>)

#define QELPY_UNARY_ARGS_DOC_                                                              \
    "Args:\n"                                                                              \
    "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n\n"               \
    "Returns:\n"                                                                           \
    "    A lazy `Array` of the operand's shape: nothing is computed until it is read.\n\n" \
    "Raises:\n"                                                                            \
    "    RuntimeError: The operand's dtype is not supported.\n"

#define QELPY_INT_DTYPES_DOC_                                                                            \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64 and i64, each as it is (never promoted); bool,\n" \
    "float and complex operands are refused. A Python int alone is taken as i64 (as u64 above its\n"     \
    "range).\n\n"

#define QELPY_COUNT_DOC_                                                                                \
    "The element's whole two's-complement pattern counts, the sign bit included (`count_ones(-1)` of\n" \
    "an i8 is 8). The result is u32 for every input type.\n\n" QELPY_INT_DTYPES_DOC_ QELPY_UNARY_ARGS_DOC_

PyMethodDef UNARY_FUNCTIONS[] = {
    {"bitwise_not", QELPY_UNARY_ENTRY_(bitwise_not), METH_FASTCALL | METH_KEYWORDS,
     "bitwise_not(array)\n--\n\n"
     "Element-wise bitwise NOT (one's complement).\n\n"
     "Every bit of an integer is inverted (`-(x + 1)` for signed types); a bool is negated logically.\n"
     "The result has the operand's dtype.\n\n"
     "Supported dtypes: bool, u8, i8, u16, i16, u32, i32, u64 and i64, each as it is (never promoted);\n"
     "float and complex operands are refused. A Python bool alone gives a bool, a Python int an i64.\n\n"
     QELPY_UNARY_ARGS_DOC_},
    {"count_ones", QELPY_UNARY_ENTRY_(count_ones), METH_FASTCALL | METH_KEYWORDS,
     "count_ones(array)\n--\n\n"
     "Counts the number of set bits (`1`s) in each element (population count).\n\n" QELPY_COUNT_DOC_},
    {"count_zeros", QELPY_UNARY_ENTRY_(count_zeros), METH_FASTCALL | METH_KEYWORDS,
     "count_zeros(array)\n--\n\n"
     "Counts the number of unset bits (`0`s) in each element.\n\n" QELPY_COUNT_DOC_},
    {"leading_zeros", QELPY_UNARY_ENTRY_(leading_zeros), METH_FASTCALL | METH_KEYWORDS,
     "leading_zeros(array)\n--\n\n"
     "Counts the number of leading zero bits in each element.\n\n"
     "These are the zero bits above the highest one bit; a zero element gives its bit width (8, 16, 32\n"
     "or 64). " QELPY_COUNT_DOC_},
    {"logical_not", QELPY_UNARY_ENTRY_(logical_not), METH_FASTCALL | METH_KEYWORDS,
     "logical_not(array)\n--\n\n"
     "Element-wise logical NOT.\n\n"
     "The operand is first cast to bool, whatever its dtype: zero is false and any other value true (NaN\n"
     "is true, -0.0 false, a complex number is true when either part is non-zero). The result is a bool\n"
     "array.\n\n" QELPY_UNARY_ARGS_DOC_},
    {"reverse_bits", QELPY_UNARY_ENTRY_(reverse_bits), METH_FASTCALL | METH_KEYWORDS,
     "reverse_bits(array)\n--\n\n"
     "Reverses the bit order of each element.\n\n"
     "Bit i of a W-bit element moves to bit W - 1 - i; the result has the operand's dtype.\n\n"
     QELPY_INT_DTYPES_DOC_ QELPY_UNARY_ARGS_DOC_},
    {"swap_bytes", QELPY_UNARY_ENTRY_(swap_bytes), METH_FASTCALL | METH_KEYWORDS,
     "swap_bytes(array)\n--\n\n"
     "Reverses the byte order of each element.\n\n"
     "The result has the operand's dtype; 8-bit elements come back unchanged.\n\n" QELPY_INT_DTYPES_DOC_
         QELPY_UNARY_ARGS_DOC_},
    {"trailing_zeros", QELPY_UNARY_ENTRY_(trailing_zeros), METH_FASTCALL | METH_KEYWORDS,
     "trailing_zeros(array)\n--\n\n"
     "Counts the number of trailing zero bits in each element.\n\n"
     "These are the zero bits below the lowest one bit; a zero element gives its bit width (8, 16, 32\n"
     "or 64). " QELPY_COUNT_DOC_},
};

#undef QELPY_UNARY_ENTRY_
#undef QELPY_UNARY_ARGS_DOC_
#undef QELPY_INT_DTYPES_DOC_
#undef QELPY_COUNT_DOC_

}  // namespace

std::span<PyMethodDef> unary_functions() { return UNARY_FUNCTIONS; }

}  // namespace qelpy::ops::bitwise
