// `where`: element-wise selection between two arrays by a bool condition, built without a dispatch table.
#pragma once

#include <span>

#include "src/util/error.hpp"

namespace qelpy::ops::where {

// The body of `where` (arguments borrowed): the three operands broadcast to one shape, the condition
// required to be bool and x and y to share one dtype; nothing is promoted or cast.
PyResult<Object> where(PyObject* condition, PyObject* x, PyObject* y);

std::span<PyMethodDef> functions();

}  // namespace qelpy::ops::where
