// The two-operand bitwise and logical bodies, their dispatch tables, their module functions, and the `Array`
// operator members of the family.
#include "src/ops/bitwise.hpp"

#include <cstdint>
#include <utility>

#include "qel/src/ops/bitwise.hpp"
#include "src/array.hpp"
#include "src/ops/common/binary_function.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::bitwise {

namespace {

namespace core = qel::ops::bitwise;
using common::dispatch::TableCell;
using common::dispatch::Typed;
using enum common::dispatch::CastKind::Kind;

// The builder of every two-operand entry: the node of K over the operands in the caller's order; its only
// error (unequal shapes) cannot arise after broadcasting.
template <class K>
struct BuildBinary {
    template <class A, class B>
    auto operator()(Typed<A> a, Typed<B> b) const {
        return core::binary<K, A, B>(std::move(a), std::move(b));
    }
};

// One entry per type of the table's list, both operands promoted into it (the amount too, for the shifts).
#define QELPY_BITWISE_SAME_ENTRY_(T) BinaryTable::Entry::new2<T, T>(Safe, Safe, BuildBinary<K>{}),
// The value into its own type, the amount into u32.
#define QELPY_BITWISE_ROTATE_ENTRY_(T) BinaryTable::Entry::new2<T, std::uint32_t>(Safe, Safe, BuildBinary<K>{}),

template <class K>
BinaryTable logic_table(std::string_view name) {
    return BinaryTable(name, {QEL_BITWISE_LOGIC_TYPES(QELPY_BITWISE_SAME_ENTRY_)});
}
template <class K>
BinaryTable shift_table(std::string_view name) {
    return BinaryTable(name, {QEL_BITWISE_INT_TYPES(QELPY_BITWISE_SAME_ENTRY_)});
}
template <class K>
BinaryTable rotate_table(std::string_view name) {
    return BinaryTable(name, {QEL_BITWISE_ROTATE_TYPES(QELPY_BITWISE_ROTATE_ENTRY_)});
}
// Any operand is cast to bool; the entry builds the very node of the bitwise table's bool entry.
template <class K>
BinaryTable logical_table(std::string_view name) {
    return BinaryTable(name, {BinaryTable::Entry::new2<qel::Bool, qel::Bool>(AnyType, AnyType, BuildBinary<K>{})});
}

#undef QELPY_BITWISE_SAME_ENTRY_
#undef QELPY_BITWISE_ROTATE_ENTRY_

BinaryTable build_bitwise_and() { return logic_table<core::AndKernel>("bitwise_and"); }
BinaryTable build_bitwise_or() { return logic_table<core::OrKernel>("bitwise_or"); }
BinaryTable build_bitwise_xor() { return logic_table<core::XorKernel>("bitwise_xor"); }
BinaryTable build_bitwise_left_shift() { return shift_table<core::BitwiseShiftLeftKernel>("bitwise_left_shift"); }
BinaryTable build_bitwise_right_shift() { return shift_table<core::BitwiseShiftRightKernel>("bitwise_right_shift"); }
BinaryTable build_bitwise_rotate_left() {
    return rotate_table<core::BitwiseRotateLeftKernel>("bitwise_rotate_left");
}
BinaryTable build_bitwise_rotate_right() {
    return rotate_table<core::BitwiseRotateRightKernel>("bitwise_rotate_right");
}
BinaryTable build_logical_and() { return logical_table<core::AndKernel>("logical_and"); }
BinaryTable build_logical_or() { return logical_table<core::OrKernel>("logical_or"); }
BinaryTable build_logical_xor() { return logical_table<core::XorKernel>("logical_xor"); }

constexpr TableCell<build_bitwise_and> BITWISE_AND_TABLE{};
constexpr TableCell<build_bitwise_or> BITWISE_OR_TABLE{};
constexpr TableCell<build_bitwise_xor> BITWISE_XOR_TABLE{};
constexpr TableCell<build_bitwise_left_shift> BITWISE_LEFT_SHIFT_TABLE{};
constexpr TableCell<build_bitwise_right_shift> BITWISE_RIGHT_SHIFT_TABLE{};
constexpr TableCell<build_bitwise_rotate_left> BITWISE_ROTATE_LEFT_TABLE{};
constexpr TableCell<build_bitwise_rotate_right> BITWISE_ROTATE_RIGHT_TABLE{};
constexpr TableCell<build_logical_and> LOGICAL_AND_TABLE{};
constexpr TableCell<build_logical_or> LOGICAL_OR_TABLE{};
constexpr TableCell<build_logical_xor> LOGICAL_XOR_TABLE{};

}  // namespace

const BinaryTable& bitwise_and_table() { return BITWISE_AND_TABLE.get(); }
const BinaryTable& bitwise_or_table() { return BITWISE_OR_TABLE.get(); }
const BinaryTable& bitwise_xor_table() { return BITWISE_XOR_TABLE.get(); }
const BinaryTable& bitwise_left_shift_table() { return BITWISE_LEFT_SHIFT_TABLE.get(); }
const BinaryTable& bitwise_right_shift_table() { return BITWISE_RIGHT_SHIFT_TABLE.get(); }
const BinaryTable& bitwise_rotate_left_table() { return BITWISE_ROTATE_LEFT_TABLE.get(); }
const BinaryTable& bitwise_rotate_right_table() { return BITWISE_ROTATE_RIGHT_TABLE.get(); }
const BinaryTable& logical_and_table() { return LOGICAL_AND_TABLE.get(); }
const BinaryTable& logical_or_table() { return LOGICAL_OR_TABLE.get(); }
const BinaryTable& logical_xor_table() { return LOGICAL_XOR_TABLE.get(); }

using common::dispatch::dispatch_binary;

PyResult<CoreArray> bitwise_and(PyObject* a, PyObject* b) { return dispatch_binary(bitwise_and_table(), a, b); }
PyResult<CoreArray> bitwise_or(PyObject* a, PyObject* b) { return dispatch_binary(bitwise_or_table(), a, b); }
PyResult<CoreArray> bitwise_xor(PyObject* a, PyObject* b) { return dispatch_binary(bitwise_xor_table(), a, b); }
PyResult<CoreArray> bitwise_left_shift(PyObject* a, PyObject* b) {
    return dispatch_binary(bitwise_left_shift_table(), a, b);
}
PyResult<CoreArray> bitwise_right_shift(PyObject* a, PyObject* b) {
    return dispatch_binary(bitwise_right_shift_table(), a, b);
}
PyResult<CoreArray> bitwise_rotate_left(PyObject* a, PyObject* b) {
    return dispatch_binary(bitwise_rotate_left_table(), a, b);
}
PyResult<CoreArray> bitwise_rotate_right(PyObject* a, PyObject* b) {
    return dispatch_binary(bitwise_rotate_right_table(), a, b);
}
PyResult<CoreArray> logical_and(PyObject* a, PyObject* b) { return dispatch_binary(logical_and_table(), a, b); }
PyResult<CoreArray> logical_or(PyObject* a, PyObject* b) { return dispatch_binary(logical_or_table(), a, b); }
PyResult<CoreArray> logical_xor(PyObject* a, PyObject* b) { return dispatch_binary(logical_xor_table(), a, b); }

namespace {

using common::binary_function::BINARY_PARAMETERS;
using common::binary_function::fastcall;

#define QELPY_BITWISE_DESCRIPTION_(NAME) \
    constexpr util::FunctionDescription NAME##_DESCRIPTION{"", #NAME, BINARY_PARAMETERS, 0, 2, {}};
QELPY_BITWISE_DESCRIPTION_(bitwise_and)
QELPY_BITWISE_DESCRIPTION_(bitwise_or)
QELPY_BITWISE_DESCRIPTION_(bitwise_xor)
QELPY_BITWISE_DESCRIPTION_(bitwise_left_shift)
QELPY_BITWISE_DESCRIPTION_(bitwise_right_shift)
QELPY_BITWISE_DESCRIPTION_(bitwise_rotate_left)
QELPY_BITWISE_DESCRIPTION_(bitwise_rotate_right)
QELPY_BITWISE_DESCRIPTION_(logical_and)
QELPY_BITWISE_DESCRIPTION_(logical_or)
QELPY_BITWISE_DESCRIPTION_(logical_xor)
#undef QELPY_BITWISE_DESCRIPTION_

#define QELPY_BITWISE_ARGS_DOC_                                                            \
    "Args:\n"                                                                              \
    "    a: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"                     \
    "    b: The same; `a` and `b` are broadcast to one shape by NumPy's rules.\n\n"        \
    "Returns:\n"                                                                           \
    "    A lazy `Array` of the broadcast shape: nothing is computed until it is read.\n\n" \
    "Raises:\n"                                                                            \
    "    RuntimeError: The operands do not broadcast together, or no supported dtype admits both.\n"

#define QELPY_BITWISE_LOGIC_DOC_                                                                         \
    "Integers combine their two's-complement bit patterns; bools give the logical operation.\n\n"        \
    "Supported dtypes: bool, u8, i8, u16, i16, u32, i32, u64 and i64, both operands of one type.\n"      \
    "Operands of different types take the first of these that holds both without loss (u8 with u16\n"    \
    "gives u16, i8 with u16 gives i32); a Python int takes the array's type if it is signed, the next\n" \
    "wider signed type if it is unsigned (u64 has none). Float and complex operands are refused.\n\n"

#define QELPY_BITWISE_SHIFT_DOC_                                                                           \
    "The amount counts modulo the bit width of the computing type: only its low 3, 4, 5 or 6 bits are\n"   \
    "used for 8-, 16-, 32- and 64-bit types, so shifting by the width leaves the value unchanged and a\n"  \
    "negative amount shifts by its two's-complement low bits (`-1` shifts an i32 by 31). This differs\n"   \
    "from NumPy.\n\n"                                                                                      \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64 and i64. Value and amount are promoted to one\n"    \
    "type, the first of these that holds both without loss (a u8 value shifted by a Python int computes\n" \
    "in i16; bools compute in u8); the result has that type.\n\n"

#define QELPY_BITWISE_ROTATE_DOC_                                                                         \
    "Bits leaving one end re-enter at the other; the amount counts modulo the bit width of the value's\n" \
    "type. Signed values rotate their two's-complement pattern.\n\n"                                      \
    "Supported dtypes: the value any of i8, u8, i16, u16, i32, u32, i64 and u64 (a bool value rotates\n"  \
    "as i8), and the result has its type; the amount must convert to u32 without loss: a u8, u16, u32\n"  \
    "or bool array or NumPy scalar. Signed amounts, Python ints among them, are refused.\n\n"             \
    "Args:\n"                                                                                             \
    "    a: The values: an `Array`, a NumPy array, or a NumPy scalar.\n"                                  \
    "    b: The amounts, broadcast against `a` by NumPy's rules.\n\n"                                     \
    "Returns:\n"                                                                                          \
    "    A lazy `Array` of the broadcast shape.\n\n"                                                      \
    "Raises:\n"                                                                                           \
    "    RuntimeError: The operands do not broadcast together, or no supported dtype admits them.\n"

#define QELPY_LOGICAL_DOC_                                                                                  \
    "Each operand is first cast to bool, whatever its dtype: zero is false and any other value true (NaN\n" \
    "is true, -0.0 false, a complex number is true when either part is non-zero). The result is a bool\n"   \
    "array.\n\n" QELPY_BITWISE_ARGS_DOC_

PyMethodDef FUNCTIONS[] = {
    {"bitwise_and", fastcall<bitwise_and, bitwise_and_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "bitwise_and(a, b)\n--\n\n"
     "Element-wise bitwise AND of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BITWISE_ARGS_DOC_},
    {"bitwise_left_shift", fastcall<bitwise_left_shift, bitwise_left_shift_DESCRIPTION>(),
     METH_FASTCALL | METH_KEYWORDS,
     "bitwise_left_shift(a, b)\n--\n\n"
     "Element-wise left shift (`a << b`).\n\n"
     "Vacated bits are zero and bits leaving the top are lost. " QELPY_BITWISE_SHIFT_DOC_ QELPY_BITWISE_ARGS_DOC_},
    {"bitwise_or", fastcall<bitwise_or, bitwise_or_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "bitwise_or(a, b)\n--\n\n"
     "Element-wise bitwise OR of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BITWISE_ARGS_DOC_},
    {"bitwise_right_shift", fastcall<bitwise_right_shift, bitwise_right_shift_DESCRIPTION>(),
     METH_FASTCALL | METH_KEYWORDS,
     "bitwise_right_shift(a, b)\n--\n\n"
     "Element-wise right shift (`a >> b`).\n\n"
     "Arithmetic for signed types (copies of the sign bit enter), logical for unsigned types (zeros\n"
     "enter). " QELPY_BITWISE_SHIFT_DOC_ QELPY_BITWISE_ARGS_DOC_},
    {"bitwise_rotate_left", fastcall<bitwise_rotate_left, bitwise_rotate_left_DESCRIPTION>(),
     METH_FASTCALL | METH_KEYWORDS,
     "bitwise_rotate_left(a, b)\n--\n\n"
     "Element-wise bitwise left rotation.\n\n" QELPY_BITWISE_ROTATE_DOC_},
    {"bitwise_rotate_right", fastcall<bitwise_rotate_right, bitwise_rotate_right_DESCRIPTION>(),
     METH_FASTCALL | METH_KEYWORDS,
     "bitwise_rotate_right(a, b)\n--\n\n"
     "Element-wise bitwise right rotation.\n\n" QELPY_BITWISE_ROTATE_DOC_},
    {"bitwise_xor", fastcall<bitwise_xor, bitwise_xor_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "bitwise_xor(a, b)\n--\n\n"
     "Element-wise bitwise XOR of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BITWISE_ARGS_DOC_},
    {"logical_and", fastcall<logical_and, logical_and_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "logical_and(a, b)\n--\n\n"
     "Element-wise logical AND of two arrays.\n\n" QELPY_LOGICAL_DOC_},
    {"logical_or", fastcall<logical_or, logical_or_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "logical_or(a, b)\n--\n\n"
     "Element-wise logical OR of two arrays.\n\n" QELPY_LOGICAL_DOC_},
    {"logical_xor", fastcall<logical_xor, logical_xor_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "logical_xor(a, b)\n--\n\n"
     "Element-wise logical XOR of two arrays.\n\n" QELPY_LOGICAL_DOC_},
};

#undef QELPY_BITWISE_ARGS_DOC_
#undef QELPY_BITWISE_LOGIC_DOC_
#undef QELPY_BITWISE_SHIFT_DOC_
#undef QELPY_BITWISE_ROTATE_DOC_
#undef QELPY_LOGICAL_DOC_

// The operator members called as methods (`a.__and__(b)`, `a.__rand__(b)`, `a.__invert__()`): the forward form
// computes (self, other), the reflected one (other, self), as the expressions they stand for.
using BinaryBody = PyResult<CoreArray> (*)(PyObject*, PyObject*);

template <BinaryBody BODY>
PyObject* forward_member(PyObject* self, PyObject* other) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(BODY(self, other))); });
}
template <BinaryBody BODY>
PyObject* reflected_member(PyObject* self, PyObject* other) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(BODY(other, self))); });
}
PyObject* invert_member(PyObject* self, PyObject*) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(bitwise_not(self))); });
}

// METH_COEXIST: these entries take the place of the interpreter's generic wrappers of the same slots, so that
// the members carry their own signatures and texts; the operators still go through the slots.
#define QELPY_OPERATOR_PAIR_(NAME, RNAME, BODY, SUMMARY)                                   \
    {NAME, forward_member<BODY>, METH_O | METH_COEXIST,                                    \
     NAME "($self, other, /)\n--\n\n" SUMMARY " See [`qel." #BODY "()`][qel." #BODY "]."}, \
    {RNAME, reflected_member<BODY>, METH_O | METH_COEXIST,                                 \
     RNAME "($self, other, /)\n--\n\n" SUMMARY " See [`qel." #BODY "()`][qel." #BODY "]."},

PyMethodDef ARRAY_METHODS[] = {
    {"__invert__", invert_member, METH_NOARGS | METH_COEXIST,
     "__invert__($self, /)\n--\n\n"
     "Element-wise bitwise NOT (one's complement). See [`qel.bitwise_not()`][qel.bitwise_not]."},
    QELPY_OPERATOR_PAIR_("__lshift__", "__rlshift__", bitwise_left_shift, "Element-wise left shift (`a << b`).")
    QELPY_OPERATOR_PAIR_("__rshift__", "__rrshift__", bitwise_right_shift, "Element-wise right shift (`a >> b`).")
    QELPY_OPERATOR_PAIR_("__and__", "__rand__", bitwise_and, "Element-wise bitwise AND of two arrays.")
    QELPY_OPERATOR_PAIR_("__or__", "__ror__", bitwise_or, "Element-wise bitwise OR of two arrays.")
    QELPY_OPERATOR_PAIR_("__xor__", "__rxor__", bitwise_xor, "Element-wise bitwise XOR of two arrays.")
};

#undef QELPY_OPERATOR_PAIR_

}  // namespace

std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> array_methods() { return ARRAY_METHODS; }

}  // namespace qelpy::ops::bitwise
