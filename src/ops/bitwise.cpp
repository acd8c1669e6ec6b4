// The two-operand bitwise and logical bodies, their dispatch tables, their module functions, and the `Array`
// operator members of the family.
#include "src/ops/bitwise.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/bitwise.hpp"
#include "src/array.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::bitwise {

namespace {

namespace core = qel::ops::bitwise;
using common::dispatch::Typed;
using enum common::dispatch::CastKind::Kind;

// The builder of every two-operand entry: the node of K over the operands in the caller's order; its only
// error (unequal shapes) cannot arise after broadcasting.
template <class K>
struct BuildBinary {
    // A and B are deduced from what the chosen table entry converted the operands to: T and T for
    // logic and shifts, T and u32 for rotations, bool and bool for the logical ops. One template
    // therefore serves all three entry shapes.
    template <class A, class B>
    auto operator()(Typed<A> a, Typed<B> b) const {
        // Both handles are moved into the node, and nothing is computed element by element here.
        return core::binary<K, A, B>(std::move(a), std::move(b));
    }
};

// One entry per type of the table's list, both operands promoted into it (the amount too, for the shifts).
#define QELPY_BITWISE_SAME_ENTRY_(K, T) BinaryTable::Entry::new2<T, T>(Safe, Safe, BuildBinary<K>{}),
// The value into its own type, the amount into u32.
#define QELPY_BITWISE_ROTATE_ENTRY_(K, T) BinaryTable::Entry::new2<T, std::uint32_t>(Safe, Safe, BuildBinary<K>{}),

// The order of each type list decides the result type, because the first entry that admits both
// operands wins. For i8 with u16, the entries bool, u8, i8, u16, i16 and u32 each fail to hold one
// of the two, so i32 is taken. In the rotate list i8 comes before u8, which is why a bool value
// rotates as i8, while a u8 value does not fit i8 and falls through to u8.
QELPY_TABLE_BUILDER(BinaryTable, logic_table, QEL_BITWISE_LOGIC_TYPES, QELPY_BITWISE_SAME_ENTRY_)
QELPY_TABLE_BUILDER(BinaryTable, shift_table, QEL_BITWISE_INT_TYPES, QELPY_BITWISE_SAME_ENTRY_)
QELPY_TABLE_BUILDER(BinaryTable, rotate_table, QEL_BITWISE_ROTATE_TYPES, QELPY_BITWISE_ROTATE_ENTRY_)
// Any operand is cast to bool; the entry builds the very node of the bitwise table's bool entry.
template <class K>
BinaryTable logical_table(std::string_view name) {
    // The cast to bool comes before the kernel, which is what sets these ops apart from the
    // bitwise ones. With 2 and 4, `bitwise_and` gives 0 as the patterns share no bit, while
    // `logical_and` sees True and True and gives True.
    return BinaryTable(name, {BinaryTable::Entry::new2<qel::Bool, qel::Bool>(AnyType, AnyType, BuildBinary<K>{})});
}

#undef QELPY_BITWISE_SAME_ENTRY_
#undef QELPY_BITWISE_ROTATE_ENTRY_

}  // namespace

// X(name, table builder): one row per op.
#define QELPY_BITWISE_ROWS_(X)                                            \
    X(bitwise_and, logic_table<core::AndKernel>)                          \
    X(bitwise_or, logic_table<core::OrKernel>)                            \
    X(bitwise_xor, logic_table<core::XorKernel>)                          \
    X(bitwise_left_shift, shift_table<core::BitwiseShiftLeftKernel>)      \
    X(bitwise_right_shift, shift_table<core::BitwiseShiftRightKernel>)    \
    X(bitwise_rotate_left, rotate_table<core::BitwiseRotateLeftKernel>)   \
    X(bitwise_rotate_right, rotate_table<core::BitwiseRotateRightKernel>) \
    X(logical_and, logical_table<core::AndKernel>)                        \
    X(logical_or, logical_table<core::OrKernel>)                          \
    X(logical_xor, logical_table<core::XorKernel>)
// Defines one function per row, under the row's name. These are the names that `QELPY_BINARY_ROW`
// and the `operator_pair` calls refer to, so each must keep the `BinaryBody` signature. A new op
// needs a line in this list and also one in `ROWS`, or it gets no module function.
QELPY_BITWISE_ROWS_(QELPY_BINARY_BODY)
#undef QELPY_BITWISE_ROWS_

namespace {

// The shared texts are macros because they are joined to their neighbours as adjacent string
// literals, which a constant variable could not be. Each ends its last paragraph with a blank line
// so that the arguments section can follow directly.
#define QELPY_BITWISE_LOGIC_DOC_                                                                         \
    "Integers combine their two's-complement bit patterns; bools give the logical operation.\n\n"        \
    "Supported dtypes: bool, u8, i8, u16, i16, u32, i32, u64 and i64, both operands of one type.\n"      \
    "Operands of different types take the first of these that holds both without loss (u8 with u16\n"    \
    "gives u16, i8 with u16 gives i32); a Python int takes the array's type if it is signed, the next\n" \
    "wider signed type if it is unsigned (u64 has none). Float and complex operands are refused.\n\n"

// Promotion changes the modulus as well as the result type. A u8 value 1 shifted left by a u8
// amount 8 computes in u8, where 8 modulo 8 is 0, and stays 1; shifted by the Python int 8 it
// computes in i16, where 8 modulo 16 is 8, and gives 256.
#define QELPY_BITWISE_SHIFT_DOC_                                                                           \
    "The amount counts modulo the bit width of the computing type: only its low 3, 4, 5 or 6 bits are\n"   \
    "used for 8-, 16-, 32- and 64-bit types, so shifting by the width leaves the value unchanged and a\n"  \
    "negative amount shifts by its two's-complement low bits (`-1` shifts an i32 by 31). This differs\n"   \
    "from NumPy.\n\n"                                                                                      \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64 and i64. Value and amount are promoted to one\n"    \
    "type, the first of these that holds both without loss (a u8 value shifted by a Python int computes\n" \
    "in i16; bools compute in u8); the result has that type.\n\n"

// Unlike the other shared texts, this one holds its own arguments, returns and raises sections, so
// a rotate row must not append `QELPY_BINARY_ARGS_DOC`. As an example of the modulus, the u8 value
// 129 (binary 10000001) rotated left by 9 moves by 9 modulo 8, that is 1, and gives 3 (binary
// 00000011).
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
    "array.\n\n" QELPY_BINARY_ARGS_DOC

// Holds the two-operand module functions only. The operator methods are not derived from these
// rows: `operator_members` lists them separately, with summaries of its own, so a changed summary
// has to be edited in both places.
constexpr util::Row ROWS[] = {
    QELPY_BINARY_ROW(bitwise_and,
                     "Element-wise bitwise AND of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(
        bitwise_left_shift,
        "Element-wise left shift (`a << b`).\n\n"
        "Vacated bits are zero and bits leaving the top are lost. " QELPY_BITWISE_SHIFT_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(bitwise_or,
                     "Element-wise bitwise OR of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(bitwise_right_shift,
                     "Element-wise right shift (`a >> b`).\n\n"
                     "Arithmetic for signed types (copies of the sign bit enter), logical for unsigned types (zeros\n"
                     "enter). " QELPY_BITWISE_SHIFT_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(bitwise_rotate_left, "Element-wise bitwise left rotation.\n\n" QELPY_BITWISE_ROTATE_DOC_),
    QELPY_BINARY_ROW(bitwise_rotate_right, "Element-wise bitwise right rotation.\n\n" QELPY_BITWISE_ROTATE_DOC_),
    QELPY_BINARY_ROW(bitwise_xor,
                     "Element-wise bitwise XOR of two arrays.\n\n" QELPY_BITWISE_LOGIC_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(logical_and, "Element-wise logical AND of two arrays.\n\n" QELPY_LOGICAL_DOC_),
    QELPY_BINARY_ROW(logical_or, "Element-wise logical OR of two arrays.\n\n" QELPY_LOGICAL_DOC_),
    QELPY_BINARY_ROW(logical_xor, "Element-wise logical XOR of two arrays.\n\n" QELPY_LOGICAL_DOC_),
};

#undef QELPY_BITWISE_LOGIC_DOC_
#undef QELPY_BITWISE_SHIFT_DOC_
#undef QELPY_BITWISE_ROTATE_DOC_
#undef QELPY_LOGICAL_DOC_

// The operator members called as methods (`a.__and__(b)`, `a.__rand__(b)`, `a.__invert__()`): the forward form
// computes (self, other), the reflected one (other, self), as the expressions they stand for.
using BinaryBody = PyResult<CoreArray> (*)(PyObject*, PyObject*);

// The body is a template argument because a `PyCFunction` is a bare function pointer with no room
// for extra data; each op thus gets an entry function of its own.
template <BinaryBody BODY>
PyObject* forward_member(PyObject* self, PyObject* other) {
    // The lambda's return type is spelled out because `QELPY_TRY` may return an error from it,
    // while the last statement returns an object.
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(BODY(self, other))); });
}
template <BinaryBody BODY>
PyObject* reflected_member(PyObject* self, PyObject* other) {
    // The swap matters for the shifts, which do not commute: `a.__rlshift__(b)` stands for `b <<
    // a`, so with a = 3 and b = 1 it gives 1 << 3 = 8, not 3 << 1 = 6.
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(BODY(other, self))); });
}
// The unnamed second parameter is there because a `METH_NOARGS` function is still called with two
// arguments, the second one null.
PyObject* invert_member(PyObject* self, PyObject*) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(bitwise_not(self))); });
}

// An operator member that stands for the module function `function`: METH_COEXIST, so that it takes the place
// of the interpreter's generic wrapper of the same slot and carries its own signature and text; the operator
// itself still goes through the slot.
PyMethodDef operator_member(const char* name, PyCFunction entry, int flags, std::string_view parameters,
                            std::string_view summary, std::string_view function) {
    // `parameters` brings its own leading comma, so ", other, /" gives `__and__($self, other, /)`
    // and ", /" gives `__invert__($self, /)`.
    const std::string signature = fmt::format("{}($self{})", name, parameters);
    // A `PyMethodDef` stores bare pointers. The text is built from the local `signature` and so
    // goes through `lasting_text` to outlive this call, while `name` is kept as passed and has to
    // be a string literal or equally long-lived.
    return {name, entry, flags | METH_COEXIST, util::lasting_text(util::method_text(signature, summary, function))};
}

// The forward and reflected members of one operator.
template <BinaryBody BODY>
void operator_pair(std::vector<PyMethodDef>& out, const char* name, const char* reflected, std::string_view summary,
                   std::string_view function) {
    // `METH_O` passes the single argument straight as the second parameter, which matches the
    // (self, other) shape of both member templates.
    out.push_back(operator_member(name, forward_member<BODY>, METH_O, ", other, /", summary, function));
    out.push_back(operator_member(reflected, reflected_member<BODY>, METH_O, ", other, /", summary, function));
}

// Covers just the ops that have a Python operator; rotations and the logical ops have none and
// stay module functions.
std::vector<PyMethodDef> operator_members() {
    std::vector<PyMethodDef> out{operator_member("__invert__", invert_member, METH_NOARGS, ", /",
                                                 "Element-wise bitwise NOT (one's complement).", "bitwise_not")};
    // The template argument selects what is computed, and the last string only the function that
    // the help text refers to. Nothing checks that the two agree, so they must be changed
    // together.
    operator_pair<bitwise_left_shift>(out, "__lshift__", "__rlshift__", "Element-wise left shift (`a << b`).",
                                      "bitwise_left_shift");
    operator_pair<bitwise_right_shift>(out, "__rshift__", "__rrshift__", "Element-wise right shift (`a >> b`).",
                                       "bitwise_right_shift");
    operator_pair<bitwise_and>(out, "__and__", "__rand__", "Element-wise bitwise AND of two arrays.", "bitwise_and");
    operator_pair<bitwise_or>(out, "__or__", "__ror__", "Element-wise bitwise OR of two arrays.", "bitwise_or");
    operator_pair<bitwise_xor>(out, "__xor__", "__rxor__", "Element-wise bitwise XOR of two arrays.", "bitwise_xor");
    return out;
}

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }

std::span<PyMethodDef> methods() {
    // The interpreter keeps pointers to method definitions after a type is set up, so the vector
    // is static, built once on the first call and not to be resized later. It holds 11 entries,
    // one for `__invert__` and two for each of five operators, with no null entry at the end: a
    // user of the span must go by its size.
    static std::vector<PyMethodDef> members = operator_members();
    return members;
}

}  // namespace qelpy::ops::bitwise
