// One row per element-wise op: from a family's row list `X(name, build)` these macros make each op's dispatch
// table (built by `build(name)` once, on first use) and its body `name(...)`; the family's function rows
// (src/util/row.hpp) run the bodies. CONTRIBUTING.md shows a family's rows.
#pragma once

#include <string_view>

#include "qel/src/ops/frame.hpp"
#include "src/array.hpp"
#include "src/ops/common/dispatch.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops::common::op_rows {

using qel::ops::OpName;

// The table of op NAME, built by BUILD(name). The one-time initialisation is safe under concurrent first use;
// building calls no Python code (see TableCell).
template <auto BUILD, OpName NAME>
const auto& table() {
    static const auto built = BUILD(NAME.view());
    return built;
}

// The parameters of the module functions `name(array)` and `name(a, b)`, and their bodies over an op's body.
inline constexpr util::Parameter UNARY_PARAMETERS[] = {{"array"}};
inline constexpr util::Parameter BINARY_PARAMETERS[] = {{"a"}, {"b"}};

template <PyResult<dispatch::CoreArray> (*BODY)(PyObject*)>
PyResult<Object> unary(util::Slots slots) {
    return array::new_array(QELPY_TRY(BODY(slots[0])));
}
template <PyResult<dispatch::CoreArray> (*BODY)(PyObject*, PyObject*)>
PyResult<Object> binary(util::Slots slots) {
    return array::new_array(QELPY_TRY(BODY(slots[0], slots[1])));
}

}  // namespace qelpy::ops::common::op_rows

// A table builder over kernel (or tag) K, `template <class K> Table builder(std::string_view name)`: one entry
// ENTRY(K, row...) per row of the element-type list LIST, in the list's order.
#define QELPY_TABLE_BUILDER(Table, builder, LIST, ENTRY) \
    template <class K>                                   \
    Table builder(std::string_view name) {               \
        return Table(name, {LIST(ENTRY, K)});            \
    }

// The body of a one-operand op, `PyResult<CoreArray> name(PyObject* array)`: the operand through the op's table.
#define QELPY_UNARY_BODY(name, build)                                                                               \
    PyResult<::qelpy::ops::common::dispatch::CoreArray> name(PyObject* array) {                                     \
        return ::qelpy::ops::common::dispatch::dispatch_unary(::qelpy::ops::common::op_rows::table<build, #name>(), \
                                                              array);                                               \
    }
// The body of a two-operand op, `PyResult<CoreArray> name(PyObject* a, PyObject* b)`: both operands
// broadcast, then through the op's table.
#define QELPY_BINARY_BODY(name, build)                                                                               \
    PyResult<::qelpy::ops::common::dispatch::CoreArray> name(PyObject* a, PyObject* b) {                             \
        return ::qelpy::ops::common::dispatch::dispatch_binary(::qelpy::ops::common::op_rows::table<build, #name>(), \
                                                               a, b);                                                \
    }

// The Args, Returns and Raises sections of the documentation of `name(array)`, its one error `raises`, and of
// `name(a, b)`.
#define QELPY_UNARY_ARGS_DOC(raises)                                                       \
    "Args:\n"                                                                              \
    "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n\n"               \
    "Returns:\n"                                                                           \
    "    A lazy `Array` of the operand's shape: nothing is computed until it is read.\n\n" \
    "Raises:\n"                                                                            \
    "    RuntimeError: " raises "\n"
#define QELPY_BINARY_ARGS_DOC                                                              \
    "Args:\n"                                                                              \
    "    a: An `Array`, a NumPy array, or a Python or NumPy scalar.\n"                     \
    "    b: The same; `a` and `b` are broadcast to one shape by NumPy's rules.\n\n"        \
    "Returns:\n"                                                                           \
    "    A lazy `Array` of the broadcast shape: nothing is computed until it is read.\n\n" \
    "Raises:\n"                                                                            \
    "    RuntimeError: The operands do not broadcast together, or no supported dtype admits both.\n"

// The rows of `name(array)` and `name(a, b)` over the body `name`, documented by text; the method's name (and
// summary) may follow.
#define QELPY_UNARY_ROW(name, text, ...)                           \
    {#name, ::qelpy::ops::common::op_rows::UNARY_PARAMETERS, text, \
     ::qelpy::ops::common::op_rows::unary<name> __VA_OPT__(, ) __VA_ARGS__}
#define QELPY_BINARY_ROW(name, text, ...)                           \
    {#name, ::qelpy::ops::common::op_rows::BINARY_PARAMETERS, text, \
     ::qelpy::ops::common::op_rows::binary<name> __VA_OPT__(, ) __VA_ARGS__}
