// The one definition of NumPy's C array interface table pointer, and its loading on first use.
#define QELPY_NUMPY_API_DEFINITION
#include "src/util/numpy.hpp"

#include <array>

#include "qel/src/dimension.hpp"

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

bool descr_is_native(PyArray_Descr* descr) {
    return walk_elements(descr, [](PyArray_Descr* element) { return PyArray_ISNBO(element->byteorder); }) !=
           ElementWalk::Stopped;
}

}  // namespace qelpy::util
