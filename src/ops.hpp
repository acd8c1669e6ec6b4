// Changing an array's element type from Python: `cast_impl` (the one routine every caller goes through, the
// dispatch of every op included), the body of `cast` and `Array.cast`, and their definitions.
#pragma once

#include <span>

#include "qel/src/dtype.hpp"
#include "qel/src/storage/any.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops {

// `array` (taken over) as `dtype`: the same handle when the dtypes are equal, else a new handle over a lazy
// cast node. A struct or non-plain dtype on either side, or a complex source to an integer or float target,
// is refused with TypeError "Unsupported cast from {} to {}". Reads no element.
PyResult<qel::storage::any::ArrayStorageAny> cast_impl(qel::storage::any::ArrayStorageAny array,
                                                       const qel::Dtype& dtype);

// `array` (shared) cast to the NumPy dtype made from `dtype_like` (borrowed, not None): a new `Array`
// object whose cached dtype is that descriptor.
PyResult<Object> cast_to_dtype_like(const qel::storage::any::ArrayStorageAny& array, PyObject* dtype_like);

// The body of `cast` and `Array.cast`: `array` (borrowed; any array-like, an `Array` supplies its own node)
// cast to `dtype` (borrowed; None refused).
PyResult<Object> cast(PyObject* array, PyObject* dtype);

// The module function `cast` and the method `Array.cast`.
std::span<PyMethodDef> cast_functions();
std::span<PyMethodDef> cast_methods();

}  // namespace qelpy::ops
