// The extension module `qel`: module definition and its execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qelpy {

namespace {

constexpr const char* MODULE_DOC = "Multi-dimensional compressed arrays, evaluated lazily.";

int module_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", "0.0.6") < 0) return -1;
    if (PyModule_AddStringConstant(module, "_build_profile", "release") < 0) return -1;
    return 0;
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
