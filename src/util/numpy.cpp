// The one definition of NumPy's C array interface table pointer, and its loading on first use.
#define QELPY_NUMPY_API_DEFINITION
#include "src/util/numpy.hpp"

namespace qelpy::util {

PyResult<void> numpy_api() {
    // The pointer is read and written only with the interpreter lock held. Two threads may both load it
    // (the import can let another thread run); they store the same table.
    if (PyArray_API != nullptr) [[likely]] return {};
    if (_import_array() < 0) {
        // A failed version check leaves the pointer set: the table must not be used then.
        PyArray_API = nullptr;
        return fetch_err();
    }
    return {};
}

}  // namespace qelpy::util
