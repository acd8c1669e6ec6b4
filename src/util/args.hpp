// The argument binder of every module function and method: a fixed description of the parameters binds a
// fast-call argument vector to one slot per parameter, with the binding layer's TypeError texts; typed
// parameters are then converted one by one, a failure marked with the note "while processing '{}'".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "src/util/convert.hpp"
#include "src/util/error.hpp"

namespace qelpy::util {

struct KeywordOnlyParameter {
    std::string_view name;
    bool required = false;
};

// The parameters of one function or method (after `self`): the positional-or-keyword ones in order, of which
// the first `positional_only_parameters` are positional-only and the first `required_positional_parameters`
// are required, then the keyword-only ones.
struct FunctionDescription {
    std::string_view cls_name;  // empty for a module function
    std::string_view func_name;
    std::span<const std::string_view> positional_parameter_names;
    std::size_t positional_only_parameters = 0;
    std::size_t required_positional_parameters = 0;
    std::span<const KeywordOnlyParameter> keyword_only_parameters;

    // One slot per parameter: the positional-or-keyword ones, then the keyword-only ones.
    constexpr std::size_t parameter_count() const {
        return positional_parameter_names.size() + keyword_only_parameters.size();
    }
    // "name()" or "Class.name()", the start of every binding message.
    std::string full_name() const;

    // Binds a fast-call argument vector (`nargs` positional values, then one value per name of `kwnames`).
    // `output` (parameter_count() slots) receives borrowed references, null for a parameter not given.
    PyResult<void> extract_arguments_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                              std::span<PyObject*> output) const;

    // The same, into an array of N = parameter_count() slots.
    template <std::size_t N>
    PyResult<std::array<PyObject*, N>> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        std::array<PyObject*, N> output{};
        QELPY_TRY(extract_arguments_fastcall(args, nargs, kwnames, output));
        return output;
    }
};

// The documentation of an `Array` method that stands for a module function: its text signature, one summary
// sentence and the link to the function, which the stub generator follows (`tools/gen_stub.py`).
#define QELPY_METHOD_DOC(signature, summary, function) \
    signature "\n--\n\n" summary " See [`qel." function "()`][qel." function "]."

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

// A module function whose first parameter is the array, and the `Array` method that stands for it with the
// same parameters after `self`: the function binds all of its parameters, the method those after the array,
// and both run BODY(array, rest...) over the bound objects (null for a parameter left out).
template <auto BODY, const FunctionDescription& FUNCTION, const FunctionDescription& METHOD>
    requires(FUNCTION.parameter_count() == METHOD.parameter_count() + 1)
struct FunctionAndMethod {
    static PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return py_entry([&]() -> PyResult<Object> {
            auto bound = QELPY_TRY(FUNCTION.template bind<FUNCTION.parameter_count()>(args, nargs, kwnames));
            return std::apply(BODY, bound);
        });
    }
    static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return py_entry([&]() -> PyResult<Object> {
            auto bound = QELPY_TRY(METHOD.template bind<METHOD.parameter_count()>(args, nargs, kwnames));
            return std::apply([self](auto... rest) { return BODY(self, rest...); }, bound);
        });
    }
};

}  // namespace qelpy::util
