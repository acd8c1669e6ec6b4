// The argument binder of every module function and method: a row's parameters bind a fast-call argument vector
// to one slot per parameter, with the binding layer's TypeError texts; typed parameters are then converted
// one by one, a failure marked with the note "while processing '{}'".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/util/convert.hpp"
#include "src/util/error.hpp"

namespace qelpy::util {

// One parameter of a function row (src/util/row.hpp), in the order of the module function's text signature.
struct Parameter {
    std::string_view name;
    // The default as the text signature shows it ("None", "False"); empty for a required parameter.
    std::string_view default_text = {};
    bool keyword_only = false;
    // The method's name for it where that differs (the method's "other" for the function's "b").
    std::string_view method_name = {};
    // False for a parameter the method does not take: its slot stays null.
    bool in_method = true;

    constexpr bool required() const { return default_text.empty(); }
    constexpr std::string_view name_in(bool method) const {
        return method && !method_name.empty() ? method_name : name;
    }
};

// The most parameters a row has.
inline constexpr std::size_t MAX_PARAMETERS = 8;

// What one module function or `Array` method binds: a row's parameters as the function takes them, or as the
// method takes them after `self` (the row's first parameter, which `self` stands for, and those the method
// does not take left out). Positional-or-keyword parameters come first, the required ones before the others,
// then the keyword-only ones. Made at compile time for each entry, so that a call does not sort the
// parameters again.
struct Binding {
    std::string_view cls_name;  // empty for a module function
    std::string_view func_name;
    std::span<const Parameter> parameters;
    bool method = false;
    // The parameters taken, as indices into the row: the positional-or-keyword ones, of which the first
    // `required` are required, and the keyword-only ones.
    std::array<std::size_t, MAX_PARAMETERS> positional{};
    std::size_t positional_count = 0;
    std::size_t required = 0;
    std::array<std::size_t, MAX_PARAMETERS> keyword_only{};
    std::size_t keyword_only_count = 0;

    constexpr Binding(std::string_view cls, std::string_view func, std::span<const Parameter> row_parameters,
                      bool is_method)
        : cls_name(cls), func_name(func), parameters(row_parameters), method(is_method) {
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (!takes(i)) continue;
            if (parameters[i].keyword_only) {
                keyword_only[keyword_only_count++] = i;
            } else {
                positional[positional_count++] = i;
                if (parameters[i].required()) required = positional_count;
            }
        }
    }

    // Whether the parameter at `index` of the row is one this binding takes.
    constexpr bool takes(std::size_t index) const { return !method || (index != 0 && parameters[index].in_method); }
    // Whether it takes any argument at all (a method may take none besides `self`).
    constexpr bool takes_arguments() const { return positional_count + keyword_only_count > 0; }
    // "name()" or "Class.name()", the start of every binding message.
    std::string full_name() const;

    // Binds a fast-call argument vector (`nargs` positional values, then one value per name of `kwnames`).
    // `output` (one slot per parameter of the row) receives borrowed references, null for a parameter not
    // given or not taken.
    PyResult<void> extract_arguments_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                              std::span<PyObject*> output) const;
};

// A fast-call function (`METH_FASTCALL | METH_KEYWORDS`) as the plain function type of a method table: the
// interpreter calls it through the flags, with its own signature.
using FastCallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall_function(FastCallFunction function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Marks a conversion failure with the parameter it concerns.
PyErr with_parameter_note(PyErr err, std::string_view parameter);

// A required parameter (its slot is bound), converted to T.
template <class T>
PyResult<T> extract_argument(PyObject* obj, std::string_view parameter) {
    auto value = FromPy<T>::extract(obj);
    if (!value) return std::unexpected(with_parameter_note(std::move(value.error()), parameter));
    return value;
}

// A parameter whose default is None: left out or None is absent.
template <class T>
PyResult<std::optional<T>> extract_optional_argument(PyObject* obj, std::string_view parameter) {
    if (obj == nullptr || obj == Py_None) return std::optional<T>();
    return std::optional<T>(QELPY_TRY(extract_argument<T>(obj, parameter)));
}

// A parameter with another default: left out gives the default, anything given is converted (None too).
template <class T>
PyResult<T> extract_argument_or(PyObject* obj, std::string_view parameter, T default_value) {
    if (obj == nullptr) return default_value;
    return extract_argument<T>(obj, parameter);
}

// An untyped parameter whose default is None: left out or None is absent (null).
inline PyObject* optional_object(PyObject* obj) { return obj == Py_None ? nullptr : obj; }

// The `params` parameter: a dict, or null when it is left out or None.
PyResult<PyObject*> extract_params(PyObject* params);

}  // namespace qelpy::util
