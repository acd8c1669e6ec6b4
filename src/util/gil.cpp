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
    if (lock_released_here) return false;
    // Since 3.12 the interpreter keeps the current state per thread: null while the thread runs without the lock,
    // as a daemon thread the interpreter ends while it asks for the lock back does.
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // One current state for the whole process, the lock holder's, compared with the thread's own (only pointers:
    // the holder's may be going away); null both once the interpreter is finalized.
    PyThreadState* const holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

void release_in_shutdown(PyObject* object) {
    if (holds_gil()) Py_DECREF(object);
}

void restore_thread(PyThreadState* state) {
    or_park([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() {
    const PyGILState_STATE state = or_park([] { return PyGILState_Ensure(); });
    lock_released_here = false;
    return state;
}

void release_gil(PyGILState_STATE state) {
    PyGILState_Release(state);
    if (state == PyGILState_UNLOCKED) lock_released_here = true;
}

void park_if_thread_ends() {
    if (thread_end_unwinding()) park_for_good();
}

}  // namespace qelpy::util
