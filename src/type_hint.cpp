// Restricted argument types.
#include "src/type_hint.hpp"

#include <string>

namespace qelpy::util {

// Reads the argument as a string, passing on that conversion's error, and maps two exact,
// case-sensitive spellings to their levels; "Strict" raises ValueError.
PyResult<type_hint::ArchiveValidation> FromPy<type_hint::ArchiveValidation>::extract(PyObject* obj) {
    const std::string text = QELPY_TRY(FromPy<std::string>::extract(obj));
    if (text == "minimal") return type_hint::ArchiveValidation::Minimal;
    if (text == "strict") return type_hint::ArchiveValidation::Strict;
    return raise(PyExc_ValueError, "invalid validation value: '{}'", text);
}

}  // namespace qelpy::util
