// Owned references to Python objects and the scope that releases the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qelpy::util {

// One strong reference, released when the owner goes away. T is PyObject or a struct that starts with
// one (PyArray_Descr, PyArrayObject, ...). Copying takes another reference.
template <class T = PyObject>
class Owned {
public:
    Owned() = default;
    Owned(const Owned& other) : ptr_(other.ptr_) { Py_XINCREF(as_object(ptr_)); }
    Owned(Owned&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Owned& operator=(Owned other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Owned() { Py_XDECREF(as_object(ptr_)); }

    // Takes over a new reference (may be null).
    static Owned steal(T* ptr) { return Owned(ptr); }
    // Takes another reference to a borrowed object (may be null).
    static Owned borrow(T* ptr) {
        Py_XINCREF(as_object(ptr));
        return Owned(ptr);
    }

    T* get() const { return ptr_; }
    PyObject* object() const { return as_object(ptr_); }
    // Hands the reference to the caller.
    [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Owned(T* ptr) : ptr_(ptr) {}
    static PyObject* as_object(T* ptr) { return reinterpret_cast<PyObject*>(ptr); }

    T* ptr_ = nullptr;
};

using Object = Owned<PyObject>;

// Releases the interpreter lock for the lifetime of the scope and takes it back on every exit path,
// stack unwinding included, so a fault thrown inside reaches its handler with the lock held.
// Nothing inside may touch a Python object.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs f without the interpreter lock and returns its result with the lock held again.
template <class F>
decltype(auto) allow_threads(F&& f) {
    GilReleased released;
    return std::forward<F>(f)();
}

}  // namespace qelpy::util

namespace qelpy {
using util::Object;
using util::Owned;
}  // namespace qelpy
