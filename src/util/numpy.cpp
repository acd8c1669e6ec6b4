// The one definition of NumPy's C array interface table pointer, and its loading on first use.
#define QELPY_NUMPY_API_DEFINITION
#include "src/util/numpy.hpp"

#include <array>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"

namespace qelpy::util {

PyResult<void> numpy_api() {
    // The pointer is read and written only with the interpreter lock held. Two threads may both load it
    // (the import can let another thread run); they store the same table.
    if (PyArray_API != nullptr) [[likely]]
        return {};
    if (_import_array() < 0) {
        // A failed version check leaves the pointer set: the table must not be used then.
        PyArray_API = nullptr;
        return fetch_err();
    }
    return {};
}

PyResult<Object> numpy_empty_ordered(Descr descr, std::span<const std::uint64_t> shape,
                                     std::span<const std::uint8_t> order) {
    QELPY_TRY(numpy_api());
    const std::size_t ndim = shape.size();
    QEL_ASSERT(ndim <= qel::NDIM_MAX && (order.empty() || order.size() == ndim),
               "assertion failed: the memory order names every output dimension");
    bool identity = true;
    for (std::size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == i;

    std::array<npy_intp, qel::NDIM_MAX> dims{};
    for (std::size_t j = 0; j < ndim; ++j) {
        const std::uint64_t extent = identity ? shape[j] : shape[order[j]];
        if (extent > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
            return raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
        }
        dims[j] = static_cast<npy_intp>(extent);
    }
    // NumPy takes the descriptor's reference, also when it fails.
    PyObject* allocated = PyArray_NewFromDescr(&PyArray_Type, descr.release(), static_cast<int>(ndim), dims.data(),
                                               nullptr, nullptr, 0, nullptr);
    Object c_ordered = QELPY_TRY(checked(allocated));
    if (identity) return c_ordered;

    // A sub-array dtype adds trailing dimensions of its own, which stay where they are.
    const int full_ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(c_ordered.get()));
    std::array<npy_intp, NPY_MAXDIMS> inverse{};
    for (std::size_t k = 0; k < ndim; ++k) inverse[order[k]] = static_cast<npy_intp>(k);
    for (int k = static_cast<int>(ndim); k < full_ndim; ++k) inverse[static_cast<std::size_t>(k)] = k;
    PyArray_Dims permutation{inverse.data(), full_ndim};
    return checked(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(c_ordered.get()), &permutation));
}

namespace {

// The walk of descr_is_native over `descr` at `depth` levels of struct nesting. NumPy's `fields` holds a titled
// field twice, under its name and under its title (the entry's third item, which is then its key): the walk skips
// the second. NumPy may share one descriptor between fields, so each use counts in `fields_met`; past the core's
// depth or field bound the walk stops and answers true, leaving the refusal to the conversion.
bool native_within(PyArray_Descr* descr, std::size_t depth, std::size_t& fields_met) {
    if (PyArray_ArrayDescr* subarray = PyDataType_SUBARRAY(descr)) descr = subarray->base;
    if (!PyDataType_HASFIELDS(descr)) return PyArray_ISNBO(descr->byteorder);
    PyObject* fields = PyDataType_FIELDS(descr);
    if (depth >= qel::dtype::STRUCT_DEPTH_MAX || fields == nullptr || !PyDict_Check(fields)) return true;
    PyObject* key = nullptr;
    PyObject* entry = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields, &pos, &key, &entry)) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) continue;
        if (PyTuple_GET_SIZE(entry) > 2 && PyTuple_GET_ITEM(entry, 2) == key) continue;
        if (++fields_met > qel::dtype::STRUCT_FIELDS_MAX) return true;
        PyObject* field = PyTuple_GET_ITEM(entry, 0);
        if (PyArray_DescrCheck(field) && !native_within(reinterpret_cast<PyArray_Descr*>(field), depth + 1, fields_met))
            return false;
    }
    return true;
}

}  // namespace

bool descr_is_native(PyArray_Descr* descr) {
    std::size_t fields_met = 0;
    return native_within(descr, 0, fields_met);
}

}  // namespace qelpy::util
