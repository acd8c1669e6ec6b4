// `asarray` and `any_to_core_array`.
#include "src/ops/as_array.hpp"

#include <array>

#include "src/array.hpp"
#include "src/ops.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops::as_array {

namespace {

using common::operand::Operand;
using qel::storage::any::ArrayStorageAny;
using qel::storage::params::ArrayParams;

// `dtype_like` and `params_dict` are null when not given. The parameters are resolved before
// `value` is converted, so a bad `params` is the error reported even when `value` could not be
// converted either, and it is checked also when `value` already is an `Array`.
PyResult<Object> asarray(PyObject* value, PyObject* dtype_like, PyObject* params_dict) {
    ArrayParams params = QELPY_TRY(array::resolve_array_params(params_dict));
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value, params, false));
    Object array_object = QELPY_TRY(std::move(operand).into_py_array());
    // Only this branch can hand back the caller's own `Array` object. A given dtype goes to
    // `cast_to_dtype_like` even if it equals the current one: `cast_impl` then returns the same
    // handle, but `new_array` still wraps it in a new object that carries the requested
    // descriptor.
    if (dtype_like == nullptr) return array_object;
    // The converted object is released on return, so a refused cast leaves no object behind.
    return cast_to_dtype_like(reinterpret_cast<const array::Array*>(array_object.get())->handle(), dtype_like);
}

// The order here fixes the slot numbers that `asarray_function` reads: 0 for `value`, 1 for
// `dtype`, 2 for `params`. Moving an entry means changing those indexes too.
constexpr util::Parameter ASARRAY_PARAMETERS[] = {{"value"}, {"dtype", "None", true}, {"params", "None", true}};

PyResult<Object> asarray_function(util::Slots slots) {
    // A failure here returns before `value` is looked at.
    PyObject* params_dict = QELPY_TRY(util::extract_params(slots[2]));
    return asarray(slots[0], util::optional_object(slots[1]), params_dict);
}

constexpr util::Row ROWS[] = {
    {"asarray", ASARRAY_PARAMETERS,
     "Convert any array-like object to a [`qel.Array`][qel.Array].\n\n"
     "Unlike [`qel.compact()`][qel.compact], it never compresses and avoids copying: NumPy\n"
     "arrays are wrapped in place and share their buffer with the result.\n\n"
     "Args:\n"
     "    value: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"
     "        accepts, or an `Array`. An `Array` given without `dtype` is returned unchanged.\n"
     "        Zero-dimensional inputs give a scalar array; all others share the NumPy buffer.\n"
     "    dtype: The dtype of the result, as a lazy cast view of `value`.\n"
     "    params: Array parameters (block layout and codec, as for `compact`) kept with the\n"
     "        new array, from which arrays later made from it inherit; they are not relevant\n"
     "        when `value` already is an `Array`.\n\n"
     "Raises:\n"
     "    TypeError: `params` is not a dict or has invalid keys, or the cast is unsupported.\n"
     "    ValueError: `value` has more than 8 dimensions, negative strides, a non-native byte\n"
     "        order or an unsupported dtype, or `params` has invalid values.\n"
     "    OverflowError: `value` is an integer beyond 64 bits.\n",
     asarray_function},
};

}  // namespace

// Takes the same route as `asarray` but with the default parameters, and ends in the core handle
// instead of a Python object, so no dtype is applied and no wrapper is made.
PyResult<ArrayStorageAny> any_to_core_array(PyObject* obj) {
    ArrayParams params = QELPY_TRY(array::resolve_array_params(nullptr));
    Operand operand = QELPY_TRY(Operand::from_any_with_params(obj, params, false));
    // `into_array` consumes the operand, hence the move; `operand` must not be used after it.
    return std::move(operand).into_array();
}

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }

}  // namespace qelpy::ops::as_array
