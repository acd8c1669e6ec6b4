// The module-function wrapper shared by the two-operand op families: bind (a, b), run the body, wrap.
#pragma once

#include <string_view>

#include "src/array.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::common::binary_function {

using Body = PyResult<array::CoreArray> (*)(PyObject*, PyObject*);

inline constexpr std::string_view BINARY_PARAMETERS[] = {"a", "b"};

template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* pyfunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [a, b] = QELPY_TRY(DESCRIPTION.bind<2>(args, nargs, kwnames));
        return array::new_array(QELPY_TRY(BODY(a, b)));
    });
}

template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyCFunction fastcall() {
    return util::fastcall_function(pyfunction<BODY, DESCRIPTION>);
}

}  // namespace qelpy::ops::common::binary_function
