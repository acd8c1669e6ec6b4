// The index reductions `argmax` and `argmin`: their dispatch tables and bodies, the `keepdim` step of a single
// reduced dimension, and their module functions and `Array` methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/storage/any.hpp"
#include "src/ops/common/dispatch.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::reduction {

// The result of a reduction over `dim` with a length-1 dimension at the reduced position.
PyResult<qel::storage::any::ArrayStorageAny> keepdim_after_reduction(qel::storage::any::ArrayStorageAny result,
                                                                     std::size_t dim);

// The module functions `argmax` and `argmin`, and the `Array` methods of the same names.
std::span<PyMethodDef> arg_functions();
std::span<PyMethodDef> arg_methods();

}  // namespace qelpy::ops::reduction

namespace qelpy::ops::reduction::argmax {

// The one reduced dimension, normalised.
struct DispatchArgs {
    std::size_t dim;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `argmax` and of `Array.argmax`: `array` (borrowed) reduced over `dim` (None: only for a
// one-dimensional array), with `keepdim` the reduced dimension kept with length 1.
PyResult<common::dispatch::CoreArray> body(PyObject* array, std::optional<std::int32_t> dim, bool keepdim);

}  // namespace qelpy::ops::reduction::argmax

namespace qelpy::ops::reduction::argmin {

struct DispatchArgs {
    std::size_t dim;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// As argmax::body, for the smallest element.
PyResult<common::dispatch::CoreArray> body(PyObject* array, std::optional<std::int32_t> dim, bool keepdim);

}  // namespace qelpy::ops::reduction::argmin
