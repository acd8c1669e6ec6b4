// The signal check of the core's long work.
#include "src/util/interrupt.hpp"

#include <pythread.h>

namespace qelpy::util {

namespace {

// Whether the calling thread is the one Python runs signal handlers on. Without the threading module nothing
// can have moved the main thread from where it was, and the check stays. The question runs Python code, so a
// signal handler may run and raise in it: that exception is the answer then.
PyResult<bool> on_main_thread() {
    Object name = QELPY_TRY(checked(PyUnicode_FromString("threading")));
    Object threading = Object::steal(PyImport_GetModule(name.get()));
    if (!threading) {
        if (PyErr_Occurred()) return fetch_err();
        return true;
    }
    Object main = QELPY_TRY(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    Object ident = QELPY_TRY(checked(PyObject_GetAttrString(main.get(), "ident")));
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return fetch_err();
    return id == PyThread_get_thread_ident();
}

}  // namespace

InterruptCheck::InterruptCheck() : scope_(&InterruptCheck::check, this) {}

qel::util::cancel::Verdict InterruptCheck::check(void* data) {
    using qel::util::cancel::Verdict;
    auto* self = static_cast<InterruptCheck*>(data);
    const PyGILState_STATE gil = PyGILState_Ensure();
    Verdict verdict = Verdict::Continue;
    PyResult<bool> on_main = self->on_main_ ? PyResult<bool>(true) : on_main_thread();
    if (on_main && PyErr_CheckSignals() != 0) on_main = fetch_err();
    if (!on_main) {
        self->raised_ = std::move(on_main.error());
        verdict = Verdict::Stop;
    } else if (!*on_main) {
        verdict = Verdict::NotHere;
    }
    self->on_main_ = on_main && *on_main;
    PyGILState_Release(gil);
    return verdict;
}

PyErr InterruptCheck::error(const qel::Error& error) {
    if (error.kind() == qel::ErrorKind::Cancelled && raised_) {
        PyErr raised = std::move(*raised_);
        raised_.reset();
        return raised;
    }
    return from_core_error(error);
}

}  // namespace qelpy::util
