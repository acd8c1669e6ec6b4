// `dtype_sub_field`: the field name, the input and the struct-field view.
#include "src/ops/sub_dtype.hpp"

#include <string>
#include <utility>

#include "qel/src/ops/sub_dtype.hpp"
#include "src/array.hpp"
#include "src/ops/as_array.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops::sub_dtype {

using qel::ops::sub_dtype::SubDtype;
using qel::storage::any::ArrayStorageAny;

// Builds a lazy view of one named field of a struct array. The Python object becomes a core array,
// that array is moved into a SubDtype node, and the node is erased to ArrayStorageAny and wrapped
// as a Python array. A failure at either of the first two steps returns at once as the error. The
// row table feeds this body from bound argument slots.
PyResult<Object> dtype_sub_field(PyObject* array, std::string_view sub_field) {
    ArrayStorageAny input = QELPY_TRY(as_array::any_to_core_array(array));
    SubDtype view = QELPY_TRY(util::into_py_result(SubDtype::create(std::move(input), sub_field)));
    return array::new_array(ArrayStorageAny::create(std::move(view)));
}

namespace {

// The order fixes the slot numbers used below: array is slot 0 and sub_field is slot 1. Neither
// has a default, so the binder requires both.
constexpr util::Parameter SUB_FIELD_PARAMETERS[] = {{"array"}, {"sub_field"}};

PyResult<Object> dtype_sub_field_function(util::Slots slots) {
    // The name is read before the array is looked at.
    const std::string name = QELPY_TRY(util::extract_argument<std::string>(slots[1], "sub_field"));
    // The body takes a string_view, so name must own the text until this call returns.
    return dtype_sub_field(slots[0], name);
}

constexpr const char DTYPE_SUB_FIELD_DOC[] =
    "Extracts one named field from a struct dtype array.\n\n"
    "The result has the input's shape and the field's dtype (a field with a sub-array shape keeps it\n"
    "in its dtype). It is a view: reading it takes the field's bytes out of each element of the\n"
    "input, and nothing is copied until it is read. A nested struct field can be viewed again by\n"
    "one of its own field names. The name must match exactly, letter case included.\n\n"
    "Args:\n"
    "    array: An `Array` or a NumPy array of a struct dtype.\n"
    "    sub_field: The name of the field, a `str`.\n\n"
    "Returns:\n"
    "    A lazy `Array` of the input's shape with the field's dtype.\n\n"
    "Raises:\n"
    "    TypeError: `sub_field` is not a `str`.\n"
    "    RuntimeError: The dtype has a sub-array shape, has no field of that name (a scalar dtype\n"
    "        has none), or the field has size zero.\n";

// The table is a template argument of function_defs, so it has to stay a constant with static
// storage.
constexpr util::Row ROWS[] = {
    {"dtype_sub_field", SUB_FIELD_PARAMETERS, DTYPE_SUB_FIELD_DOC, dtype_sub_field_function},
};

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }

}  // namespace qelpy::ops::sub_dtype
