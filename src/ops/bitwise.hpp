// The bitwise and logical family of the Python layer: the bodies of the 18 functions (`bitwise_and`, `bitwise_or`,
// `bitwise_xor`, `bitwise_not`, both shifts, both rotations, the four bit counts, `reverse_bits`, `swap_bytes`
// and the four logical functions), their dispatch tables, the module functions, and the `Array` operator
// members `~ & | ^ << >>` that reach six of the bodies.
#pragma once

#include <span>

#include "src/ops/common/dispatch.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::bitwise {

using common::dispatch::CoreArray;

using BinaryTable = common::dispatch::OpDescriptor<2>;
using UnaryTable = common::dispatch::OpDescriptor<1>;

// Two-operand bodies: both arguments become operands (`a` first), are broadcast to one shape and go through
// the op's table; for the shifts and rotations `a` is the value and `b` the amount. The result is lazy.
PyResult<CoreArray> bitwise_and(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_or(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_xor(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_left_shift(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_right_shift(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_rotate_left(PyObject* a, PyObject* b);
PyResult<CoreArray> bitwise_rotate_right(PyObject* a, PyObject* b);
PyResult<CoreArray> logical_and(PyObject* a, PyObject* b);
PyResult<CoreArray> logical_or(PyObject* a, PyObject* b);
PyResult<CoreArray> logical_xor(PyObject* a, PyObject* b);

// One-operand bodies: the operand goes through the op's table (exact types only, or any type cast to bool
// for `logical_not`). The tables are made by the ops' rows, in bitwise.cpp and bitwise_unary.cpp.
PyResult<CoreArray> bitwise_not(PyObject* array);
PyResult<CoreArray> logical_not(PyObject* array);
PyResult<CoreArray> count_ones(PyObject* array);
PyResult<CoreArray> count_zeros(PyObject* array);
PyResult<CoreArray> leading_zeros(PyObject* array);
PyResult<CoreArray> trailing_zeros(PyObject* array);
PyResult<CoreArray> reverse_bits(PyObject* array);
PyResult<CoreArray> swap_bytes(PyObject* array);

// The module functions of this family: the two-operand ones (bitwise.cpp) and the one-operand ones
// (bitwise_unary.cpp).
std::span<PyMethodDef> functions();
std::span<PyMethodDef> unary_functions();

// The operator members of `Array` (`__invert__`, `__and__`, `__rand__`, ...), each with its text signature and
// documentation; they stand beside the number slots, which reach the same bodies.
std::span<PyMethodDef> methods();

}  // namespace qelpy::ops::bitwise
