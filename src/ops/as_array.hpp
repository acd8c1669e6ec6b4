// `asarray`, any argument as a core array, and the one way the Python layer changes an element type.
#pragma once

#include <span>

#include "qel/src/dtype.hpp"
#include "qel/src/storage/any.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops {

// The one routine through which the Python layer changes an array's element type: the same handle when
// `dtype` already is the array's. Without the cast node, every other dtype is refused with TypeError
// "Unsupported cast from {} to {}"; the lazy cast belongs here, and every caller gets it at once.
PyResult<qel::storage::any::ArrayStorageAny> cast_impl(qel::storage::any::ArrayStorageAny array,
                                                       const qel::Dtype& dtype);

}  // namespace qelpy::ops

namespace qelpy::ops::as_array {

// Any Python object as a core array: an `Array`'s own handle (shared), a NumPy array wrapped in place, a
// scalar as a zero-dimensional node of its widest type.
PyResult<qel::storage::any::ArrayStorageAny> any_to_core_array(PyObject* obj);

// The module functions of this family: `asarray`.
std::span<PyMethodDef> functions();

}  // namespace qelpy::ops::as_array
