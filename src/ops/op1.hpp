// The one-operand math op bodies, their dispatch tables, the module functions over them and the `Array`
// members that reach them.
#pragma once

#include <optional>
#include <span>

#include "src/ops/common/dispatch.hpp"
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

// The `Array` methods of this family, in the class's order: the order of the rows (op1.cpp).
std::span<PyMethodDef> methods();

}  // namespace qelpy::ops::op1
