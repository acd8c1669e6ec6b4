// Argument types of the Python functions that are read from a restricted set of values.
#pragma once

#include <cstdint>

#include "src/util/convert.hpp"

namespace qelpy::type_hint {

// The `validation` argument of `read_array`: "minimal" or "strict" (exactly; None means strict).
enum class ArchiveValidation : std::uint8_t { Minimal = 0, Strict = 1 };

}  // namespace qelpy::type_hint

namespace qelpy::util {

// A `str` (else the binding layer's TypeError) that names a level; any other text raises ValueError
// "invalid validation value: '{}'".
template <>
struct FromPy<type_hint::ArchiveValidation> {
    static PyResult<type_hint::ArchiveValidation> extract(PyObject* obj);
};

}  // namespace qelpy::util
