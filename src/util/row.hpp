// The function row: one module function and the `Array` method that stands for it (or either alone), made from
// its name, its parameters, its documentation and its body. The row gives the function's entry and text
// signature, the method's entry (the array as `self`) and text signature, and the method's text: its summary
// and the link to the function, which the stub generator follows (`tools/gen_stub.py`).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/util/args.hpp"

namespace qelpy::util {

// The bound arguments, one slot per parameter of the row (null for one left out); a method's `self` in the
// first.
using Slots = std::span<PyObject* const>;
using RowBody = PyResult<Object> (*)(Slots);

// Written in this order: `{"name", PARAMETERS, DOC, body, "method", "method summary"}`, the last two left out
// for a function alone (and the last for a method whose summary is the doc's first paragraph). The names are
// string literals: the method tables point at them.
struct Row {
    // The module function's name; empty for a row with a method alone.
    std::string_view function = {};
    // The array first: the method takes `self` in its place.
    std::span<const Parameter> parameters;
    // The documentation after the text signature: a summary paragraph, then the rest. A row without a function
    // documents its method with it.
    std::string_view doc;
    RowBody body;
    // The `Array` method's name; empty for none.
    std::string_view method = {};
    // The method's summary where it is not the doc's first paragraph.
    std::string_view method_summary = {};

    constexpr Binding function_binding() const { return {"", function, parameters, false}; }
    constexpr Binding method_binding() const { return {"Array", method, parameters, true}; }
    // Whether the method takes anything besides `self`; one that does not is a plain no-argument method.
    constexpr bool method_takes_arguments() const { return method_binding().takes_arguments(); }
};

// The text of a method that stands for a module function: its text signature (`name($self, ...)`), its
// summary, and the link to the function.
std::string method_text(std::string_view signature, std::string_view summary, std::string_view function);

// A text kept for the life of the process, for a method table.
const char* lasting_text(std::string text);

// The calls of a row's entries: the arguments bound by `binding` (the row's function or method binding), the
// method's object, when there is one, in the first slot.
PyObject* call_row(const Row& row, const Binding& binding, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);
PyObject* call_method_noargs(const Row& row, PyObject* self);

// The method-table entries of a row over its entry functions, each text starting with its text signature.
PyMethodDef function_def(const Row& row, FastCallFunction entry);
PyMethodDef method_def(const Row& row, PyCFunction entry);

// Row I's bindings, made once, at compile time.
template <const auto& ROWS, std::size_t I>
inline constexpr Binding FUNCTION_BINDING = ROWS[I].function_binding();
template <const auto& ROWS, std::size_t I>
inline constexpr Binding METHOD_BINDING = ROWS[I].method_binding();

template <const auto& ROWS, std::size_t I>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_row(ROWS[I], FUNCTION_BINDING<ROWS, I>, nullptr, args, nargs, kwnames);
}

template <const auto& ROWS, std::size_t I>
PyCFunction method_entry() {
    if constexpr (ROWS[I].method_takes_arguments()) {
        return fastcall_function([](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
            return call_row(ROWS[I], METHOD_BINDING<ROWS, I>, self, args, nargs, kwnames);
        });
    } else {
        return [](PyObject* self, PyObject*) { return call_method_noargs(ROWS[I], self); };
    }
}

// Row I's module function, or with METHOD its `Array` method, appended to a table when the row has one.
template <const auto& ROWS, std::size_t I, bool METHOD>
void push_entry(std::vector<PyMethodDef>& out) {
    static_assert(ROWS[I].parameters.size() <= MAX_PARAMETERS, "a row has more parameters than the binder's slots");
    if constexpr (METHOD && !ROWS[I].method.empty()) {
        out.push_back(method_def(ROWS[I], method_entry<ROWS, I>()));
    } else if constexpr (!METHOD && !ROWS[I].function.empty()) {
        out.push_back(function_def(ROWS[I], &function_entry<ROWS, I>));
    }
}

// The module functions (with METHOD, the `Array` methods) of the rows ROWS, a constant array, in the rows'
// order; made on first use.
template <const auto& ROWS, bool METHOD>
std::span<PyMethodDef> row_defs() {
    static std::vector<PyMethodDef> defs = []<std::size_t... I>(std::index_sequence<I...>) {
        std::vector<PyMethodDef> out;
        (push_entry<ROWS, I, METHOD>(out), ...);
        return out;
    }(std::make_index_sequence<std::size(ROWS)>());
    return defs;
}

template <const auto& ROWS>
std::span<PyMethodDef> function_defs() {
    return row_defs<ROWS, false>();
}
template <const auto& ROWS>
std::span<PyMethodDef> method_defs() {
    return row_defs<ROWS, true>();
}

}  // namespace qelpy::util
