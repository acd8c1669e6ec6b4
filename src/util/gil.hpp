// The interpreter lock: taking it back on threads that interpreter shutdown may end, and the scope that releases it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace qelpy::util {

// Set when interpreter shutdown begins (by a hook that `atexit` runs before the interpreter ends any thread). From
// then on a thread the interpreter ends may unwind through frames of ours without the lock (see restore_thread), and
// the references they own are left to the process's end.
inline std::atomic<bool> shutdown_begun{false};

// Set on a thread while frames of ours have released the interpreter lock there (GilReleased) and not taken it
// back (ensure_gil): such a thread holds no lock, whatever else says so.
inline thread_local bool lock_released_here = false;

// Whether the calling thread holds the interpreter lock: no where frames of ours released it, else as the
// interpreter's own record of the thread's state says. Not PyGILState_Check, which says yes to every thread once a
// sub-interpreter exists, or once the interpreter has been finalized (where a daemon thread the interpreter ended
// may still be unwinding through frames of ours).
bool holds_gil();

// Releases one reference during shutdown: only with the lock held.
void release_in_shutdown(PyObject* object);

// Whether interpreter shutdown has begun.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Takes the interpreter lock back for `state`, the calling thread's own. While the interpreter shuts down,
// Python ends every thread but the one shutting down as it asks for the lock, by unwinding its stack; C++ frames
// cannot take that unwinding (a `noexcept` destructor on the way terminates the process), and the destructors it
// would run find no lock. Such a thread is parked for good instead and goes with the process.
void restore_thread(PyThreadState* state);
// PyGILState_Ensure with the same care, for threads that may not hold the lock. Given back by release_gil.
PyGILState_STATE ensure_gil();
// PyGILState_Release of what ensure_gil took: a thread that did not hold the lock before holds none after.
void release_gil(PyGILState_STATE state);
// In a `catch (...)`: parks the thread for good when what unwinds is the thread's end (see restore_thread).
void park_if_thread_ends();

// Releases the interpreter lock for the lifetime of the scope and takes it back on every exit path,
// stack unwinding included, so a fault thrown inside reaches its handler with the lock held.
// Nothing inside may touch a Python object.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()), was_released_(std::exchange(lock_released_here, true)) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() {
        restore_thread(state_);
        lock_released_here = was_released_;
    }

private:
    PyThreadState* state_;
    bool was_released_;
};

// Runs f with the interpreter lock taken back, during work that runs without it (`state`: the calling thread's
// own, as the release saved it), and releases the lock again after, on every exit path. A thread that the
// interpreter's shutdown ends while it waits for the lock, here or in Python code that f runs, is parked for good
// on the spot: its end never unwinds the work around the call, which has let go of the lock.
template <class F>
auto with_gil(PyThreadState* state, F&& f) -> std::invoke_result_t<F&> {
    restore_thread(state);
    const bool was_released = std::exchange(lock_released_here, false);
    try {
        auto result = f();
        lock_released_here = was_released;
        PyEval_SaveThread();
        return result;
    } catch (...) {
        park_if_thread_ends();
        lock_released_here = was_released;
        PyEval_SaveThread();
        throw;
    }
}

// Runs f without the interpreter lock and returns its result with the lock held again.
template <class F>
decltype(auto) allow_threads(F&& f) {
    GilReleased released;
    return std::forward<F>(f)();
}

}  // namespace qelpy::util
