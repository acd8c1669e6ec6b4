// `dtype_sub_field`: one named field of a struct-dtype array as an array of its own.
#pragma once

#include <span>
#include <string_view>

#include "src/util/error.hpp"

namespace qelpy::ops::sub_dtype {

// The body of `dtype_sub_field`: `array` (borrowed, any array-like) viewed through its field `sub_field`.
PyResult<Object> dtype_sub_field(PyObject* array, std::string_view sub_field);

std::span<PyMethodDef> functions();

}  // namespace qelpy::ops::sub_dtype
