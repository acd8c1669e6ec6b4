// The signal check of the core's long work.
#include "src/util/interrupt.hpp"

#include <pythread.h>

#include <csignal>
#include <cstddef>

#include "qel/src/util/stack_guard.hpp"

namespace qelpy::util {

namespace {

using qel::util::cancel::Verdict;

// Stack a signal handler is given at the least: Python code that recurses through C (`repr` or `json.dumps` of
// deeply nested lists) takes 100-150 bytes a level, so this holds well over ten thousand levels.
constexpr std::size_t HANDLER_STACK = std::size_t{2} << 20;

// A module of the interpreter's own from `sys.modules`, without an import (which could run Python code); null when
// it is not there.
Object loaded_module(const char* name) {
    Object key = Object::steal(PyUnicode_FromString(name));
    Object module = key ? Object::steal(PyImport_GetModule(key.get())) : Object();
    if (PyErr_Occurred()) PyErr_Clear();
    return module;
}

// Whether the calling thread is the one Python runs signal handlers on: the main thread of the main interpreter.
// Runs no Python code, so no handler runs here.
bool on_main_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    Object module = loaded_module("_thread");
    Object ident =
        module ? Object::steal(PyObject_CallMethod(module.get(), "_get_main_thread_ident", nullptr)) : Object();
    const unsigned long main = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return ident && main == PyThread_get_thread_ident();
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

// Whether a handler has the stack it needs below the caller; not when the stack's bounds are unknown.
bool room_for_handlers() {
    std::size_t left = 0;
    return qel::util::stack_guard::remaining(left) && left >= HANDLER_STACK;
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
    if (on_main_thread()) scope_.emplace(&InterruptCheck::check, this);
}

InterruptCheck::~InterruptCheck() {
    // The work ended without taking the stop: Python handles the Ctrl-C once the call returns.
    if (interrupt_owed_) PyErr_SetInterruptEx(SIGINT);
}

Verdict InterruptCheck::check(void* data) {
    auto* self = static_cast<InterruptCheck*>(data);
    const PyGILState_STATE gil = ensure_gil();
    const Verdict verdict = self->ask();
    PyGILState_Release(gil);
    return verdict;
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
