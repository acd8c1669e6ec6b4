// The extension module `qel`: its definition, its one execution step and the registration of its names.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel/src/archive/stream.hpp"
#include "qel/src/storage/decode_count.hpp"
#include "src/archive.hpp"
#include "src/array.hpp"
#include "src/module_doc.hpp"
#include "src/ops.hpp"
#include "src/ops/as_array.hpp"
#include "src/ops/bitwise.hpp"
#include "src/ops/cmp.hpp"
#include "src/ops/complex.hpp"
#include "src/ops/logical1.hpp"
#include "src/ops/op1.hpp"
#include "src/ops/op2.hpp"
#include "src/ops/reduction.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/sub_dtype.hpp"
#include "src/ops/where.hpp"
#include "src/util/convert.hpp"
#include "src/util/error.hpp"
#include "src/util/gil.hpp"

namespace qelpy {

namespace {

using util::checked;
using util::fetch_err;
using util::Object;

// The groups the module functions are registered in, in this order; within a group they follow their names
// (byte order). A family's group is its place in the registration order, so a new function's row is all that
// places it.
enum class Group : std::uint8_t {
    compact,
    archive,
    asarray,
    cast,
    arithmetic,
    bitwise_and_logical,
    selection,
    comparison,
    shape,
    math,
    predicates,
    reductions_and_clamp,
    fields_and_parts,
};

// Each family of module functions hands over its definitions (static data, in any order) under its group; a
// family adds its provider here.
struct Family {
    Group group;
    std::span<PyMethodDef> (*functions)();
};
constexpr Family FAMILIES[] = {
    {Group::compact, array::compact_functions},
    {Group::archive, archive::functions},
    {Group::asarray, ops::as_array::functions},
    {Group::cast, ops::cast_functions},
    {Group::arithmetic, ops::op2::functions},
    {Group::bitwise_and_logical, ops::bitwise::functions},
    {Group::bitwise_and_logical, ops::bitwise::unary_functions},
    {Group::selection, ops::where::functions},
    {Group::comparison, ops::cmp::functions},
    {Group::shape, ops::shape_ops::functions},
    {Group::math, ops::op1::functions},
    {Group::predicates, ops::logical1::functions},
    {Group::reductions_and_clamp, ops::reduction::functions},
    {Group::reductions_and_clamp, ops::cmp::clamp_functions},
    {Group::fields_and_parts, ops::sub_dtype::functions},
    {Group::fields_and_parts, ops::complex::functions},
};

struct Entry {
    Group group;
    std::string_view name;
    PyMethodDef* def;
};

// Every module function in registration order.
std::vector<Entry> registration_order() {
    std::vector<Entry> entries;
    for (const Family& family : FAMILIES) {
        for (PyMethodDef& def : family.functions()) entries.push_back({family.group, def.ml_name, &def});
    }
    std::ranges::sort(entries, {}, &Entry::name);
    QEL_ASSERT(std::ranges::adjacent_find(entries, {}, &Entry::name) == entries.end(),
               "assertion failed: a module function is defined once");
    std::ranges::stable_sort(entries, {}, &Entry::group);
    return entries;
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

// How long the exit waits for the path writes of daemon threads to stop and be undone: a write cut off by the
// process's end leaves a partial archive. A write stops at its next check, within milliseconds unless it is
// compressing one large block.
constexpr std::chrono::milliseconds EXIT_WRITE_WAIT{5000};

PyObject* mark_shutdown(PyObject*, PyObject*) {
    util::shutdown_begun.store(true, std::memory_order_relaxed);
    // With the interpreter lock held: a stopped thread waits for it once its write is undone, and the interpreter
    // ends it there without its running Python code again.
    qel::archive::stream::LockedFileWrite::stop_other_writes(EXIT_WRITE_WAIT);
    Py_RETURN_NONE;
}

PyMethodDef SHUTDOWN_HOOK = {"_mark_shutdown", mark_shutdown, METH_NOARGS, nullptr};

// Registers the hook that marks the start of interpreter shutdown. Only the main interpreter's shutdown ends
// threads that run code of ours.
PyResult<void> register_shutdown_hook() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return {};
    Object hook = QELPY_TRY(checked(PyCFunction_New(&SHUTDOWN_HOOK, nullptr)));
    Object atexit = QELPY_TRY(checked(PyImport_ImportModule("atexit")));
    QELPY_TRY(checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
    return {};
}

PyResult<void> exec_module(PyObject* module) {
    if (module == nullptr) return fetch_err();
    // The module's state (its types, NumPy's C API, what it caches) is the process's, made in the interpreter that
    // imports it first: a sub-interpreter sharing it could leave it to objects freed with that interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return util::raise(PyExc_ImportError, "module qel does not support loading in subinterpreters");
    }
    if (!PyModule_Check(module)) {
        return util::raise(PyExc_TypeError, "'{}' object cannot be converted to 'module'", util::type_qualname(module));
    }
    PyTypeObject* array_type = QELPY_TRY(array::array_type());
    Object array_name = QELPY_TRY(checked(PyUnicode_FromString("Array")));
    QELPY_TRY(add_object(module, array_name.get(), reinterpret_cast<PyObject*>(array_type)));
    Object module_name = QELPY_TRY(checked(PyModule_GetNameObject(module)));
    for (const Entry& entry : registration_order()) QELPY_TRY(add_function(module, module_name.get(), entry.def));
    QELPY_TRY(add_string(module, "__version__", "0.0.6"));
    QELPY_TRY(add_string(module, "_build_profile", "release"));
    // Reachable by name so that a program can catch it; not listed in `__all__`, whose names are fixed.
    PyObject* panic_type = QELPY_TRY(util::panic_exception_type());
    if (PyModule_AddObjectRef(module, "PanicException", panic_type) < 0) return fetch_err();
    return register_shutdown_hook();
}

int module_exec(PyObject* module) {
    return util::py_entry_status([&] { return exec_module(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The main interpreter only: an isolated sub-interpreter refuses the module before it runs, a legacy one in
    // module_exec.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "qel", MODULE_DOC, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace qelpy

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qel() {
    return PyModuleDef_Init(&qelpy::module_def);
}

// The blocks the calling thread's reads have decoded, under a C name the module exports (not a name of the module):
// the tests count what a read decodes through it.
extern "C" __attribute__((visibility("default"))) std::uint64_t qel_blocks_decoded_on_this_thread() {
    return qel::storage::block::blocks_decoded_on_this_thread();
}
