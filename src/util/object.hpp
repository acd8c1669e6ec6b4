// Owned references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

#include "src/util/gil.hpp"

namespace qelpy::util {

// Releases one reference.
inline void release_reference(PyObject* object) {
    if (shutdown_begun.load(std::memory_order_relaxed)) [[unlikely]]
        return release_in_shutdown(object);
    Py_DECREF(object);
}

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
    ~Owned() {
        if (ptr_ != nullptr) release_reference(as_object(ptr_));
    }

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

}  // namespace qelpy::util

namespace qelpy {
using util::Object;
using util::Owned;
}  // namespace qelpy
