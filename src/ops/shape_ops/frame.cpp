// The shared steps of the shape bodies.
#include "src/ops/shape_ops/frame.hpp"

#include "src/ops/common/operand.hpp"

namespace qelpy::ops::shape_ops::frame {

PyResult<Source> source(PyObject* array) {
    using common::operand::Operand;
    const qel::storage::params::ArrayParams params = QELPY_TRY(array::resolve_array_params(nullptr));
    Operand operand = QELPY_TRY(Operand::from_any_with_params(array, params, false));
    Object object = QELPY_TRY(std::move(operand).into_py_array());
    // Taken before the return moves `object` into the Source; the cast relies on `into_py_array`
    // having yielded an `Array`.
    Handle handle = reinterpret_cast<array::Array*>(object.get())->handle();
    return Source{std::move(object), std::move(handle)};
}

PyResult<Object> result(array::Array* dtype_source, Handle view) {
    // This owned reference lives until the return, so the bare pointer lent to `new_array` stays
    // valid throughout the call.
    Object dtype = QELPY_TRY(dtype_source->numpy_dtype());
    return array::new_array(std::move(view), dtype.get());
}

}  // namespace qelpy::ops::shape_ops::frame
