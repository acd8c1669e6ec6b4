// The element descriptions of the core library and NumPy's dtype descriptors, in both directions.
#pragma once

#include "qel/src/dtype.hpp"
#include "src/util/numpy.hpp"

namespace qelpy::dtype {

// A NumPy descriptor (borrowed) as a core Dtype, or ValueError for what the core cannot hold. The byte
// order is not consulted: a non-native descriptor maps like its native twin.
PyResult<qel::Dtype> dtype_from_numpy(PyArray_Descr* descr);

// Refuses, with the ValueError its conversion would raise, a NumPy descriptor (borrowed) nested deeper than
// the core holds or standing for more fields than the core's bound. Nothing else is checked. The walk stops at
// the first bound passed, so it costs at most about the conversion of the largest dtype accepted.
PyResult<void> check_numpy_bounds(PyArray_Descr* descr);

// A core Dtype as a new NumPy descriptor whose itemsize and alignment match it.
PyResult<util::Descr> dtype_to_numpy(const qel::Dtype& dtype);

// Any dtype-like object (a descriptor, a type, a string, a field list, a dict) as a NumPy descriptor;
// None is refused rather than read as NumPy's default type.
PyResult<util::Descr> numpy_descr_from_any(PyObject* value);

}  // namespace qelpy::dtype
