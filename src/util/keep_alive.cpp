// Releasing a plain node's Python owner from any thread.
#include "src/util/keep_alive.hpp"

#include "src/util/gil.hpp"

namespace qelpy::util {

PyOwner::~PyOwner() {
    if (object_ == nullptr) return;
    if (holds_gil()) {
        Py_DECREF(object_);
        return;
    }
    // Once shutdown has begun the reference is left to the process's end: the lock may never come back.
    if (!Py_IsInitialized() || interpreter_finalizing()) return;
    PyGILState_STATE state = ensure_gil();
    Py_DECREF(object_);
    release_gil(state);
}

}  // namespace qelpy::util
