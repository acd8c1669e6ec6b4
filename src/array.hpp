// The Python class `Array` and the conversion of the `params` dictionary into array parameters.
#pragma once

#include "qel/src/storage/params.hpp"
#include "src/util/error.hpp"

namespace qelpy::array {

// The `params` dictionary (borrowed; null for none) as array parameters. Every type check and the
// unexpected-key check come before any value check; the setters run in a fixed order.
PyResult<qel::storage::params::ArrayParams> resolve_array_params(PyObject* params);

}  // namespace qelpy::array
