// The one-operand math op bodies (`absolute`, `negative`, `sign`, `square`, `sqrt`, `exp`, `log`, `sin`, `cos`,
// `tan`, `asin`, `acos`, `atan`, `floor`, `ceil`, `round`), their dispatch tables, the module functions over
// them and the `Array` members that reach them; and the frame of every one-operand function, which the
// predicates and the complex parts share.
#pragma once

#include <optional>
#include <span>

#include "src/array.hpp"
#include "src/ops/common/dispatch.hpp"
#include "src/util/args.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::op1 {

using common::dispatch::CoreArray;

// The bodies shared by the module functions and the `Array` members: the argument becomes an operand and goes
// through the op's table, which builds the lazy node. Nothing is computed.
PyResult<CoreArray> absolute(PyObject* array);
PyResult<CoreArray> acos(PyObject* array);
PyResult<CoreArray> asin(PyObject* array);
PyResult<CoreArray> atan(PyObject* array);
PyResult<CoreArray> ceil(PyObject* array);
PyResult<CoreArray> cos(PyObject* array);
PyResult<CoreArray> exp(PyObject* array);
PyResult<CoreArray> floor(PyObject* array);
PyResult<CoreArray> negative(PyObject* array);
PyResult<CoreArray> round(PyObject* array);
PyResult<CoreArray> sign(PyObject* array);
PyResult<CoreArray> sin(PyObject* array);
PyResult<CoreArray> sqrt(PyObject* array);
PyResult<CoreArray> square(PyObject* array);
PyResult<CoreArray> tan(PyObject* array);

namespace log {

// The extra argument of `log`'s entries: the factor 1 / ln(base), absent for the natural logarithm.
struct LogArgs {
    std::optional<double> factor;
};

}  // namespace log

// The logarithm; with a base, the natural logarithm times 1 / ln(base) (computed here in f64, the base never
// checked), both in one pass.
PyResult<CoreArray> log_body(PyObject* array, std::optional<double> base);

// The module functions of this family.
std::span<PyMethodDef> functions();

// The `Array` methods of this family, in the class's order: `negative`, `abs`, `exp`, `sqrt`, `square`,
// `ceil`, `floor`, `round`, `sin`, `cos`, `tan`, `asin`, `acos`, `atan`, `log`, `sign`.
std::span<PyMethodDef> array_methods();

// The frame of a one-operand function or method over a body.
using UnaryBody = PyResult<CoreArray> (*)(PyObject*);

// A module function with the one parameter `array` (by position or keyword).
template <UnaryBody BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* unary_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [array] = QELPY_TRY(DESCRIPTION.bind<1>(args, nargs, kwnames));
        return array::new_array(QELPY_TRY(BODY(array)));
    });
}

// A method without parameters (or a property's getter): the object itself is the operand.
template <UnaryBody BODY>
PyObject* unary_method(PyObject* self, PyObject*) {
    return util::py_entry([&]() -> PyResult<Object> { return array::new_array(QELPY_TRY(BODY(self))); });
}

// The description of a module function whose one parameter is `array`.
inline constexpr std::string_view ARRAY_PARAMETER[] = {"array"};
constexpr util::FunctionDescription unary_description(std::string_view name) {
    return util::FunctionDescription{"", name, ARRAY_PARAMETER, 0, 1, {}};
}

}  // namespace qelpy::ops::op1
