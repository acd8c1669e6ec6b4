// The dispatch tables and bodies of `max`, `min`, `all` and `any`, with their module functions and `Array`
// methods: `max` and `min` have one exact entry per element type but the complex ones, `all` and `any` one
// entry that casts any array to bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/ops/common/dispatch.hpp"
#include "src/util/dims.hpp"

namespace qelpy::ops::reduction {

namespace max {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `max` and of `Array.max`: `array` (borrowed) reduced over `dim` (None: every dimension), with
// `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace max

namespace min {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `min` and of `Array.min`: `array` (borrowed) reduced over `dim` (None: every dimension), with
// `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace min

namespace all {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `all` and of `Array.all`: `array` (borrowed) reduced over `dim` (None: every dimension), with
// `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace all

namespace any {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `any` and of `Array.any`: `array` (borrowed) reduced over `dim` (None: every dimension), with
// `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace any

namespace extrema {

// The module functions `max`, `min`, `all`, `any` and the `Array` methods of the same names.
std::span<PyMethodDef> functions();
std::span<PyMethodDef> methods();

}  // namespace extrema

}  // namespace qelpy::ops::reduction
