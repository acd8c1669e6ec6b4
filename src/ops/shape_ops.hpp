// The shape functions of the Python layer: the bodies behind the module functions and `Array` members that
// change the number, order or extents of an array's dimensions, select a sub-region, or join arrays. Each
// builds at most one lazy core view (none when the request changes nothing) and returns the result object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/util/dims.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::shape_ops {

using DimArg = util::ItemOrTuple<std::int32_t>;
using ShapeArg = util::ItemOrTuple<std::int64_t>;

// Every body takes its array argument borrowed (anything an operand accepts) and its converted typed
// arguments, an absent optional one as nullopt. The result is a new `Array` whose cache holds the argument's
// NumPy dtype object, or the argument's own `Array` object when the request changes nothing.
PyResult<Object> reshape(PyObject* array, const ShapeArg& shape);
PyResult<Object> flatten(PyObject* array);
PyResult<Object> squeeze(PyObject* array, const std::optional<DimArg>& dim);
// Also the body of `unsqueeze`.
PyResult<Object> insert_dim(PyObject* array, const DimArg& dim);
PyResult<Object> remove_dim(PyObject* array, const DimArg& dim);
PyResult<Object> permute_dims(PyObject* array, const std::optional<std::vector<std::int32_t>>& dims);
PyResult<Object> swapdims(PyObject* array, std::int32_t dim0, std::int32_t dim1);
PyResult<Object> broadcast(PyObject* array, const ShapeArg& shape);
PyResult<Object> flip(PyObject* array, const std::optional<DimArg>& dim);
PyResult<Object> roll(PyObject* array, std::int64_t shift, std::optional<std::int32_t> dim);
PyResult<Object> tile(PyObject* array, std::uint64_t repeats, std::optional<std::int32_t> dim);
PyResult<Object> repeat(PyObject* array, std::uint64_t repeats, std::optional<std::int32_t> dim);
// `index` borrowed: an integer, a slice, an ellipsis, or a tuple of them.
PyResult<Object> slice(PyObject* array, PyObject* index);
// The elements of the `arrays` argument, in order.
PyResult<Object> stack(std::span<const Object> arrays, std::int32_t dim);
PyResult<Object> concatenate(std::span<const Object> arrays, std::int32_t dim);

// Strictly increasing output positions of new length-1 dimensions as the gap indices the insert-dimension view
// takes: g_k = p_k - k. The result does not decrease; equal neighbours stand for adjacent new dimensions.
util::DimList<std::size_t> positions_to_gaps(std::span<const std::size_t> positions);

// The module functions of this family.
std::span<PyMethodDef> functions();
// The `Array` methods of this family.
std::span<PyMethodDef> methods();
// The property `Array.T`: every dimension reversed.
PyObject* get_transpose(PyObject* self, void*);
extern const char* const TRANSPOSE_DOC;

}  // namespace qelpy::ops::shape_ops
