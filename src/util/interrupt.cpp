// The signal check of the core's long work.
#include "src/util/interrupt.hpp"

#include <pthread.h>
#include <pythread.h>

#include <csignal>
#include <cstddef>
#include <optional>

#include "qel/src/util/stack_guard.hpp"
#include "src/util/object.hpp"

namespace qelpy::util {

namespace {

using qel::util::cancel::Verdict;

// Stack a signal handler is given at the least: Python code that recurses through C (`repr` or `json.dumps` of
// deeply nested lists) takes 100-150 bytes a level, so this holds well over ten thousand levels.
constexpr std::size_t HANDLER_STACK = std::size_t{2} << 20;
// Stack a call may have taken below where it started and still run the handlers, though less than HANDLER_STACK is
// left: they then have nearly what they would have had where the call was made, as on a main thread of 2 MiB or
// less (a container's or an embedding program's). A read of a few dozen steps takes some KiB; a read deeper than a
// few hundred steps waits.
constexpr std::size_t SHALLOW_CALL = std::size_t{256} << 10;

// The outermost check of the calling thread's calls: a call that a handler makes during another is judged by where
// the first one started, so that nested calls cannot take the handlers' stack a little at a time.
thread_local const InterruptCheck* outermost = nullptr;

// A module of the interpreter's own from `sys.modules`, without an import (which could execute Python code); null when
// it is not there.
Object loaded_module(const char* name) {
    Object key = Object::steal(PyUnicode_FromString(name));
    Object module = key ? Object::steal(PyImport_GetModule(key.get())) : Object();
    if (PyErr_Occurred()) PyErr_Clear();
    return module;
}

#if PY_VERSION_HEX >= 0x030D0000
// The main thread's ident, asked of the interpreter once (the call into Python costs more than many a call of ours
// does in all) and again after a fork: the child's main thread is the one that forked, which need not be the
// parent's. Used with the interpreter lock held; forgotten in a fork's child before anything else runs there.
std::optional<unsigned long> main_ident;

void forget_main_ident() { main_ident.reset(); }

std::optional<unsigned long> main_thread_ident() {
    static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_main_ident) == 0;
    if (main_ident) return main_ident;
    Object module = loaded_module("_thread");
    Object ident =
        module ? Object::steal(PyObject_CallMethod(module.get(), "_get_main_thread_ident", nullptr)) : Object();
    const unsigned long main = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    const bool failed = !ident || PyErr_Occurred() != nullptr;
    if (failed) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Kept only where a fork will forget it.
    if (forgotten_at_fork) main_ident = main;
    return main;
}
#endif

// Whether the calling thread is the one Python runs signal handlers on: the main thread of the main interpreter.
// Executes no Python code, so no handler runs here.
bool on_main_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    const std::optional<unsigned long> main = main_thread_ident();
    return main && *main == PyThread_get_thread_ident();
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

// Stack left below the caller, when the stack's bounds are known.
std::optional<std::size_t> stack_left() {
    std::size_t left = 0;
    if (!qel::util::stack_guard::remaining(left)) return std::nullopt;
    return left;
}

// Whether Ctrl-C has Python's default handler, which raises KeyboardInterrupt. Asks only C functions, so that it
// takes little stack and runs no handler.
bool interrupt_raises() {
    Object module = loaded_module("_signal");
    Object handler = module ? Object::steal(PyObject_CallMethod(module.get(), "getsignal", "i", SIGINT)) : Object();
    Object raising = module ? Object::steal(PyObject_GetAttrString(module.get(), "default_int_handler")) : Object();
    if (PyErr_Occurred()) PyErr_Clear();
    return handler && raising && handler.get() == raising.get();
}

}  // namespace

InterruptCheck::InterruptCheck() {
    if (!on_main_thread()) return;
    if (outermost == nullptr) {
        outermost = this;
        start_left_ = stack_left();
    }
    scope_.emplace(&InterruptCheck::check, this);
}

InterruptCheck::~InterruptCheck() {
    if (outermost == this) outermost = nullptr;
    // The work ended without taking the stop: Python handles the Ctrl-C once the call returns.
    if (interrupt_owed_) PyErr_SetInterruptEx(SIGINT);
}

Verdict InterruptCheck::check(void* data) {
    auto* self = static_cast<InterruptCheck*>(data);
    const PyGILState_STATE gil = ensure_gil();
    const Verdict verdict = self->ask();
    release_gil(gil);
    return verdict;
}

// Handlers run where at least HANDLER_STACK is left, or where the call has not gone deep below where it started;
// never where the stack's bounds are unknown.
bool InterruptCheck::room_for_handlers() const {
    const std::optional<std::size_t> left = stack_left();
    if (!left) return false;
    if (*left >= HANDLER_STACK) return true;
    const std::optional<std::size_t>& start = outermost->start_left_;
    return start && *left + SHALLOW_CALL >= *start;
}

Verdict InterruptCheck::ask() {
    if (room_for_handlers()) {
        if (PyErr_CheckSignals() == 0) return Verdict::Continue;
        raised_ = PyErr::fetch();
        return Verdict::Stop;
    }
    // Taking Ctrl-C off Python's record keeps its handler from running here; it is handed back once the stop has
    // brought the call back up.
    if (interrupt_raises() && PyOS_InterruptOccurred() != 0) {
        interrupt_owed_ = true;
        return Verdict::Stop;
    }
    return Verdict::Continue;
}

PyErr InterruptCheck::error(const qel::Error& error) {
    if (error.kind() == qel::ErrorKind::Cancelled) {
        if (raised_) {
            PyErr raised = std::move(*raised_);
            raised_.reset();
            return raised;
        }
        if (interrupt_owed_) {
            interrupt_owed_ = false;
            PyErr_SetInterruptEx(SIGINT);
            if (PyErr_CheckSignals() != 0) return PyErr::fetch();
        }
    }
    return from_core_error(error);
}

}  // namespace qelpy::util
