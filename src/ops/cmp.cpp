// The comparison and extrema bodies, their dispatch tables, and the module functions of the whole family.
#include "src/ops/cmp.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/cmp.hpp"
#include "src/array.hpp"
#include "src/ops/common/binary_function.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::cmp {

namespace {

namespace core = qel::ops::cmp;
using common::dispatch::CastKind;
using common::dispatch::TableCell;
using common::dispatch::Typed;

// The builder of every entry of a comparison or extrema table: the node of Tag over the caller's operands in
// their order (the greater-than nodes store them exchanged themselves); its only error (unequal shapes)
// cannot arise after broadcasting.
template <class Tag>
struct BuildCompare {
    template <class T>
    auto operator()(Typed<T> a, Typed<T> b) const {
        return core::compare<Tag, T>(std::move(a), std::move(b));
    }
};

#define QELPY_CMP_ENTRY_(T) CompareTable::Entry::new2<T, T>(CastKind::Kind::Safe, CastKind::Kind::Safe, BuildCompare<Tag>{}),

// Narrow to wide, the unsigned type of a width before the signed one, so that promotion picks the first type
// that holds both operands. bool stands last: two bool operands already find u8, with the same truth values.
template <class Tag>
CompareTable ordered_table(std::string_view name) {
    return CompareTable(name, {QEL_CMP_ORDERED_TYPES(QELPY_CMP_ENTRY_)});
}

// The same with the two complex types before bool.
template <class Tag>
CompareTable equality_table(std::string_view name) {
    return CompareTable(name, {QEL_CMP_EQUALITY_TYPES(QELPY_CMP_ENTRY_)});
}

#undef QELPY_CMP_ENTRY_

CompareTable build_equal() { return equality_table<core::EqualTag>("equal"); }
CompareTable build_not_equal() { return equality_table<core::NotEqualTag>("not_equal"); }
CompareTable build_less() { return ordered_table<core::LessTag>("less"); }
CompareTable build_less_equal() { return ordered_table<core::LessEqualTag>("less_equal"); }
CompareTable build_greater() { return ordered_table<core::GreaterTag>("greater"); }
CompareTable build_greater_equal() { return ordered_table<core::GreaterEqualTag>("greater_equal"); }
CompareTable build_maximum() { return ordered_table<core::MaximumTag>("maximum"); }
CompareTable build_minimum() { return ordered_table<core::MinimumTag>("minimum"); }

constexpr TableCell<build_equal> EQUAL_TABLE{};
constexpr TableCell<build_not_equal> NOT_EQUAL_TABLE{};
constexpr TableCell<build_less> LESS_TABLE{};
constexpr TableCell<build_less_equal> LESS_EQUAL_TABLE{};
constexpr TableCell<build_greater> GREATER_TABLE{};
constexpr TableCell<build_greater_equal> GREATER_EQUAL_TABLE{};
constexpr TableCell<build_maximum> MAXIMUM_TABLE{};
constexpr TableCell<build_minimum> MINIMUM_TABLE{};

}  // namespace

const CompareTable& equal_table() { return EQUAL_TABLE.get(); }
const CompareTable& not_equal_table() { return NOT_EQUAL_TABLE.get(); }
const CompareTable& less_table() { return LESS_TABLE.get(); }
const CompareTable& less_equal_table() { return LESS_EQUAL_TABLE.get(); }
const CompareTable& greater_table() { return GREATER_TABLE.get(); }
const CompareTable& greater_equal_table() { return GREATER_EQUAL_TABLE.get(); }
const CompareTable& maximum_table() { return MAXIMUM_TABLE.get(); }
const CompareTable& minimum_table() { return MINIMUM_TABLE.get(); }

PyResult<CoreArray> equal(PyObject* a, PyObject* b) { return common::dispatch::dispatch_binary(equal_table(), a, b); }
PyResult<CoreArray> not_equal(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(not_equal_table(), a, b);
}
PyResult<CoreArray> less(PyObject* a, PyObject* b) { return common::dispatch::dispatch_binary(less_table(), a, b); }
PyResult<CoreArray> less_equal(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(less_equal_table(), a, b);
}
// The operands keep their written order here; the node stores them exchanged.
PyResult<CoreArray> greater(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(greater_table(), a, b);
}
PyResult<CoreArray> greater_equal(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(greater_equal_table(), a, b);
}
PyResult<CoreArray> maximum(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(maximum_table(), a, b);
}
PyResult<CoreArray> minimum(PyObject* a, PyObject* b) {
    return common::dispatch::dispatch_binary(minimum_table(), a, b);
}

namespace {

using Body = common::binary_function::Body;

using common::binary_function::BINARY_PARAMETERS;
constexpr util::FunctionDescription EQUAL_DESCRIPTION{"", "equal", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription NOT_EQUAL_DESCRIPTION{"", "not_equal", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription LESS_DESCRIPTION{"", "less", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription LESS_EQUAL_DESCRIPTION{"", "less_equal", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription GREATER_DESCRIPTION{"", "greater", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription GREATER_EQUAL_DESCRIPTION{"", "greater_equal", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription MAXIMUM_DESCRIPTION{"", "maximum", BINARY_PARAMETERS, 0, 2, {}};
constexpr util::FunctionDescription MINIMUM_DESCRIPTION{"", "minimum", BINARY_PARAMETERS, 0, 2, {}};

using common::binary_function::fastcall;

PyCFunction fastcall(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

#define QELPY_CMP_ARGS_DOC_                                                                          \
    "Args:\n"                                                                                      \
    "    a: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"                             \
    "    b: The same; `a` and `b` are broadcast to one shape by NumPy's rules.\n\n"                \
    "Returns:\n"                                                                                   \
    "    A lazy `Array` of the broadcast shape: nothing is computed until it is read.\n\n"         \
    "Raises:\n"                                                                                    \
    "    RuntimeError: The operands do not broadcast together, or no supported dtype admits both.\n"

#define QELPY_CMP_ORDERED_DTYPES_DOC_                                                                 \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64 and bool, both operands of\n" \
    "one type. Operands of different types take the first of these that holds both without loss (two\n" \
    "bools take u8, with the same truth values); a Python scalar takes the other operand's type.\n"     \
    "Complex operands are refused.\n\n"

#define QELPY_CMP_ORDER_RULES_DOC_                                                                   \
    "The result is a `bool` array. Floats follow IEEE 754: every comparison with NaN is false and\n" \
    "-0.0 equals +0.0; `False < True` for bools; unsigned and signed integers compare by value.\n\n"

#define QELPY_CMP_EQUALITY_DOC_                                                                        \
    "The result is a `bool` array. Floats follow IEEE 754: NaN equals nothing, itself included, and\n" \
    "-0.0 equals +0.0; complex numbers are equal when both parts are. `not_equal` is the exact\n"      \
    "negation of `equal`.\n\n"                                                                         \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64, Complex<f32>,\n"          \
    "Complex<f64> and bool, both operands of one type. Operands of different types take the first\n"  \
    "of these that holds both without loss; a Python scalar takes the other operand's type.\n\n"

#define QELPY_CMP_EXTREMA_DOC_                                                                             \
    "The result has the dtype the operands are promoted to. A NaN in either operand gives the\n"           \
    "canonical quiet NaN (sign clear, no payload), whatever the NaN operand's sign and payload. Of two\n"  \
    "operands that compare equal (-0.0 and +0.0) f32 and f64 give the second, f16 the first. Two bool\n"   \
    "operands give a u8 result of 0s and 1s.\n\n" QELPY_CMP_ORDERED_DTYPES_DOC_

PyMethodDef FUNCTIONS[] = {
    {"equal", fastcall<equal, EQUAL_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "equal(a, b)\n--\n\n"
     "Element-wise equality test (`a == b`).\n\n" QELPY_CMP_EQUALITY_DOC_ QELPY_CMP_ARGS_DOC_},
    {"greater", fastcall<greater, GREATER_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "greater(a, b)\n--\n\n"
     "Element-wise greater-than test (`a > b`).\n\n"
     "Computed as `b < a`.\n\n" QELPY_CMP_ORDER_RULES_DOC_ QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_CMP_ARGS_DOC_},
    {"greater_equal", fastcall<greater_equal, GREATER_EQUAL_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "greater_equal(a, b)\n--\n\n"
     "Element-wise greater-than-or-equal test (`a >= b`).\n\n"
     "Computed as `b <= a`, so it is false where either operand is NaN.\n\n" QELPY_CMP_ORDER_RULES_DOC_
         QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_CMP_ARGS_DOC_},
    {"isclose", fastcall(isclose_function), METH_FASTCALL | METH_KEYWORDS,
     "isclose(a, b, rtol, atol)\n--\n\n"
     "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
     "True where `|a - b| <= max(atol, rtol * max(|a|, |b|))`: the test is symmetric in `a` and `b`\n"
     "(NumPy scales `rtol` by `|b|` alone). Equal values are always close, equal infinities of one sign\n"
     "included; an infinity is close to nothing else, and a NaN to nothing. Complex numbers are tested\n"
     "part by part: the real parts with the real part of `atol`, the imaginary parts with its\n"
     "imaginary part (a real `atol` serves both), both with `rtol`, and both must pass. The tolerances\n"
     "are converted to the computing type and used as they are (negative or NaN ones included); f16 is\n"
     "computed in f32 with the difference and the product rounded to f16.\n\n"
     "Supported dtypes: f16, f32, f64, Complex<f32> and Complex<f64>; integer and bool operands\n"
     "are compared in the first of these that holds them without loss (i8 in f16, i32 in f64).\n\n"
     "Args:\n"
     "    a: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"
     "    b: The same; `a` and `b` are broadcast to one shape by NumPy's rules.\n"
     "    rtol: The relative tolerance, a real Python or NumPy scalar.\n"
     "    atol: The absolute tolerance, a Python or NumPy scalar; complex only for complex operands.\n\n"
     "Returns:\n"
     "    A lazy `bool` `Array` of the broadcast shape.\n\n"
     "Raises:\n"
     "    TypeError: A tolerance is not a scalar, `rtol` is complex, or `atol` is complex while the\n"
     "        operands are real.\n"
     "    RuntimeError: The operands do not broadcast together, or no supported dtype admits both.\n"},
    {"less", fastcall<less, LESS_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "less(a, b)\n--\n\n"
     "Element-wise less-than test (`a < b`).\n\n" QELPY_CMP_ORDER_RULES_DOC_ QELPY_CMP_ORDERED_DTYPES_DOC_
         QELPY_CMP_ARGS_DOC_},
    {"less_equal", fastcall<less_equal, LESS_EQUAL_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "less_equal(a, b)\n--\n\n"
     "Element-wise less-than-or-equal test (`a <= b`).\n\n" QELPY_CMP_ORDER_RULES_DOC_
         QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_CMP_ARGS_DOC_},
    {"maximum", fastcall<maximum, MAXIMUM_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "maximum(a, b)\n--\n\n"
     "Element-wise maximum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_CMP_ARGS_DOC_},
    {"minimum", fastcall<minimum, MINIMUM_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "minimum(a, b)\n--\n\n"
     "Element-wise minimum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_CMP_ARGS_DOC_},
    {"not_equal", fastcall<not_equal, NOT_EQUAL_DESCRIPTION>(), METH_FASTCALL | METH_KEYWORDS,
     "not_equal(a, b)\n--\n\n"
     "Element-wise inequality test (`a != b`).\n\n" QELPY_CMP_EQUALITY_DOC_ QELPY_CMP_ARGS_DOC_},
    {"clamp", fastcall(clamp_function), METH_FASTCALL | METH_KEYWORDS,
     "clamp(array, min=None, max=None)\n--\n\n"
     "Clamps each element to the range `[min, max]`.\n\n"
     "Elements below `min` become `min` and elements above `max` become `max`; an omitted limit\n"
     "imposes no bound, and with neither limit the argument itself is returned. The result has the\n"
     "shape and dtype of `array`, which is never promoted. A NaN element stays as it is; a lone NaN\n"
     "limit changes nothing; an element equal to a limit (the zero of the other sign included) is\n"
     "kept.\n\n"
     "The limits are converted to the array's dtype: for integer dtypes they are saturated to its\n"
     "range (so `min=-1` on a u8 array changes nothing, and `min=300` on an i8 array clamps at 127)\n"
     "and floats are truncated toward zero (NaN gives 0); for bool a limit above zero is True; for\n"
     "floats they are rounded to nearest (f16 through f32).\n\n"
     "Supported dtypes: bool, u8, i8, u16, i16, u32, i32, u64, i64, f16, f32 and f64.\n\n"
     "Args:\n"
     "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"
     "    min: The lower limit, a real Python or NumPy scalar, or None.\n"
     "    max: The upper limit, the same.\n\n"
     "Returns:\n"
     "    A lazy `Array`.\n\n"
     "Raises:\n"
     "    TypeError: A limit is not a scalar, or is complex.\n"
     "    ValueError: Both limits are given and `min` is above `max` after conversion, or one of them\n"
     "        is NaN.\n"
     "    RuntimeError: The array's dtype has no clamp (complex and struct dtypes).\n"},
};

#undef QELPY_CMP_ARGS_DOC_
#undef QELPY_CMP_ORDERED_DTYPES_DOC_
#undef QELPY_CMP_ORDER_RULES_DOC_
#undef QELPY_CMP_EQUALITY_DOC_
#undef QELPY_CMP_EXTREMA_DOC_

PyMethodDef ARRAY_METHODS[] = {
    {"clamp", fastcall(clamp_method), METH_FASTCALL | METH_KEYWORDS,
     "clamp($self, min=None, max=None)\n--\n\nClamps each element to `[min, max]`. See [`qel.clamp()`][qel.clamp]."},
};

}  // namespace

std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> array_methods() { return ARRAY_METHODS; }

}  // namespace qelpy::ops::cmp
