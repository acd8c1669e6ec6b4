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

#include "qel/src/dtype.hpp"
#include "src/util/error.hpp"

namespace qelpy::util {

// Makes sure NumPy's C array interface table is loaded (importing NumPy on the first call). Call it before
// any NumPy C API call that is not reached through an object NumPy already gave us.
PyResult<void> numpy_api();

using Descr = Owned<PyArray_Descr>;

// How a walk over the element descriptors of a NumPy dtype ended.
enum class ElementWalk : std::uint8_t { Whole, Stopped, TooDeep, TooManyFields };

namespace detail {

template <class Visit>
ElementWalk walk_elements_at(PyArray_Descr* descr, std::size_t depth, std::size_t& fields_met, Visit& visit) {
    if (PyArray_ArrayDescr* subarray = PyDataType_SUBARRAY(descr)) descr = subarray->base;
    if (!PyDataType_HASFIELDS(descr)) return visit(descr) ? ElementWalk::Whole : ElementWalk::Stopped;
    PyObject* fields = PyDataType_FIELDS(descr);
    if (fields == nullptr || !PyDict_Check(fields)) return ElementWalk::Whole;
    if (depth > qel::dtype::STRUCT_DEPTH_MAX) return ElementWalk::TooDeep;
    PyObject* key = nullptr;
    PyObject* entry = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields, &pos, &key, &entry)) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) continue;
        // A titled field's entry sits under its title too (the entry's third item, then its key).
        if (PyTuple_GET_SIZE(entry) > 2 && PyTuple_GET_ITEM(entry, 2) == key) continue;
        if (++fields_met > qel::dtype::STRUCT_FIELDS_MAX) return ElementWalk::TooManyFields;
        PyObject* field = PyTuple_GET_ITEM(entry, 0);
        if (!PyArray_DescrCheck(field)) continue;
        const ElementWalk walked =
            walk_elements_at(reinterpret_cast<PyArray_Descr*>(field), depth + 1, fields_met, visit);
        if (walked != ElementWalk::Whole) return walked;
    }
    return ElementWalk::Whole;
}

}  // namespace detail

// Calls visit(element descriptor) for a descriptor without fields (a sub-array's base), or for each use of each
// field of a struct, depth first, until it returns false. NumPy may share one descriptor between fields, so a
// struct under the core's field bound can hold exponentially many in NumPy's own walk: each use counts towards
// the core's depth and field bounds, and the walk ends past them, so it costs at most about the conversion to a
// core Dtype.
template <class Visit>
ElementWalk walk_elements(PyArray_Descr* descr, Visit visit) {
    std::size_t fields_met = 0;
    return detail::walk_elements_at(descr, 1, fields_met, visit);
}

// Whether every element byte order in a descriptor (struct fields and sub-array bases included) is the
// machine's own; true past the core's bounds, which the conversion refuses.
bool descr_is_native(PyArray_Descr* descr);

// A new, uninitialised NumPy array of `shape` over `descr` (taken over), whose memory order follows `order`:
// output dimensions listed outermost first. An empty or identity order gives a C-ordered array; any other
// order a C-ordered allocation in that order, transposed back to `shape` (the view keeps it alive).
PyResult<Object> numpy_empty_ordered(Descr descr, std::span<const std::uint64_t> shape,
                                     std::span<const std::uint8_t> order);

}  // namespace qelpy::util
