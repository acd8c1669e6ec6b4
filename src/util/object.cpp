// Taking the interpreter lock back on a thread that interpreter shutdown may end.
#include "src/util/object.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <utility>

namespace qelpy::util {

namespace {

// The thread waits until the process ends, holding no lock of ours or Python's.
[[noreturn]] void park_for_good() {
    for (;;) ::pause();
}

// Python ends such a thread with pthread_exit, which unwinds as a forced unwind: caught here, before it meets a
// C++ frame that cannot be unwound, and never left.
template <class F>
decltype(auto) or_park(F&& take) {
    try {
        return std::forward<F>(take)();
    } catch (abi::__forced_unwind&) { park_for_good(); }
}

}  // namespace

void release_in_shutdown(PyObject* object) {
    if (PyGILState_Check() != 0) Py_DECREF(object);
}

void restore_thread(PyThreadState* state) {
    or_park([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() {
    return or_park([] { return PyGILState_Ensure(); });
}

}  // namespace qelpy::util
