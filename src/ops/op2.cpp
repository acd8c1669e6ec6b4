// The arithmetic op bodies, their dispatch tables, module functions and `Array` methods.
#include "src/ops/op2.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "qel/src/ops/op1_math.hpp"
#include "qel/src/ops/op2.hpp"
#include "src/array.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::op2 {

namespace {

using common::dispatch::CastKind;
using common::dispatch::Typed;

// The builder of every entry of a table over kernel K: the node of K over the entry's two types, the first
// operand as its left input; its only error (unequal shapes) cannot arise after broadcasting.
template <class K>
struct BuildArith {
    template <class A, class B>
    auto operator()(Typed<A> a, Typed<B> b) const {
        return qel::ops::op2::ArithNode<K, A, B>::create(std::move(a), std::move(b));
    }
};

#define QELPY_ARITH_ENTRY_(K, A, B, Out) \
    ArithTable::Entry::new2<A, B>(CastKind::Kind::Safe, CastKind::Kind::Safe, BuildArith<K>{}),
#define QELPY_ARITH_TABLE_(builder, LIST) QELPY_TABLE_BUILDER(ArithTable, builder, LIST, QELPY_ARITH_ENTRY_)

// Each table lists the kernel's combinations in the order of the one instantiation list: narrow to wide, the
// unsigned type of a width before the signed one, so that promotion picks the first type that holds both.
QELPY_ARITH_TABLE_(numeric_table, QEL_ARITH_NUMERIC_)
// True division computes in a floating or complex type only; integer operands promote to one.
QELPY_ARITH_TABLE_(divide_table, QEL_ARITH_DIVIDE_)
// Integer division (truncating toward zero) has integer entries only: floats and complex numbers are refused.
QELPY_ARITH_TABLE_(floor_divide_table, QEL_ARITH_FLOOR_DIVIDE_)
// (base, exponent) pairs: an integer base takes an unsigned exponent (u32 for the 64-bit bases), a float base
// an i32 or a float exponent of its own width.
QELPY_ARITH_TABLE_(power_table, QEL_ARITH_POWER_)

#undef QELPY_ARITH_TABLE_
#undef QELPY_ARITH_ENTRY_

// The builder of the square and square-root tables: the one-input node over the base alone. The exponent's
// cast kind only chose the entry, and so the base's type; its value (2 or 0.5) is never read.
template <class K>
struct BuildPowerOfBase {
    template <class A, class B>
    auto operator()(Typed<A> base, Typed<B> exponent) const {
        auto node = qel::ops::op1::Op1Node<K, Typed<A>>::create(std::move(base));
        { Typed<B> released = std::move(exponent); }
        return node;
    }
};

// The general table's pairs in the same order, so that the same position wins for the same operands and the
// result type is the one `Pow` would have.
#define QELPY_SQUARE_ENTRY_(K, A, B, Out)                                     \
    ArithTable::Entry::new2<A, B>(CastKind::Kind::Safe, CastKind::Kind::Safe, \
                                  BuildPowerOfBase<qel::ops::op1::SquareKernel>{}),
ArithTable power_square_table(std::string_view name) {
    return ArithTable(name, {QEL_ARITH_POWER_(QELPY_SQUARE_ENTRY_, ::qel::ops::op2::PowKernel)});
}
#undef QELPY_SQUARE_ENTRY_
// The two pairs of a float base and a float exponent.
ArithTable power_sqrt_table(std::string_view name) {
    using Build = BuildPowerOfBase<qel::ops::op1::SqrtKernel>;
    constexpr CastKind::Kind SAFE = CastKind::Kind::Safe;
    return ArithTable(name, {ArithTable::Entry::new2<float, float>(SAFE, SAFE, Build{}),
                             ArithTable::Entry::new2<double, double>(SAFE, SAFE, Build{})});
}

using common::op_rows::table;
using PowKernel = qel::ops::op2::PowKernel;

// The table that a scalar exponent selects: 2 (an integer, or the float 2.0) the square table, the float 0.5
// the square-root table; any other exponent, a bool or complex one and every array, the general table.
const ArithTable& power_table_for(const common::operand::Operand& exponent) {
    const auto* scalar = std::get_if<common::operand::ScalarOperand>(&exponent.variant());
    if (scalar == nullptr) return table<power_table<PowKernel>, "power">();
    const auto& value = scalar->value.value();
    if (const auto* u = std::get_if<std::uint64_t>(&value); u != nullptr && *u == 2)
        return table<power_square_table, "power">();
    if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i == 2)
        return table<power_square_table, "power">();
    if (const auto* f = std::get_if<double>(&value)) {
        if (*f == 2.0) return table<power_square_table, "power">();
        if (*f == 0.5) return table<power_sqrt_table, "power">();
    }
    return table<power_table<PowKernel>, "power">();
}

}  // namespace

// X(name, table builder): one row per op (power has its own body below).
#define QELPY_ARITH_ROWS_(X)                             \
    X(add, numeric_table<qel::ops::op2::AddKernel>)      \
    X(subtract, numeric_table<qel::ops::op2::SubKernel>) \
    X(multiply, numeric_table<qel::ops::op2::MulKernel>) \
    X(divide, divide_table<qel::ops::op2::DivKernel>)    \
    X(floor_divide, floor_divide_table<qel::ops::op2::DivKernel>)
QELPY_ARITH_ROWS_(QELPY_BINARY_BODY)
#undef QELPY_ARITH_ROWS_

// The base, then the exponent become operands; the exponent picks the table; both are broadcast and dispatched.
PyResult<CoreArray> power(PyObject* a, PyObject* b) {
    using common::operand::Operand;
    Operand base = QELPY_TRY(Operand::from_any_with_params(a, {}, false));
    Operand exponent = QELPY_TRY(Operand::from_any_with_params(b, {}, false));
    const ArithTable& table = power_table_for(exponent);
    std::array<Operand, 2> operands =
        QELPY_TRY(common::broadcast::broadcast_operands({std::move(base), std::move(exponent)}));
    return table.dispatch_args(std::move(operands));
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Rows: each module function, and the `Array` method whose object is the first operand

#define QELPY_NUMERIC_DTYPES_DOC_                                                                    \
    "Supported dtypes: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64, Complex<f32> and\n"      \
    "Complex<f64>, both operands of one type. Operands of different types take the first of these\n" \
    "that holds both without loss. A Python scalar does not always take the other operand's type\n"  \
    "(`u8 + 1` is i16, `i8 + 1.5` f16): see \"Python scalars\" in the module guide.\n\n"

// Of two NaNs that meet, vector and one-element loops may keep either one.
#define QELPY_TWO_NANS_DOC_                                                                          \
    "Where two NaNs meet, the result is a NaN whose sign and payload may be either one's, and may\n" \
    "differ between reads of the same element (the whole array, one element, a strided `out`).\n\n"

constexpr util::Parameter OTHER[] = {{"a"}, {.name = "b", .method_name = "other"}};
constexpr util::Parameter EXPONENT[] = {{"a"}, {.name = "b", .method_name = "exponent"}};

// The row of `name(a, b)` and of its method, which takes `b` under its name in `params`.
#define QELPY_ARITH_ROW_(name, params, text, ...) {#name, params, text, common::op_rows::binary<name>, __VA_ARGS__}

constexpr util::Row ROWS[] = {
    QELPY_ARITH_ROW_(add, OTHER,
                     "Element-wise addition of two arrays.\n\n"
                     "Integers wrap on overflow (two's complement); `f16` is computed in `f32` and rounded back to\n"
                     "the nearest `f16`, ties to even; complex numbers add part by part.\n\n" QELPY_TWO_NANS_DOC_
                         QELPY_NUMERIC_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC,
                     "add"),
    QELPY_ARITH_ROW_(subtract, OTHER,
                     "Element-wise subtraction of two arrays (`a - b`).\n\n"
                     "Integers wrap on overflow (two's complement); `f16` is computed in `f32` and rounded back to\n"
                     "the nearest `f16`, ties to even; complex numbers subtract part by part. Of two NaNs the result\n"
                     "is the first operand's, made quiet.\n\n" QELPY_NUMERIC_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC,
                     "subtract", "Element-wise subtraction of two arrays."),
    QELPY_ARITH_ROW_(
        multiply, OTHER,
        "Element-wise multiplication of two arrays.\n\n"
        "Integers keep the low bits of the product (wrapping); `f16` is computed in `f32` and rounded\n"
        "once; complex numbers multiply as (ac - bd) + (ad + bc)i with every product rounded.\n\n" QELPY_TWO_NANS_DOC_
            QELPY_NUMERIC_DTYPES_DOC_ QELPY_BINARY_ARGS_DOC,
        "multiply"),
    QELPY_ARITH_ROW_(divide, OTHER,
                     "Element-wise (true) division of two arrays (`a / b`).\n\n"
                     "IEEE division for floats: a zero divisor gives an infinity or NaN. Complex numbers divide as\n"
                     "((ac + bd) + (bc - ad)i) / (c*c + d*d), without scaling.\n\n"
                     "Of two NaNs divided as floats the result is the dividend's, made quiet. Where two NaNs meet\n"
                     "in a complex quotient, the result is a NaN whose sign and payload may be either one's, and\n"
                     "may differ between reads of the same element (the whole array, one element, a strided `out`).\n\n"
                     "Supported dtypes: f16, f32, f64, Complex<f32> and Complex<f64>, both operands of one type.\n"
                     "Integer operands are promoted to the first floating type that holds both (i32 with i32\n"
                     "gives f64).\n\n" QELPY_BINARY_ARGS_DOC,
                     "divide", "Element-wise division of two arrays."),
    QELPY_ARITH_ROW_(
        power, EXPONENT,
        "Element-wise exponentiation (`a` raised to the power `b`).\n\n"
        "The result has the base's dtype. An integer base takes an unsigned exponent and is raised by\n"
        "repeated squaring, wrapping, with x ** 0 == 1; a float base takes an i32 exponent (repeated\n"
        "squaring, the reciprocal last for a negative exponent) or a float exponent of its own width\n"
        "(the C library's `pow`). A negative base with a non-integer exponent gives NaN. A scalar exponent\n"
        "of 2 (or 2.0) squares the base instead (see `square`) and a scalar exponent of 0.5 takes its\n"
        "square root (see `sqrt`); the result dtype is the one the pairs below give.\n\n"
        "Supported (base, exponent) dtypes: (u8, u8), (i8, u8), (u16, u16), (i16, u16), (u32, u32),\n"
        "(i32, u32), (u64, u32), (i64, u32), (f32, i32), (f32, f32), (f64, i32), (f64, f64). A signed\n"
        "exponent (a Python int included) or a 64-bit integer exponent makes an integer base promote to\n"
        "a float pair (i32 with i32 gives f64); f16 promotes to f32; complex operands are refused.\n\n" QELPY_BINARY_ARGS_DOC,
        "pow", "Element-wise exponentiation (`a ** b`)."),
    QELPY_BINARY_ROW(floor_divide,
                     "Element-wise integer division of two arrays (`a // b`).\n\n"
                     "The quotient is truncated toward zero, so -7 // 2 is -3 (NumPy floors to -4); for unsigned\n"
                     "operands the two agree. A zero divisor, or the minimum signed value divided by -1, stops the\n"
                     "read of the result with \"attempt to divide by zero\" or \"attempt to divide with overflow\":\n"
                     "reading raises `qel.PanicException`, building the result does not. That exception derives\n"
                     "from `BaseException`, so `except Exception` does not catch it: name it to catch it.\n\n"
                     "Supported dtypes: u8, i8, u16, i16, u32, i32, u64 and i64, both operands of one type. Float\n"
                     "and complex operands are refused.\n\n" QELPY_BINARY_ARGS_DOC),
};

#undef QELPY_NUMERIC_DTYPES_DOC_
#undef QELPY_TWO_NANS_DOC_
#undef QELPY_ARITH_ROW_

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops::op2
