// Python exceptions as values, and the one bridge from core errors, operating-system errors and
// fatal stops to Python exceptions.
#pragma once

#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "src/util/object.hpp"

namespace qelpy::util {

// A Python exception held as a value (a normalised exception instance with its traceback), so that it can
// be carried out of a function and raised later. Needs the interpreter lock for every operation.
class PyErr {
public:
    // Takes the interpreter's current exception; makes a SystemError when none is set.
    static PyErr fetch();
    // An instance of `type` with the single argument `message`.
    static PyErr new_err(PyObject* type, std::string_view message);
    // An instance of `type` with the single argument `arg`.
    static PyErr new_err_object(PyObject* type, Object arg);
    // An instance of `type` called with the arguments of the tuple `args`.
    static PyErr new_err_args(PyObject* type, Object args);
    template <class... Args>
    static PyErr format(PyObject* type, fmt::format_string<Args...> text, Args&&... args) {
        return new_err(type, fmt::format(text, std::forward<Args>(args)...));
    }
    static PyErr no_memory();
    // MemoryError with the failure's message.
    static PyErr no_memory(const qel::AllocationFailure& failure);

    // Sets the exception as the interpreter's current one; the value is spent.
    void restore() &&;

    PyObject* value() const { return value_.get(); }
    PyObject* type() const { return reinterpret_cast<PyObject*>(Py_TYPE(value_.get())); }
    // Whether the exception is an instance of `type` (or of one of a tuple of types).
    bool is_instance(PyObject* type) const;
    // Adds an exception note through `add_note`; a failure of that call leaves the exception as it was.
    void add_note(std::string_view note);
    // "{qualified type name}: {str(exception)}", the text an input/output failure carries.
    std::string failure_text() const;

private:
    explicit PyErr(Object value) : value_(std::move(value)) {}
    Object value_;
};

template <class T>
using PyResult = std::expected<T, PyErr>;

// The current Python exception as the error of a result: for C API calls that report failure by
// returning null or -1 with the exception set.
inline std::unexpected<PyErr> fetch_err() { return std::unexpected<PyErr>(PyErr::fetch()); }

template <class... Args>
std::unexpected<PyErr> raise(PyObject* type, fmt::format_string<Args...> text, Args&&... args) {
    return std::unexpected<PyErr>(PyErr::new_err(type, fmt::format(text, std::forward<Args>(args)...)));
}

// A new reference from the C API, or the exception it set.
inline PyResult<Object> checked(PyObject* new_reference) {
    if (new_reference == nullptr) return fetch_err();
    return Object::steal(new_reference);
}

// A core error reaches Python as RuntimeError carrying the error's text alone, and its note, if it has one, as the
// exception's note; a graph too deep to read becomes RecursionError, and stopped work KeyboardInterrupt
// (InterruptCheck gives the handler's own exception).
PyErr from_core_error(const qel::Error& error);

// The conversion of a core result into a Python result.
template <class T>
PyResult<T> into_py_result(qel::Result<T> result) {
    if (result.has_value()) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(result).value();
        }
    }
    return std::unexpected<PyErr>(from_core_error(result.error()));
}

// An operating-system failure: the OSError subclass chosen by the error number, whose only argument is
// "{} (os error {})". Its `errno` and `strerror` are set as the system's own errors set them, and so is its
// `filename` when the failure concerns a path (given in the file-system encoding).
PyErr os_error(int errnum);
PyErr os_error(int errnum, std::string_view path);
// The text "{} (os error {})" of an error number.
std::string os_error_text(int errnum);
// The exception Python's own `OSError(errno, strerror, filename)` makes for a failure of the file at `path`: the
// subclass that constructor picks by the number, with its fields and its text ("[Errno 28] No space left on
// device: '...'"). Chained as the cause of a failure raised as another exception, for `except OSError` code.
PyErr os_error_of_file(int errnum, std::string_view path);

// The exception class raised for a fatal stop: "PanicException", derived from BaseException so that
// `except Exception` does not swallow it. Made once per process; the module also names it `PanicException`
// (outside `__all__`), so that it can be caught by name.
PyResult<PyObject*> panic_exception_type();
PyErr panic_error(std::string_view message);

// In a `catch (...)`: whether what unwinds is not a C++ exception but the thread's end (pthread_exit's forced
// unwind, the one such unwinding a thread of the interpreter meets), which must go on to the thread's start. Asked
// this way because a handler of `abi::__forced_unwind&` binds a reference to an object that does not exist, which
// the undefined-behaviour sanitizer reports.
inline bool thread_end_unwinding() noexcept { return !std::current_exception(); }

// Runs a body that returns a PyResult and turns a fatal stop escaping it into the panic exception (an
// allocation failure into MemoryError). The boundary of every entry point called by the interpreter: no C++
// exception of any kind may unwind into the interpreter's C frames. The one unwinding let through is the
// interpreter's own: while it shuts down it ends a thread that asks for its lock with pthread_exit, which unwinds
// the thread's stack (through Python code the body called) to the thread's start (see thread_end_unwinding).
template <class F>
auto catch_panic(F&& body) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(body)();
    } catch (const qel::Panic& p) {
        return std::unexpected<PyErr>(panic_error(p.message));
    } catch (const qel::AllocationFailure& failure) {
        return std::unexpected<PyErr>(PyErr::no_memory(failure));
    } catch (const std::bad_alloc&) {
        return std::unexpected<PyErr>(PyErr::no_memory());
    } catch (const std::exception& e) { return std::unexpected<PyErr>(panic_error(e.what())); } catch (...) {
        if (thread_end_unwinding()) throw;
        return std::unexpected<PyErr>(panic_error("unknown C++ exception"));
    }
}

// Entry-point returns: the new reference, or null with the exception set.
inline PyObject* into_return(PyResult<Object> result) {
    if (!result) {
        std::move(result.error()).restore();
        return nullptr;
    }
    return result->release();
}

// Entry-point returns of the int-returning kind: 0, or -1 with the exception set.
inline int into_status(PyResult<void> result) {
    if (!result) {
        std::move(result.error()).restore();
        return -1;
    }
    return 0;
}

// The boundary of a function called by the interpreter: runs the body, turns a fatal stop into the panic
// exception, and returns the new reference or null with the exception set.
template <class F>
PyObject* py_entry(F&& body) {
    return into_return(catch_panic(std::forward<F>(body)));
}

// The same for entries that return 0 or -1.
template <class F>
int py_entry_status(F&& body) {
    return into_status(catch_panic(std::forward<F>(body)));
}

}  // namespace qelpy::util

namespace qelpy {
using util::PyErr;
using util::PyResult;
}  // namespace qelpy

// Evaluates a PyResult expression; on error returns it from the enclosing function, else yields the value.
#define QELPY_TRY(...)                                                    \
    ({                                                                    \
        auto qelpy_try_result_ = (__VA_ARGS__);                           \
        if (!qelpy_try_result_.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(qelpy_try_result_).error()); \
        std::move(qelpy_try_result_).value();                             \
    })
