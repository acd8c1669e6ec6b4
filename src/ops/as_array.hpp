// `asarray`, and any argument as a core array.
#pragma once

#include <span>

#include "qel/src/storage/any.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::as_array {

// Any Python object as a core array: an `Array`'s own handle (shared), a NumPy array wrapped in place, a
// scalar as a zero-dimensional node of its widest type.
PyResult<qel::storage::any::ArrayStorageAny> any_to_core_array(PyObject* obj);

// The module functions of this family: `asarray`.
std::span<PyMethodDef> functions();

}  // namespace qelpy::ops::as_array
