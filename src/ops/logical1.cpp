// The floating-point class predicates: bodies, dispatch tables, module functions and `Array` methods.
#include "src/ops/logical1.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/logical1.hpp"
#include "src/ops/common/op1_node.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::logical1 {

namespace {

using common::dispatch::CastKind;
using common::dispatch::Typed;
using Table = common::dispatch::OpDescriptor<1>;

using common::op1_node::BuildNode;

// Only floating-point operands, never promoted: an integer has no NaN or infinity to test.
#define QELPY_PREDICATE_ENTRY_(K, T) Table::Entry::new1<T>(CastKind::Kind::Exact, BuildNode<K>{}),
// Defines `predicate_table`, a template over the kernel, so that the three predicates share one
// list of types and differ only in the test. Each type gets its own entry, which lets an f16
// element reach the kernel as f16 instead of being widened first. Because the entries are exact,
// an i32 array matches none of them and is refused, where a safe entry would convert it to a float
// and answer a question that has one fixed answer for integers. The entry macro is expanded here,
// so it can be undefined right after.
QELPY_TABLE_BUILDER(Table, predicate_table, QEL_FLOAT_TYPES, QELPY_PREDICATE_ENTRY_)
#undef QELPY_PREDICATE_ENTRY_

// X(name, table builder): one row per op. The bodies serve this file's functions and methods only.
#define QELPY_LOGICAL1_ROWS_(X)                                       \
    X(is_nan, predicate_table<qel::ops::logical1::IsNanKernel>)       \
    X(is_finite, predicate_table<qel::ops::logical1::IsFiniteKernel>) \
    X(is_infinite, predicate_table<qel::ops::logical1::IsInfiniteKernel>)
QELPY_LOGICAL1_ROWS_(QELPY_UNARY_BODY)
#undef QELPY_LOGICAL1_ROWS_

#define QELPY_PREDICATE_DOC_                                                                           \
    "The test reads the element's bits alone (its sign ignored; `f16` is never converted), so every\n" \
    "NaN, quiet or signalling, is classified alike. Exactly one of `is_nan`, `is_finite` and\n"        \
    "`is_infinite` is true for each element.\n\n"                                                      \
    "Supported dtypes: f16, f32 and f64; integer, bool and complex operands are refused. A Python\n"   \
    "float alone is tested as f64.\n\n"                                                                \
    "Args:\n"                                                                                          \
    "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n\n"                           \
    "Returns:\n"                                                                                       \
    "    A lazy `Array` of bool of the operand's shape: nothing is computed until it is read.\n\n"     \
    "Raises:\n"                                                                                        \
    "    RuntimeError: The operand is not a floating-point array or scalar.\n"

constexpr util::Row ROWS[] = {
    QELPY_UNARY_ROW(is_finite,
                    "Tests whether each element is finite (not `+/-inf` and not `NaN`).\n\n" QELPY_PREDICATE_DOC_,
                    "is_finite", "Tests whether each element is finite."),
    QELPY_UNARY_ROW(is_infinite, "Tests whether each element is infinite (`+inf` or `-inf`).\n\n" QELPY_PREDICATE_DOC_,
                    "is_infinite", "Tests whether each element is infinite."),
    QELPY_UNARY_ROW(is_nan, "Tests whether each element is `NaN` (not a number).\n\n" QELPY_PREDICATE_DOC_, "is_nan",
                    "Tests whether each element is `NaN`."),
};

#undef QELPY_PREDICATE_DOC_

}  // namespace

// Functions and methods are both made from ROWS, so a predicate added there with a method name
// shows up in both lists, with the same body behind each.
std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
// The methods come from the last two fields of each row, the method name and its short text. The
// order of ROWS is the order of the class, so sorting or regrouping the rows changes this list
// too.
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops::logical1
