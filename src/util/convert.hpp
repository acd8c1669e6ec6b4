// Conversions of Python arguments to the typed values the bodies take: integers, floats, bools, dicts,
// strings and sequences, each failing with the interpreter's own exception or the binding layer's TypeError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/util/error.hpp"

namespace qelpy::util {

// The interpreter's integer protocol (`int`, `bool`, objects with `__index__`), with the interpreter's
// OverflowError for a value outside the target width.
PyResult<std::int32_t> extract_i32(PyObject* obj);
PyResult<std::int64_t> extract_i64(PyObject* obj);
PyResult<std::uint64_t> extract_u64(PyObject* obj);
// The interpreter's float conversion (`float`, objects with `__float__` or `__index__`).
PyResult<double> extract_f64(PyObject* obj);

// `__name__` / `__qualname__` of an object's type, "?" when it cannot be read.
std::string type_name(PyObject* obj);
std::string type_qualname(PyObject* obj);

// TypeError "'{}' object is not an instance of '{}'" with the qualified name of the object's type.
PyErr not_an_instance(PyObject* obj, std::string_view expected);

// A dict argument (a subclass included), borrowed from the call.
struct DictRef {
    PyObject* object = nullptr;
};

// The items of a sequence argument, in iteration order.
struct SequenceItems {
    std::vector<Object> items;
};

// FromPy<T>::extract(obj) converts one argument to T (obj is never null).
template <class T>
struct FromPy;

template <>
struct FromPy<std::int32_t> {
    static PyResult<std::int32_t> extract(PyObject* obj) { return extract_i32(obj); }
};
template <>
struct FromPy<std::int64_t> {
    static PyResult<std::int64_t> extract(PyObject* obj) { return extract_i64(obj); }
};
template <>
struct FromPy<std::uint64_t> {
    static PyResult<std::uint64_t> extract(PyObject* obj) { return extract_u64(obj); }
};
template <>
struct FromPy<double> {
    static PyResult<double> extract(PyObject* obj) { return extract_f64(obj); }
};
// A Python bool or a NumPy bool scalar; nothing else (not even an int).
template <>
struct FromPy<bool> {
    static PyResult<bool> extract(PyObject* obj);
};
template <>
struct FromPy<DictRef> {
    static PyResult<DictRef> extract(PyObject* obj);
};
// A `str`, as UTF-8.
template <>
struct FromPy<std::string> {
    static PyResult<std::string> extract(PyObject* obj);
};
// Any sequence but a `str`: the interpreter's sequence protocol or a `collections.abc.Sequence`.
template <>
struct FromPy<SequenceItems> {
    static PyResult<SequenceItems> extract(PyObject* obj);
};

}  // namespace qelpy::util
