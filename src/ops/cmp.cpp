// The comparison and extrema bodies, their dispatch tables, and the module functions of the whole family.
#include "src/ops/cmp.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/cmp.hpp"
#include "src/array.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::cmp {

namespace {

namespace core = qel::ops::cmp;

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

#define QELPY_CMP_ENTRY_(Tag, T) \
    CompareTable::Entry::new2<T, T>(CastKind::Kind::Safe, CastKind::Kind::Safe, BuildCompare<Tag>{}),

// Narrow to wide, the unsigned type of a width before the signed one, so that promotion picks the first type
// that holds both operands. bool stands last: two bool operands already find u8, with the same truth values.
QELPY_TABLE_BUILDER(CompareTable, ordered_table, QEL_CMP_ORDERED_TYPES, QELPY_CMP_ENTRY_)
// The same with the two complex types before bool.
QELPY_TABLE_BUILDER(CompareTable, equality_table, QEL_CMP_EQUALITY_TYPES, QELPY_CMP_ENTRY_)

#undef QELPY_CMP_ENTRY_

}  // namespace

// X(name, table builder): one row per op. The greater-than ops keep the operands in their written order here;
// their nodes store them exchanged.
#define QELPY_CMP_ROWS_(X)                                 \
    X(equal, equality_table<core::EqualTag>)               \
    X(not_equal, equality_table<core::NotEqualTag>)        \
    X(less, ordered_table<core::LessTag>)                  \
    X(less_equal, ordered_table<core::LessEqualTag>)       \
    X(greater, ordered_table<core::GreaterTag>)            \
    X(greater_equal, ordered_table<core::GreaterEqualTag>) \
    X(maximum, ordered_table<core::MaximumTag>)            \
    X(minimum, ordered_table<core::MinimumTag>)
QELPY_CMP_ROWS_(QELPY_BINARY_BODY)
#undef QELPY_CMP_ROWS_

namespace {

#define QELPY_CMP_ORDERED_DTYPES_DOC_                                                                    \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64 and bool, both operands of\n" \
    "one type. Operands of different types take the first of these that holds both without loss (two\n"  \
    "bools take u8, with the same truth values). A Python scalar does not always take the other\n"       \
    "operand's type (beside u8 a Python int makes i16): see \"Python scalars\" in the module guide.\n"   \
    "Complex operands are refused.\n\n"

#define QELPY_CMP_ORDER_RULES_DOC_                                                                   \
    "The result is a `bool` array. Floats follow IEEE 754: every comparison with NaN is false and\n" \
    "-0.0 equals +0.0; `False < True` for bools; unsigned and signed integers compare by value.\n\n"

#define QELPY_CMP_EQUALITY_DOC_                                                                         \
    "The result is a `bool` array. Floats follow IEEE 754: NaN equals nothing, itself included, and\n"  \
    "-0.0 equals +0.0; complex numbers are equal when both parts are. `not_equal` is the exact\n"       \
    "negation of `equal`.\n\n"                                                                          \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64, Complex<f32>,\n"            \
    "Complex<f64> and bool, both operands of one type. Operands of different types take the first\n"    \
    "of these that holds both without loss. A Python scalar does not always take the other operand's\n" \
    "type (beside u8 a Python int makes i16): see \"Python scalars\" in the module guide.\n\n"

#define QELPY_CMP_EXTREMA_DOC_                                                                            \
    "The result has the dtype the operands are promoted to. A NaN in either operand gives the\n"          \
    "canonical quiet NaN (sign clear, no payload), whatever the NaN operand's sign and payload. Of two\n" \
    "operands that compare equal (-0.0 and +0.0) f32 and f64 give the second, f16 the first. Two bool\n"  \
    "operands give a u8 result of 0s and 1s.\n\n" QELPY_CMP_ORDERED_DTYPES_DOC_

constexpr const char CLAMP_DOC[] =
    "Clamps each element to the range `[min, max]`.\n\n"
    "Elements below `min` become `min` and elements above `max` become `max`; an omitted limit\n"
    "imposes no bound, and with neither limit the argument itself is returned. The result has the\n"
    "shape and dtype of `array`, which is never promoted. A NaN element stays as it is; an element\n"
    "equal to a limit (the zero of the other sign included) is kept. On a float array a lone NaN\n"
    "limit changes nothing; on an integer or bool array a NaN limit is converted like any other\n"
    "(below), to 0 or False, and clamps there: `clamp(np.int32([-5, 0, 5]), min=float(\"nan\"))` gives\n"
    "`[0, 0, 5]`.\n\n"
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
    "    ValueError: Both limits are given and `min` is above `max` after conversion, or, on a float\n"
    "        array, one of them is NaN.\n"
    "    RuntimeError: The array's dtype has no clamp (complex and struct dtypes).\n";

constexpr util::Parameter ISCLOSE_PARAMETERS[] = {{"a"}, {"b"}, {"rtol"}, {"atol"}};

constexpr util::Row ROWS[] = {
    QELPY_BINARY_ROW(equal, "Element-wise equality test (`a == b`).\n\n" QELPY_CMP_EQUALITY_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(
        greater,
        "Element-wise greater-than test (`a > b`).\n\n"
        "Computed as `b < a`.\n\n" QELPY_CMP_ORDER_RULES_DOC_ QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(greater_equal,
                     "Element-wise greater-than-or-equal test (`a >= b`).\n\n"
                     "Computed as `b <= a`, so it is false where either operand is NaN.\n\n" QELPY_CMP_ORDER_RULES_DOC_
                         QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC),
    {"isclose", ISCLOSE_PARAMETERS,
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
     "    RuntimeError: The operands do not broadcast together, or no supported dtype admits both.\n",
     isclose_function},
    QELPY_BINARY_ROW(
        less, "Element-wise less-than test (`a < b`).\n\n" QELPY_CMP_ORDER_RULES_DOC_ QELPY_CMP_ORDERED_DTYPES_DOC_
                  QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(less_equal, "Element-wise less-than-or-equal test (`a <= b`).\n\n" QELPY_CMP_ORDER_RULES_DOC_
                                     QELPY_CMP_ORDERED_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(maximum, "Element-wise maximum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(minimum, "Element-wise minimum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_BINARY_ARGS_DOC),
    QELPY_BINARY_ROW(not_equal,
                     "Element-wise inequality test (`a != b`).\n\n" QELPY_CMP_EQUALITY_DOC_ QELPY_BINARY_ARGS_DOC),
};

#undef QELPY_CMP_ORDERED_DTYPES_DOC_
#undef QELPY_CMP_ORDER_RULES_DOC_
#undef QELPY_CMP_EQUALITY_DOC_
#undef QELPY_CMP_EXTREMA_DOC_

// A list of its own: the module lists `clamp` among the reductions.
constexpr util::Parameter CLAMP_PARAMETERS[] = {{"array"}, {"min", "None"}, {"max", "None"}};
constexpr util::Row CLAMP_ROWS[] = {
    {"clamp", CLAMP_PARAMETERS, CLAMP_DOC, clamp_function, "clamp", "Clamps each element to `[min, max]`."},
};

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> clamp_functions() { return util::function_defs<CLAMP_ROWS>(); }
std::span<PyMethodDef> methods() { return util::method_defs<CLAMP_ROWS>(); }

}  // namespace qelpy::ops::cmp
