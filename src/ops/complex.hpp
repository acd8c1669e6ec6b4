// The complex parts `real` and `imag`: their bodies, dispatch tables, module functions and the `Array`
// properties of the same names.
#pragma once

#include <span>

#include "src/ops/common/dispatch.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::complex {

using common::dispatch::CoreArray;

// The operand goes through the table (Complex<f32> and Complex<f64> exactly); the result has the part type.
PyResult<CoreArray> real(PyObject* array);
PyResult<CoreArray> imag(PyObject* array);

std::span<PyMethodDef> functions();

// The getters of the read-only properties `Array.real` and `Array.imag`, and their documentation.
PyObject* get_real(PyObject* self, void*);
PyObject* get_imag(PyObject* self, void*);
inline constexpr const char* REAL_DOC = "Extracts the real part of each complex element.";
inline constexpr const char* IMAG_DOC = "Extracts the imaginary part of each complex element.";

}  // namespace qelpy::ops::complex
