// Dimension and shape arguments: one integer or a tuple of integers, and dimension indices checked against
// an array's number of dimensions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "qel/src/dimension.hpp"
#include "src/util/convert.hpp"

namespace qelpy::util {

// An inline list of at most NDIM_MAX values.
template <class T>
using DimList = qel::ArrayVec<T, qel::NDIM_MAX>;

// ValueError "Number of dimensions {} exceeds the maximum supported {}".
PyErr too_many_dimensions(std::size_t ndim);

// An argument that is one integer (an item) or a tuple of integers (possibly empty).
template <class T>
class ItemOrTuple {
public:
    static ItemOrTuple item(T value) { return ItemOrTuple(value); }
    static ItemOrTuple tuple(std::vector<T> values) { return ItemOrTuple(std::move(values)); }

    // A tuple (or tuple subclass) has each element converted, the first failure passed on unchanged; any
    // other object is converted as one integer, and a TypeError there becomes "expected an int, or a tuple
    // of ints, got {}" (so a list is refused). Other failures (OverflowError) pass on unchanged.
    static PyResult<ItemOrTuple> extract(PyObject* obj) {
        if (PyTuple_Check(obj)) {
            Object iterator = QELPY_TRY(checked(PyObject_GetIter(obj)));
            std::vector<T> values;
            while (PyObject* element = PyIter_Next(iterator.get())) {
                Object owned = Object::steal(element);
                values.push_back(QELPY_TRY(FromPy<T>::extract(owned.get())));
            }
            if (PyErr_Occurred()) return fetch_err();
            return tuple(std::move(values));
        }
        auto value = FromPy<T>::extract(obj);
        if (value) return item(*value);
        if (value.error().is_instance(PyExc_TypeError)) {
            return raise(PyExc_TypeError, "expected an int, or a tuple of ints, got {}", type_name(obj));
        }
        return std::unexpected(std::move(value.error()));
    }

    bool is_item() const { return std::holds_alternative<T>(value_); }
    // The values in order: the item alone, or the tuple's values.
    std::span<const T> values() const {
        if (auto* one = std::get_if<T>(&value_)) return {one, 1};
        return std::get<std::vector<T>>(value_);
    }

    // A list of the item, or of the tuple's values when there are at most NDIM_MAX.
    PyResult<DimList<T>> into_dim_array() const {
        auto v = values();
        if (v.size() > qel::NDIM_MAX) return std::unexpected(too_many_dimensions(v.size()));
        return DimList<T>(v);
    }

private:
    explicit ItemOrTuple(T value) : value_(value) {}
    explicit ItemOrTuple(std::vector<T> values) : value_(std::move(values)) {}

    std::variant<T, std::vector<T>> value_;
};

template <class T>
struct FromPy<ItemOrTuple<T>> {
    static PyResult<ItemOrTuple<T>> extract(PyObject* obj) { return ItemOrTuple<T>::extract(obj); }
};

// -ndim <= dim < ndim; a negative dim counts from the end. Otherwise ValueError "dim {} is out of bounds
// for array of dimension {}".
PyResult<std::size_t> normalize_dim(std::int64_t dim, std::int64_t ndim);
// Each dim normalised in order (the first invalid one reported, repeats kept); an ndim above NDIM_MAX, or
// more than NDIM_MAX dims, is refused with "Number of dimensions {} exceeds the maximum supported {}".
PyResult<DimList<std::size_t>> normalize_dims(std::span<const std::int32_t> dims, std::size_t ndim);
// A given dim as normalize_dim; an absent one means 0 for a one-dimensional array and is refused otherwise.
PyResult<std::size_t> normalize_dim_optional(std::optional<std::int32_t> dim, std::int64_t ndim);

}  // namespace qelpy::util
