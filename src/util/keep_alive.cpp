// Releasing a plain node's Python owner from any thread.
#include "src/util/keep_alive.hpp"

namespace qelpy::util {

PyOwner::~PyOwner() {
    if (object_ == nullptr) return;
    if (PyGILState_Check()) {
        Py_DECREF(object_);
        return;
    }
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object_);
    PyGILState_Release(state);
}

}  // namespace qelpy::util
