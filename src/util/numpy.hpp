// NumPy's C array interface for the whole Python layer: every file that uses it includes this header, so
// that they share the one table pointer, which is filled on first use (never at import).
#pragma once

#include "src/util/object.hpp"

// The descriptor accessors then read NumPy 2's layout directly; NumPy 1.x is refused when the table is read.
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL QELPY_NUMPY_ARRAY_API
#ifndef QELPY_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/util/error.hpp"

namespace qelpy::util {

// Makes sure NumPy's C array interface table is loaded (importing NumPy on the first call). Call it before
// any NumPy C API call that is not reached through an object NumPy already gave us.
PyResult<void> numpy_api();

using Descr = Owned<PyArray_Descr>;

// Whether every element byte order in a descriptor (struct fields and sub-array bases included) is the
// machine's own. Meant for descriptors that convert to a core Dtype: it looks at no more fields and levels than
// the core's bounds allow (and answers true past them), so it costs at most about the conversion.
bool descr_is_native(PyArray_Descr* descr);

// A new, uninitialised NumPy array of `shape` over `descr` (taken over), whose memory order follows `order`:
// output dimensions listed outermost first. An empty or identity order gives a C-ordered array; any other
// order a C-ordered allocation in that order, transposed back to `shape` (the view keeps it alive).
PyResult<Object> numpy_empty_ordered(Descr descr, std::span<const std::uint64_t> shape,
                                     std::span<const std::uint8_t> order);

}  // namespace qelpy::util
