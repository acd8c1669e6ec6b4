// The floating-point class predicates `is_nan`, `is_finite` and `is_infinite`: their bodies, dispatch tables,
// module functions and `Array` methods.
#pragma once

#include <span>

#include "src/util/error.hpp"

namespace qelpy::ops::logical1 {

// The operand goes through the predicate's table (f16, f32 and f64 exactly); the result is a lazy bool array.
std::span<PyMethodDef> functions();
// `is_finite`, `is_infinite`, `is_nan`, in the class's order.
std::span<PyMethodDef> methods();

}  // namespace qelpy::ops::logical1
