// The comparison and extrema bodies, their dispatch tables, and the module functions of the whole family.
#include "src/ops/cmp.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/src/ops/cmp.hpp"
#include "src/array.hpp"
#include "src/ops/common/broadcast.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::cmp {

namespace {

namespace core = qel::ops::cmp;
using common::operand::Operand;
using common::operand::ScalarOperand;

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

// X(name, table builder, relation): one row per op. The greater-than ops keep the operands in their written
// order here; their nodes store them exchanged.
#define QELPY_CMP_ROWS_(X)                                               \
    X(equal, equality_table<core::EqualTag>, Equal)                      \
    X(not_equal, equality_table<core::NotEqualTag>, NotEqual)            \
    X(less, ordered_table<core::LessTag>, Less)                          \
    X(less_equal, ordered_table<core::LessEqualTag>, LessEqual)          \
    X(greater, ordered_table<core::GreaterTag>, Greater)                 \
    X(greater_equal, ordered_table<core::GreaterEqualTag>, GreaterEqual) \
    X(maximum, ordered_table<core::MaximumTag>, Maximum)                 \
    X(minimum, ordered_table<core::MinimumTag>, Minimum)

namespace {

enum class Relation : std::uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Maximum, Minimum };

// Where a Python int lies against the range of the integer type an entry computes in.
enum class Side : std::uint8_t { Inside, Above, Below };

// The side of `operand` against `target`: inside for anything but a Python int, and for a target that is no
// integer type (no entry computes an int in bool, and a float type takes the int's nearest value).
Side side_of(const Operand& operand, qel::ScalarKind target) {
    const auto* scalar = std::get_if<ScalarOperand>(&operand.variant());
    if (scalar == nullptr || scalar->precision != common::operand::PRECISION_WEAK) return Side::Inside;
    return qel::element_type::visit_kind(target, [&]<class T>(std::type_identity<T>) {
        if constexpr (!std::is_integral_v<T>) {
            return Side::Inside;
        } else {
            return std::visit(
                []<class V>(V v) {
                    if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
                        if (std::cmp_greater(v, std::numeric_limits<T>::max())) return Side::Above;
                        if (std::cmp_less(v, std::numeric_limits<T>::min())) return Side::Below;
                    }
                    return Side::Inside;
                },
                scalar->value.value());
        }
    });
}

// The bound of `target` on the int's side, held as the int's own kind (a 64-bit int of that side always holds
// it), so that the operand's class and with it the chosen entry stay as they were.
Scalar nearest_bound(const Scalar& value, qel::ScalarKind target, Side side) {
    return qel::element_type::visit_kind(target, [&]<class T>(std::type_identity<T>) -> Scalar {
        if constexpr (!std::is_integral_v<T>) {
            qel::panic("assertion failed: an int out of range meets an integer type");
        } else {
            const T bound = side == Side::Above ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
            if (value.kind() == Scalar::Kind::U64) {
                QEL_ASSERT(std::in_range<std::uint64_t>(bound), "assertion failed: the bound fits the int's kind");
                return Scalar(static_cast<std::uint64_t>(bound));
            }
            QEL_ASSERT(std::in_range<std::int64_t>(bound), "assertion failed: the bound fits the int's kind");
            return Scalar(static_cast<std::int64_t>(bound));
        }
    });
}

PyErr int_out_of_bounds(const Scalar& value, qel::ScalarKind target) {
    return std::visit(
        [&]<class V>(V v) -> PyErr {
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
                return PyErr::format(PyExc_OverflowError, "Python integer {} out of bounds for {}", v,
                                     qel::Dtype::scalar(target).to_string());
            } else {
                qel::panic("assertion failed: an int out of range meets an integer type");
            }
        },
        value.value());
}

// The body of every comparison and extremum. A Python int beyond the range of the integer type the entry
// computes in (`i8_array < 1000`) would wrap into it and compare by its low bits; it is taken by value instead.
// A comparison is then the same everywhere, and is built as a comparison with the type's bound on the int's
// side that holds everywhere or nowhere: a lazy node over the other operand like any comparison, with its
// layout, its reads and their faults. An extremum the int never wins is the other operand, through the bound;
// one it would win everywhere has no value of the type to give and is refused.
template <class Table>
PyResult<CoreArray> compare_body(const Table& table, Relation relation, PyObject* a, PyObject* b) {
    if (array::is_array(a) && array::is_array(b)) return common::dispatch::dispatch_binary(table, a, b);
    Operand first = QELPY_TRY(Operand::from_any_with_params(a, {}, false));
    Operand second = QELPY_TRY(Operand::from_any_with_params(b, {}, false));
    std::array<Operand, 2> operands =
        QELPY_TRY(common::broadcast::broadcast_operands({std::move(first), std::move(second)}));
    const auto* entry = table.choose(operands);
    if (entry == nullptr) return table.dispatch_args(std::move(operands));
    for (std::size_t i = 0; i < 2; ++i) {
        const qel::ScalarKind target = entry->cast_kind(i).target;
        const Side side = side_of(operands[i], target);
        if (side == Side::Inside) continue;
        auto& scalar = std::get<ScalarOperand>(operands[i].variant());
        const bool above = side == Side::Above;
        // The int's order against every element: `a < b` holds where the int is b and above, or a and below.
        const bool int_first = i == 0;
        bool truth = false;
        switch (relation) {
            case Relation::Maximum:
            case Relation::Minimum:
                if (above == (relation == Relation::Maximum)) {
                    return std::unexpected(int_out_of_bounds(scalar.value, target));
                }
                scalar.value = nearest_bound(scalar.value, target, side);
                return table.dispatch_args(std::move(operands));
            case Relation::Equal:
                truth = false;
                break;
            case Relation::NotEqual:
                truth = true;
                break;
            case Relation::Less:
            case Relation::LessEqual:
                truth = int_first != above;
                break;
            case Relation::Greater:
            case Relation::GreaterEqual:
                truth = int_first == above;
                break;
        }
        scalar.value = nearest_bound(scalar.value, target, side);
        std::array<Operand, 2> ordered{std::move(operands[1 - i]), std::move(operands[i])};
        // other <= max and other >= min hold everywhere, other > max and other < min nowhere.
        if (above) {
            if (truth)
                return common::op_rows::table<ordered_table<core::LessEqualTag>, "less_equal">().dispatch_args(
                    std::move(ordered));
            return common::op_rows::table<ordered_table<core::GreaterTag>, "greater">().dispatch_args(
                std::move(ordered));
        }
        if (truth)
            return common::op_rows::table<ordered_table<core::GreaterEqualTag>, "greater_equal">().dispatch_args(
                std::move(ordered));
        return common::op_rows::table<ordered_table<core::LessTag>, "less">().dispatch_args(std::move(ordered));
    }
    return table.dispatch_args(std::move(operands));
}

}  // namespace

#define QELPY_CMP_BODY_(name, build, relation)                                                 \
    PyResult<CoreArray> name(PyObject* a, PyObject* b) {                                       \
        return compare_body(common::op_rows::table<build, #name>(), Relation::relation, a, b); \
    }
QELPY_CMP_ROWS_(QELPY_CMP_BODY_)
#undef QELPY_CMP_BODY_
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
    "-0.0 equals +0.0; `False < True` for bools; unsigned and signed integers compare by value. A\n" \
    "Python int past the range of the type the operands are compared in is taken by value, not\n"    \
    "wrapped into it: `i8_array < 1000` is all True.\n\n"

#define QELPY_CMP_EQUALITY_DOC_                                                                         \
    "The result is a `bool` array. Floats follow IEEE 754: NaN equals nothing, itself included, and\n"  \
    "-0.0 equals +0.0; complex numbers are equal when both parts are. `not_equal` is the exact\n"       \
    "negation of `equal`. A Python int past the range of the type the operands are compared in\n"       \
    "equals no element: `i8_array == 1000` is all False.\n\n"                                           \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64, Complex<f32>,\n"            \
    "Complex<f64> and bool, both operands of one type. Operands of different types take the first\n"    \
    "of these that holds both without loss. A Python scalar does not always take the other operand's\n" \
    "type (beside u8 a Python int makes i16): see \"Python scalars\" in the module guide.\n\n"

#define QELPY_CMP_EXTREMA_DOC_                                                                            \
    "The result has the dtype the operands are promoted to. A NaN in either operand gives the\n"          \
    "canonical quiet NaN (sign clear, no payload), whatever the NaN operand's sign and payload. Of two\n" \
    "operands that compare equal (-0.0 and +0.0) f32 and f64 give the second, f16 the first. Two bool\n"  \
    "operands give a u8 result of 0s and 1s. A Python int past the range of an integer result dtype\n"    \
    "gives the other operand where it never wins (`maximum(i8_array, -1000)` is the array) and is\n"      \
    "refused where it would win everywhere (`maximum(i8_array, 1000)`).\n\n" QELPY_CMP_ORDERED_DTYPES_DOC_

// Follows the Raises section of QELPY_BINARY_ARGS_DOC.
#define QELPY_CMP_EXTREMA_RAISES_DOC_ \
    "    OverflowError: A Python int is past the result dtype's range on the side where it would win.\n"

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
    QELPY_BINARY_ROW(maximum, "Element-wise maximum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_BINARY_ARGS_DOC
                                  QELPY_CMP_EXTREMA_RAISES_DOC_),
    QELPY_BINARY_ROW(minimum, "Element-wise minimum of two arrays.\n\n" QELPY_CMP_EXTREMA_DOC_ QELPY_BINARY_ARGS_DOC
                                  QELPY_CMP_EXTREMA_RAISES_DOC_),
    QELPY_BINARY_ROW(not_equal,
                     "Element-wise inequality test (`a != b`).\n\n" QELPY_CMP_EQUALITY_DOC_ QELPY_BINARY_ARGS_DOC),
};

#undef QELPY_CMP_ORDERED_DTYPES_DOC_
#undef QELPY_CMP_ORDER_RULES_DOC_
#undef QELPY_CMP_EQUALITY_DOC_
#undef QELPY_CMP_EXTREMA_DOC_
#undef QELPY_CMP_EXTREMA_RAISES_DOC_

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
