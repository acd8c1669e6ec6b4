// Python exceptions as values and the error bridge.
#include "src/util/error.hpp"

#include <cerrno>
#include <cstring>
#include <span>

namespace qelpy::util {

namespace {

constexpr const char* PANIC_EXCEPTION_DOC =
    "\nThe exception raised when an operation of qel stops on a fault: an integer division by zero,\n"
    "the division of the minimum value by -1, or a broken internal invariant.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it is not caught by\n"
    "`except Exception` handlers and propagates to the top of the stack.\n";

// Core and system texts are meant to be UTF-8; a stray byte must not turn the error into another one.
PyObject* text_object(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

PyErr PyErr::fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (value == nullptr) {
        // Normalisation cannot give nothing for a set exception; keep the value total regardless.
        return new_err(PyExc_SystemError, "exception could not be normalised");
    }
    return PyErr(Object::steal(value));
}

PyErr PyErr::new_err(PyObject* type, std::string_view message) {
    Object text = Object::steal(text_object(message));
    if (!text) return fetch();
    return new_err_object(type, std::move(text));
}

PyErr PyErr::new_err_object(PyObject* type, Object arg) {
    PyObject* value = PyObject_CallOneArg(type, arg.get());
    if (value == nullptr) return fetch();
    return PyErr(Object::steal(value));
}

PyErr PyErr::new_err_args(PyObject* type, Object args) {
    PyObject* value = PyObject_Call(type, args.get(), nullptr);
    if (value == nullptr) return fetch();
    return PyErr(Object::steal(value));
}

PyErr PyErr::no_memory() {
    PyErr_NoMemory();
    return fetch();
}

PyErr PyErr::no_memory(const qel::AllocationFailure& failure) { return new_err(PyExc_MemoryError, failure.message()); }

void PyErr::restore() && {
    PyObject* value = value_.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

bool PyErr::is_instance(PyObject* type) const { return PyErr_GivenExceptionMatches(value_.get(), type) != 0; }

void PyErr::add_note(std::string_view note) {
    Object text = Object::steal(text_object(note));
    Object method = Object::steal(PyUnicode_FromString("add_note"));
    if (text && method) {
        Object done = Object::steal(PyObject_CallMethodOneArg(value_.get(), method.get(), text.get()));
        if (done) return;
    }
    PyErr_Clear();
}

std::string PyErr::failure_text() const {
    std::string out;
    Object qualname = Object::steal(PyType_GetQualName(Py_TYPE(value_.get())));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (name == nullptr) PyErr_Clear();
    out += name != nullptr ? name : "?";
    Object text = Object::steal(PyObject_Str(value_.get()));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        out += ": <exception str() failed>";
    } else {
        out += ": ";
        out.append(utf8, static_cast<std::size_t>(size));
    }
    return out;
}

PyErr from_core_error(const qel::Error& error) {
    // A graph too deep for the stack is Python's own kind of failure, and a caller can tell it apart.
    PyObject* type = PyExc_RuntimeError;
    if (error.kind() == qel::ErrorKind::GraphTooDeep) type = PyExc_RecursionError;
    if (error.kind() == qel::ErrorKind::Cancelled) type = PyExc_KeyboardInterrupt;
    PyErr raised = PyErr::new_err(type, error.to_string());
    if (!error.note().empty()) raised.add_note(error.note());
    return raised;
}

namespace {

// The system's text of an error number. The GNU form of strerror_r returns the text, which may or may not
// live in the buffer.
const char* system_text(int errnum, std::span<char> buffer) { return strerror_r(errnum, buffer.data(), buffer.size()); }

// Sets an attribute of an exception; a failure (memory) leaves the exception without it.
void set_field(PyObject* exception, const char* name, PyObject* value) {
    if (value == nullptr || PyObject_SetAttrString(exception, name, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
}

// The exception of an error number, and its fields; `path` is the file the failure concerns, if any.
PyErr os_error_at(int errnum, const std::string_view* path) {
    PyObject* type = PyExc_OSError;
    switch (errnum) {
        case ENOENT:
            type = PyExc_FileNotFoundError;
            break;
        case EACCES:
        case EPERM:
            type = PyExc_PermissionError;
            break;
        case EEXIST:
            type = PyExc_FileExistsError;
            break;
        case EISDIR:
            type = PyExc_IsADirectoryError;
            break;
        case ENOTDIR:
            type = PyExc_NotADirectoryError;
            break;
        case EINTR:
            type = PyExc_InterruptedError;
            break;
        case EAGAIN:
            type = PyExc_BlockingIOError;
            break;
        case ETIMEDOUT:
            type = PyExc_TimeoutError;
            break;
        case EPIPE:
            type = PyExc_BrokenPipeError;
            break;
        case ECONNREFUSED:
            type = PyExc_ConnectionRefusedError;
            break;
        case ECONNABORTED:
            type = PyExc_ConnectionAbortedError;
            break;
        case ECONNRESET:
            type = PyExc_ConnectionResetError;
            break;
        case ENOMEM:
            type = PyExc_MemoryError;
            break;
        default:
            break;
    }
    PyErr error = PyErr::new_err(type, os_error_text(errnum));
    // The text stays the only argument; the fields are what a program inspects (MemoryError has none).
    if (!error.is_instance(PyExc_OSError)) return error;
    char buffer[256];
    set_field(error.value(), "errno", PyLong_FromLong(errnum));
    set_field(error.value(), "strerror", text_object(system_text(errnum, buffer)));
    if (path != nullptr) {
        set_field(error.value(), "filename",
                  PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size())));
    }
    return error;
}

}  // namespace

std::string os_error_text(int errnum) {
    char buffer[256];
    return fmt::format("{} (os error {})", system_text(errnum, buffer), errnum);
}

PyErr os_error(int errnum) { return os_error_at(errnum, nullptr); }

PyErr os_error(int errnum, std::string_view path) { return os_error_at(errnum, &path); }

PyErr os_error_of_file(int errnum, std::string_view path) {
    char buffer[256];
    Object number = Object::steal(PyLong_FromLong(errnum));
    Object text = Object::steal(text_object(system_text(errnum, buffer)));
    Object name = Object::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!number || !text || !name) return PyErr::fetch();
    Object args = Object::steal(PyTuple_Pack(3, number.get(), text.get(), name.get()));
    if (!args) return PyErr::fetch();
    return PyErr::new_err_args(PyExc_OSError, std::move(args));
}

PyResult<PyObject*> panic_exception_type() {
    // Read and written only with the interpreter lock held, which orders every access.
    static PyObject* cell = nullptr;
    if (cell != nullptr) return cell;
    PyObject* type = PyErr_NewExceptionWithDoc("qel.PanicException", PANIC_EXCEPTION_DOC, PyExc_BaseException, nullptr);
    if (type == nullptr) return fetch_err();
    // Making the class can run Python code that lets another thread make it first; keep the first.
    if (cell != nullptr) {
        Py_DECREF(type);
        return cell;
    }
    cell = type;
    return cell;
}

PyErr panic_error(std::string_view message) {
    auto type = panic_exception_type();
    if (!type) return std::move(type.error());
    return PyErr::new_err(*type, message);
}

}  // namespace qelpy::util
