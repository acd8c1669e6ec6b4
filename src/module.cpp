// The extension module `qel`: its definition, its one execution step and the registration of its names.
#include <array>
#include <span>
#include <string_view>

#include "src/archive.hpp"
#include "src/array.hpp"
#include "src/module_doc.hpp"
#include "src/ops.hpp"
#include "src/ops/as_array.hpp"
#include "src/ops/bitwise.hpp"
#include "src/ops/complex.hpp"
#include "src/ops/logical1.hpp"
#include "src/ops/op1.hpp"
#include "src/ops/cmp.hpp"
#include "src/ops/op2.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/reduction.hpp"
#include "src/ops/sub_dtype.hpp"
#include "src/ops/where.hpp"
#include "src/util/error.hpp"
#include "src/util/convert.hpp"

namespace qelpy {

namespace {

using util::checked;
using util::fetch_err;
using util::Object;

// The module functions in the order they are registered (and listed in `__all__`), whichever family
// defines them.
constexpr std::string_view FUNCTION_ORDER[] = {
    "compact", "read_array", "write_array", "asarray", "cast", "add", "divide", "floor_divide", "multiply",
    "power", "subtract", "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or",
    "bitwise_right_shift", "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones",
    "count_zeros", "leading_zeros", "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits",
    "swap_bytes", "trailing_zeros", "where", "equal", "greater", "greater_equal", "isclose", "less",
    "less_equal", "maximum", "minimum", "not_equal", "broadcast", "concatenate", "flatten", "flip",
    "insert_dim", "permute_dims", "remove_dim", "repeat", "reshape", "roll", "slice", "squeeze", "stack",
    "swapdims", "tile", "unsqueeze", "absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log",
    "negative", "round", "sign", "sin", "sqrt", "square", "tan", "is_finite", "is_infinite", "is_nan", "all",
    "any", "argmax", "argmin", "clamp", "max", "mean", "min", "product", "std", "sum", "var", "dtype_sub_field",
    "imag", "real",
};
static_assert(std::size(FUNCTION_ORDER) == 89);

// Each family of module functions hands over its definitions (static data, in any order); a family adds
// its provider here. Registration itself follows FUNCTION_ORDER.
using FamilyFunctions = std::span<PyMethodDef> (*)();
constexpr FamilyFunctions FAMILIES[] = {
    array::compact_functions,
    archive::functions,
    ops::as_array::functions,
    ops::cast_functions,
    ops::shape_ops::functions,
    ops::reduction::functions,
    ops::op2::functions,
    ops::op1::functions,
    ops::logical1::functions,
    ops::complex::functions,
    ops::cmp::functions,
    ops::bitwise::functions,
    ops::bitwise::unary_functions,
    ops::where::functions,
    ops::sub_dtype::functions,
};

PyMethodDef* find_function(std::string_view name) {
    PyMethodDef* found = nullptr;
    for (FamilyFunctions family : FAMILIES) {
        for (PyMethodDef& def : family()) {
            if (def.ml_name != name) continue;
            QEL_ASSERT(found == nullptr, "assertion failed: a module function is defined once");
            found = &def;
        }
    }
    return found;
}

// Every defined function must have its place in the order, or it would silently never be registered.
void check_families() {
    for (FamilyFunctions family : FAMILIES) {
        for (const PyMethodDef& def : family()) {
            bool listed = false;
            for (std::string_view name : FUNCTION_ORDER) listed = listed || name == def.ml_name;
            QEL_ASSERT(listed, "assertion failed: every module function has its place in the registration order");
        }
    }
}

// The module's `__all__` list, made empty when it does not exist yet.
PyResult<Object> all_list(PyObject* module) {
    PyObject* existing = PyObject_GetAttrString(module, "__all__");
    if (existing != nullptr) {
        Object list = Object::steal(existing);
        if (!PyList_Check(list.get())) return std::unexpected(util::not_an_instance(list.get(), "list"));
        return list;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
    PyErr_Clear();
    Object list = QELPY_TRY(checked(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", list.get()) < 0) return fetch_err();
    return list;
}

// A name is listed in `__all__`, then set as the module attribute.
PyResult<void> add_object(PyObject* module, PyObject* name, PyObject* value) {
    Object all = QELPY_TRY(all_list(module));
    // Appending fails only when memory runs out: a fault, not a registration error.
    if (PyList_Append(all.get(), name) < 0) qel::panic("could not append __name__ to __all__");
    if (PyObject_SetAttr(module, name, value) < 0) return fetch_err();
    return {};
}

PyResult<void> add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    // Bound to the module, so that the function's __module__ is "qel".
    Object function = QELPY_TRY(checked(PyCFunction_NewEx(def, module, module_name)));
    Object name = QELPY_TRY(checked(PyObject_GetAttrString(function.get(), "__name__")));
    return add_object(module, name.get(), function.get());
}

PyResult<void> add_string(PyObject* module, const char* name, const char* value) {
    Object name_object = QELPY_TRY(checked(PyUnicode_FromString(name)));
    Object value_object = QELPY_TRY(checked(PyUnicode_FromString(value)));
    return add_object(module, name_object.get(), value_object.get());
}

PyResult<void> exec_module(PyObject* module) {
    if (module == nullptr) return fetch_err();
    if (!PyModule_Check(module)) {
        return util::raise(PyExc_TypeError, "'{}' object cannot be converted to 'module'",
                           util::type_qualname(module));
    }
    check_families();
    PyTypeObject* array_type = QELPY_TRY(array::array_type());
    Object array_name = QELPY_TRY(checked(PyUnicode_FromString("Array")));
    QELPY_TRY(add_object(module, array_name.get(), reinterpret_cast<PyObject*>(array_type)));
    Object module_name = QELPY_TRY(checked(PyModule_GetNameObject(module)));
    for (std::string_view name : FUNCTION_ORDER) {
        // A name that no family defines has no entry; the others keep their fixed relative order.
        if (PyMethodDef* def = find_function(name)) {
            QELPY_TRY(add_function(module, module_name.get(), def));
        }
    }
    QELPY_TRY(add_string(module, "__version__", "0.0.6"));
    QELPY_TRY(add_string(module, "_build_profile", "release"));
    // Reachable by name so that a program can catch it; not listed in `__all__`, whose names are fixed.
    PyObject* panic_type = QELPY_TRY(util::panic_exception_type());
    if (PyModule_AddObjectRef(module, "PanicException", panic_type) < 0) return fetch_err();
    return {};
}

int module_exec(PyObject* module) {
    return util::py_entry_status([&] { return exec_module(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qel",
    MODULE_DOC,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace qelpy

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qel() {
    return PyModuleDef_Init(&qelpy::module_def);
}
