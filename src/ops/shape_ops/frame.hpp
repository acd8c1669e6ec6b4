// The steps every shape body shares: its array argument as an `Array` object with a handle on its core array,
// and the result object made over a new view with the argument's NumPy dtype object already in its cache.
#pragma once

#include <utility>

#include "qel/src/storage/any.hpp"
#include "src/array.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::shape_ops::frame {

using Handle = qel::storage::any::ArrayStorageAny;

// The array argument as an `Array` object (the very object for an `Array`, a new one over the converted
// argument otherwise) and a new handle on its core array.
struct Source {
    Object object;
    Handle handle;

    std::span<const std::uint64_t> shape() const { return handle.meta().shape.extents(); }
    std::size_t ndim() const { return handle.meta().shape.ndim(); }
    array::Array* array() const { return reinterpret_cast<array::Array*>(object.get()); }
};

// `array` borrowed; converted as an operand with no array parameters.
PyResult<Source> source(PyObject* array);

// A new `Array` over `view`, its cache holding the NumPy dtype object of `dtype_source` (made there first when
// missing); a failure there drops the view.
PyResult<Object> result(array::Array* dtype_source, Handle view);

// The result of a core view built over the source: its core error as RuntimeError.
template <class Node>
PyResult<Object> finish(const Source& source, qel::Result<Node> node) {
    Node built = QELPY_TRY(util::into_py_result(std::move(node)));
    return result(source.array(), Handle::create(std::move(built)));
}

}  // namespace qelpy::ops::shape_ops::frame
