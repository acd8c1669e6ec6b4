// The one-operand math op bodies, their dispatch tables, module functions and `Array` methods.
#include "src/ops/op1.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "qel/src/ops/map.hpp"
#include "qel/src/ops/op1_math.hpp"
#include "src/ops/common/op1_node.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::op1 {

namespace {

using common::dispatch::CastKind;
using common::dispatch::OpDescriptor;
using common::dispatch::Typed;
using qel::storage::any::ArrayStorageAny;
using Table = OpDescriptor<1>;
using LogTable = OpDescriptor<1, log::LogArgs>;

using common::op1_node::BuildNode;

// The natural logarithm alone, or with a factor the closure node over it, the factor rounded to T.
struct BuildLog {
    // T is the float type of the matched table entry, so an integer operand has already been
    // assigned a float type here: an i16 array arrives as f32. The arguments come by rvalue from
    // `log_body` through the dispatcher.
    template <class T>
    ArrayStorageAny operator()(Typed<T> a, log::LogArgs&& args) const {
        // An empty factor means that no base was given. A base of e is not the same case: its
        // factor is about 1, but it still takes the multiplying path below.
        if (!args.factor) {
            using Ln = qel::ops::op1::Ln<Typed<T>>;
            // Inner joins the operand to the kernel and Ln wraps that pair as the node. No element
            // is computed here; the logarithm is taken when the array is read.
            return ArrayStorageAny::create(Ln(typename Ln::Inner(std::move(a), qel::ops::op1::LnKernel{})));
        }
        // The factor is rounded to T once, before the node is built, so that the multiplication
        // runs in the element type. For base 10 the f64 factor is 0.4342944819032518, and an f32
        // array multiplies by the f32 nearest to it. Keeping the factor in f64 would change the
        // last bits of f32 results.
        const T factor = qel::ops::map::log_factor_as<T>(*args.factor);
        // The logarithm and the multiplication form one node, so reading the result makes a single
        // pass with no array of plain logarithms in between. The operand is moved into it and must
        // not be used afterwards.
        return ArrayStorageAny::create(qel::ops::map::log_base<T>(std::move(a), factor));
    }
};

// Each table lists its kernel's types in the order of the one instantiation list, with one cast kind.
#define QELPY_OP1_EXACT_(K, T) Table::Entry::new1<T>(CastKind::Kind::Exact, BuildNode<K>{}),
// A safe entry also admits operands that its type can hold, which is how a bool or integer array
// reaches a float kernel. An exact entry takes its own type alone.
#define QELPY_OP1_SAFE_(K, T) Table::Entry::new1<T>(CastKind::Kind::Safe, BuildNode<K>{}),
// The list macros call an entry macro with a kernel and a type, so K has to be accepted here
// although BuildLog names LnKernel itself. The entry is made with `new1_args` because the builder
// needs the LogArgs beside the operand.
#define QELPY_LOG_ENTRY_(K, T) LogTable::Entry::new1_args<T>(CastKind::Kind::Safe, BuildLog{}),

// Fixes the table type to the one without extra arguments. The logarithm cannot use this
// shorthand, as its table carries LogArgs, and has its own builder below.
#define QELPY_OP1_TABLE_(builder, LIST, ENTRY) QELPY_TABLE_BUILDER(Table, builder, LIST, ENTRY)
// Integer and bool operands compute in the first float type that holds them (safe promotion).
QELPY_OP1_TABLE_(float_table, QEL_OP1_FLOAT_TYPES_, QELPY_OP1_SAFE_)
// The roundings never change an element type: integers are refused.
QELPY_OP1_TABLE_(exact_float_table, QEL_OP1_FLOAT_TYPES_, QELPY_OP1_EXACT_)
QELPY_OP1_TABLE_(sign_table, QEL_OP1_SIGN_TYPES_, QELPY_OP1_EXACT_)
QELPY_OP1_TABLE_(square_table, QEL_OP1_SQUARE_TYPES_, QELPY_OP1_EXACT_)
// No unsigned entry: an unsigned or bool operand is refused rather than promoted.
QELPY_OP1_TABLE_(signed_exact_table, QEL_OP1_SIGNED_AND_FLOAT_, QELPY_OP1_EXACT_)
// Unsigned and bool operands promote to the first signed or float type that holds them.
QELPY_OP1_TABLE_(signed_safe_table, QEL_OP1_SIGNED_AND_FLOAT_, QELPY_OP1_SAFE_)
#undef QELPY_OP1_TABLE_

LogTable log_table(std::string_view name) {
    // The list expands to one entry per float type, each with a trailing comma, which a braced
    // list allows. The order counts because a safe operand takes the first entry that holds it: u8
    // stops at f16 and i16 goes on to f32. With f64 listed first, integers would all compute in
    // f64.
    return LogTable(name, {QEL_OP1_FLOAT_TYPES_(QELPY_LOG_ENTRY_, ::qel::ops::op1::LnKernel)});
}

#undef QELPY_OP1_EXACT_
#undef QELPY_OP1_SAFE_
#undef QELPY_LOG_ENTRY_

}  // namespace

// X(name, table builder): one row per op (log has its own body below).
#define QELPY_OP1_ROWS_(X)                                    \
    X(absolute, signed_exact_table<qel::ops::op1::AbsKernel>) \
    X(acos, float_table<qel::ops::op1::AcosKernel>)           \
    X(asin, float_table<qel::ops::op1::AsinKernel>)           \
    X(atan, float_table<qel::ops::op1::AtanKernel>)           \
    X(ceil, exact_float_table<qel::ops::op1::CeilKernel>)     \
    X(cos, float_table<qel::ops::op1::CosKernel>)             \
    X(exp, float_table<qel::ops::op1::ExpKernel>)             \
    X(floor, exact_float_table<qel::ops::op1::FloorKernel>)   \
    X(negative, signed_safe_table<qel::ops::op1::NegKernel>)  \
    X(round, exact_float_table<qel::ops::op1::RoundKernel>)   \
    X(sign, sign_table<qel::ops::op1::SignKernel>)            \
    X(sin, float_table<qel::ops::op1::SinKernel>)             \
    X(sqrt, float_table<qel::ops::op1::SqrtKernel>)           \
    X(square, square_table<qel::ops::op1::SquareKernel>)      \
    X(tan, float_table<qel::ops::op1::TanKernel>)
// The builder named in a row decides what happens to a dtype the kernel lacks. A u8 element 200
// given to `negative` is promoted to i16 and gives -200, while `absolute` has exact entries over
// the same types and refuses the u8 array. Moving a row to another builder therefore changes which
// operands are accepted, and the dtype text in ROWS has to change with it.
QELPY_OP1_ROWS_(QELPY_UNARY_BODY)
#undef QELPY_OP1_ROWS_

PyResult<CoreArray> log_body(PyObject* array, std::optional<double> base) {
    // The factor starts empty and is set only when a base is given; BuildLog relies on this to
    // choose the plain logarithm. The division is done once here, in f64, and not per element:
    // base 2 gives about 1.4427, by which ln(8), about 2.0794, is later multiplied to give almost
    // 3.
    log::LogArgs args;
    // No test of the base: 1 gives +inf, 0 gives -0.0, a negative base or NaN gives NaN.
    if (base) args.factor = 1.0 / std::log(*base);
    // The arguments travel with the operand to whichever entry matches, so the factor is still in
    // f64 when the element type is settled.
    return common::dispatch::dispatch_unary(common::op_rows::table<log_table, "log">(), array, std::move(args));
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Rows: each module function and the `Array` method whose object is the operand, in the class's order

constexpr util::Parameter LOG_PARAMETERS[] = {{"array"}, {"base", "None"}};

// The base is converted before the array is looked at; a failed conversion carries the parameter's note.
PyResult<Object> log_function(util::Slots slots) {
    // The slots follow LOG_PARAMETERS: 0 is the array, 1 the base. Reordering the parameters
    // without changing these indexes would swap the two. An omitted base takes the default None,
    // which leaves the optional empty and so selects the natural logarithm.
    const std::optional<double> base = QELPY_TRY(util::extract_optional_argument<double>(slots[1], "base"));
    // The body yields a core array, which is wrapped into a Python `Array` here; a refused operand
    // returns its error before that.
    return array::new_array(QELPY_TRY(log_body(slots[0], base)));
}

// The types in this text follow from the significand widths: f16 has 11 bits, enough for any i8 or
// u8; i16 and u16 need the 24 bits of f32; i32 needs the 53 of f64. An i64 beyond 2^53 is rounded
// in f64, so 9007199254740993 computes as 9007199254740992.
#define QELPY_FLOAT_DTYPES_DOC_                                                                          \
    "Supported dtypes: f16, f32 and f64. Integer and bool arrays compute in the first float type that\n" \
    "holds them (i8, u8 and bool in f16, i16 and u16 in f32, wider integers in f64); a Python int or\n"  \
    "float alone computes in f64. Complex operands are refused.\n\n"

// QELPY_KEPT_ARGS_DOC_ is defined further down. That works because a macro body is expanded where
// it is used, in ROWS, by which point both exist.
#define QELPY_FLOAT_ARGS_DOC_ QELPY_FLOAT_DTYPES_DOC_ QELPY_KEPT_ARGS_DOC_

// Both arguments must be string literals, since they are joined to the text by literal
// concatenation. Only rows whose kernel calls the C library may use it; `sqrt` describes its
// rounding itself.
#define QELPY_LIBM_DOC_(fn32, fn64)                                                                     \
    "Each `f32` element is computed by the C library's `" fn32 "`, each `f64` element by `" fn64 "`;\n" \
    "an `f16` element is widened to `f32`, computed by `" fn32 "` and rounded back to the nearest\n"    \
    "`f16`, ties to even.\n\n"

// For the rows built on `exact_float_table`. It is kept apart from the general text because the
// result has the operand's own dtype and an integer is refused, not promoted.
#define QELPY_EXACT_FLOAT_ARGS_DOC_                                                                  \
    "Supported dtypes: f16, f32 and f64, kept as they are; integer, bool and complex operands are\n" \
    "refused. A Python float alone computes in f64.\n\n"                                             \
    "Args:\n"                                                                                        \
    "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n\n"                         \
    "Returns:\n"                                                                                     \
    "    A lazy `Array` of the operand's shape and dtype: nothing is computed until it is read.\n\n" \
    "Raises:\n"                                                                                      \
    "    RuntimeError: The operand is not a floating-point array or scalar.\n"

#define QELPY_KEPT_ARGS_DOC_ QELPY_UNARY_ARGS_DOC("No supported dtype admits the operand.")

// The order here is the order of the class, not the alphabetical one of the op table above. A
// row's method name may differ from its function name: `absolute` is the method `abs`. The `log`
// row is written out in full because it has a second parameter and its own entry function, which
// the one-operand row macro does not provide for.
constexpr util::Row ROWS[] = {
    QELPY_UNARY_ROW(negative,
                    "Arithmetic negation applied element-wise (`-array`).\n\n"
                    "Integers wrap: the minimum value stays the minimum (-128 on i8 gives -128). Floats flip the\n"
                    "sign bit, NaN included; complex numbers negate both parts.\n\n"
                    "Supported dtypes: i8, i16, i32, i64, f16, f32, f64, Complex<f32> and Complex<f64>. Unsigned and\n"
                    "bool operands promote to the first signed or float type that holds them (u8 to i16, u16 to i32,\n"
                    "u32 to i64, u64 to f64, bool to i8).\n\n" QELPY_KEPT_ARGS_DOC_,
                    "negative", "Arithmetic negation applied element-wise."),
    QELPY_UNARY_ROW(absolute,
                    "Computes the absolute value of each element.\n\n"
                    "Integers wrap: the minimum value stays the minimum (-128 on i8 gives -128). Floats clear the\n"
                    "sign bit, so -0.0 gives 0.0 and a NaN keeps its payload. A complex element gives its magnitude,\n"
                    "computed by the C library's `hypotf` (Complex<f32>, giving f32) or `hypot` (Complex<f64>,\n"
                    "giving f64).\n\n"
                    "Supported dtypes: i8, i16, i32, i64, f16, f32, f64, Complex<f32> and Complex<f64>, each kept as\n"
                    "it is (complex ones give their part type); unsigned and bool operands are refused. A Python int\n"
                    "alone gives i64.\n\n" QELPY_KEPT_ARGS_DOC_,
                    "abs"),
    QELPY_UNARY_ROW(exp,
                    "Computes the natural exponential (`e^x`) of each element.\n\n"
                    "Results beyond the dtype's range give +inf. " QELPY_LIBM_DOC_("expf", "exp") QELPY_FLOAT_ARGS_DOC_,
                    "exp"),
    QELPY_UNARY_ROW(
        sqrt,
        "Computes the square root of each element.\n\n"
        "Correctly rounded (`f16` through `f32`). Negative inputs produce `NaN`; -0.0 gives -0.0.\n\n" QELPY_FLOAT_ARGS_DOC_,
        "sqrt"),
    QELPY_UNARY_ROW(square,
                    "Squares each element (`x * x`).\n\n"
                    "Integers keep the low bits of the product (wrapping); `f16` is computed in `f32` and rounded\n"
                    "once; a complex element gives (re*re - im*im, 2*re*im) with every product rounded.\n\n"
                    "Supported dtypes: every integer, float and complex dtype, kept as it is; bool operands are\n"
                    "refused.\n\n" QELPY_KEPT_ARGS_DOC_,
                    "square"),
    QELPY_UNARY_ROW(ceil,
                    "Rounds each element up to the nearest integer (towards +inf).\n\n"
                    "Exact; a zero result keeps the sign of its input (ceil(-0.5) is -0.0). Infinities and NaN pass\n"
                    "through. `f16` is rounded through `f32`.\n\n" QELPY_EXACT_FLOAT_ARGS_DOC_,
                    "ceil"),
    QELPY_UNARY_ROW(floor,
                    "Rounds each element down to the nearest integer (towards -inf).\n\n"
                    "Exact; a zero result keeps the sign of its input (floor(-0.0) is -0.0). Infinities and NaN\n"
                    "pass through. `f16` is rounded through `f32`.\n\n" QELPY_EXACT_FLOAT_ARGS_DOC_,
                    "floor"),
    QELPY_UNARY_ROW(round,
                    "Rounds each element to the nearest integer.\n\n"
                    "Halfway cases round away from zero: round(0.5) is 1.0, round(-0.5) is -1.0 and round(2.5) is\n"
                    "3.0 (NumPy and Python round halfway cases to even). Exact; a zero result keeps the sign of its\n"
                    "input. `f16` is rounded through `f32`.\n\n" QELPY_EXACT_FLOAT_ARGS_DOC_,
                    "round"),
    QELPY_UNARY_ROW(sin,
                    "Computes the sine of each element (input in radians).\n\n" QELPY_LIBM_DOC_("sinf", "sin")
                        QELPY_FLOAT_ARGS_DOC_,
                    "sin"),
    QELPY_UNARY_ROW(cos,
                    "Computes the cosine of each element (input in radians).\n\n" QELPY_LIBM_DOC_("cosf", "cos")
                        QELPY_FLOAT_ARGS_DOC_,
                    "cos"),
    QELPY_UNARY_ROW(tan,
                    "Computes the tangent of each element (input in radians).\n\n" QELPY_LIBM_DOC_("tanf", "tan")
                        QELPY_FLOAT_ARGS_DOC_,
                    "tan"),
    QELPY_UNARY_ROW(asin,
                    "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.\n\n"
                    "Inputs outside `[-1, 1]` produce `NaN`. " QELPY_LIBM_DOC_("asinf", "asin") QELPY_FLOAT_ARGS_DOC_,
                    "asin"),
    QELPY_UNARY_ROW(acos,
                    "Computes the arccosine of each element; output is in radians in `[0, pi]`.\n\n"
                    "Inputs outside `[-1, 1]` produce `NaN`. " QELPY_LIBM_DOC_("acosf", "acos") QELPY_FLOAT_ARGS_DOC_,
                    "acos"),
    QELPY_UNARY_ROW(
        atan,
        "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.\n\n" QELPY_LIBM_DOC_(
            "atanf", "atan") QELPY_FLOAT_ARGS_DOC_,
        "atan"),
    {"log", LOG_PARAMETERS,
     "Computes the logarithm of each element.\n\n"
     "Without a base, the natural logarithm: the C library's `logf` for `f32` (and for `f16`, widened\n"
     "to `f32` and rounded back), `log` for `f64`. Negative inputs produce `NaN`; zero produces `-inf`.\n\n"
     "With a base, the natural logarithm multiplied by the factor `1 / ln(base)`, computed once in\n"
     "`f64` and rounded to the array's dtype (through `f32` for `f16`); both steps run in one pass.\n"
     "The result may differ from `ln(x) / ln(base)` in the last bit (`log(8, base=2)` in `f64` is\n"
     "2.9999999999999996). The base is not checked: 1 gives the factor +inf, 0 gives -0.0, a negative\n"
     "base NaN.\n\n" QELPY_FLOAT_DTYPES_DOC_ "Args:\n"
     "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"
     "    base: The base, a real Python or NumPy number; None (the default) gives the natural\n"
     "        logarithm.\n\n"
     "Returns:\n"
     "    A lazy `Array` of the operand's shape: nothing is computed until it is read.\n\n"
     "Raises:\n"
     "    RuntimeError: No supported dtype admits the operand.\n"
     "    TypeError: `base` is not a real number.\n",
     log_function, "log", "Computes the logarithm of each element; defaults to the natural logarithm."},
    QELPY_UNARY_ROW(sign,
                    "Returns the sign of each element.\n\n"
                    "Signed integers give -1, 0 or 1; unsigned integers 0 or 1. Floats give 1.0 or -1.0 with the\n"
                    "sign of the input (infinities included); a zero stays the zero it is (`+0.0` gives `+0.0`,\n"
                    "`-0.0` gives `-0.0`); every NaN gives the same positive quiet NaN.\n\n"
                    "Supported dtypes: every integer and float dtype, kept as it is; bool and complex operands are\n"
                    "refused. A Python int alone gives i64.\n\n" QELPY_KEPT_ARGS_DOC_,
                    "sign"),
};

#undef QELPY_FLOAT_DTYPES_DOC_
#undef QELPY_FLOAT_ARGS_DOC_
#undef QELPY_LIBM_DOC_
#undef QELPY_EXACT_FLOAT_ARGS_DOC_
#undef QELPY_KEPT_ARGS_DOC_

}  // namespace

// Every row gives a module function, with the array as its first argument.
std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
// The same rows seen as methods: the object takes the place of the `array` argument, and `log`
// still accepts its base.
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops::op1
