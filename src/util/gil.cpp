// Taking the interpreter lock back on a thread that interpreter shutdown may end.
#include "src/util/gil.hpp"

#include <unistd.h>

#include <utility>

#include "src/util/error.hpp"

namespace qelpy::util {

namespace {

// The thread waits until the process ends, holding no lock of ours or Python's.
[[noreturn]] void park_for_good() {
    for (;;) ::pause();
}

// Python ends such a thread with pthread_exit, which unwinds as a forced unwind: caught here, before it meets a
// C++ frame that cannot be unwound, and never left. Caught by `...` and told by thread_end_unwinding (see there);
// anything else goes on (`take` calls the interpreter, which throws no C++ exception).
template <class F>
decltype(auto) or_park(F&& take) {
    try {
        return std::forward<F>(take)();
    } catch (...) {
        if (thread_end_unwinding()) park_for_good();
        throw;
    }
}

}  // namespace

bool holds_gil() {
    // In this order: where the check says yes because the record is gone, the thread's own state reads null.
    if (PyGILState_Check() == 0) return false;
    return PyGILState_GetThisThreadState() != nullptr;
}

void release_in_shutdown(PyObject* object) {
    if (holds_gil()) Py_DECREF(object);
}

void restore_thread(PyThreadState* state) {
    or_park([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() {
    return or_park([] { return PyGILState_Ensure(); });
}

void park_if_thread_ends() {
    if (thread_end_unwinding()) park_for_good();
}

}  // namespace qelpy::util
