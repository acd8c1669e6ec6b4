// The arithmetic op bodies (declared below, one per module function), their dispatch tables, the module functions
// over them and the `Array` methods that reach them.
#pragma once

#include <span>

#include "src/ops/common/dispatch.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::op2 {

using common::dispatch::CoreArray;
using ArithTable = common::dispatch::OpDescriptor<2>;

// The bodies shared by the module functions, the methods and the operator slots: both arguments become
// operands (`a` first), are broadcast to one shape and go through the op's table. The result is lazy.
PyResult<CoreArray> add(PyObject* a, PyObject* b);
PyResult<CoreArray> subtract(PyObject* a, PyObject* b);
PyResult<CoreArray> multiply(PyObject* a, PyObject* b);
PyResult<CoreArray> divide(PyObject* a, PyObject* b);
PyResult<CoreArray> floor_divide(PyObject* a, PyObject* b);
PyResult<CoreArray> power(PyObject* a, PyObject* b);

// The module functions of this family.
std::span<PyMethodDef> functions();

// The `Array` methods of this family: the rows of op2.cpp that name a method.
std::span<PyMethodDef> methods();

}  // namespace qelpy::ops::op2
