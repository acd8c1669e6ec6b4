// The dispatch tables and bodies of `var` and `std`: one exact entry per element type, each building a
// `Variance` or `StandardDeviation` node with the caller's `ddof`. (The standard deviation's namespace is
// `std_dev`: a namespace `std` here would hide the standard library's.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/ops/common/dispatch.hpp"
#include "src/util/dims.hpp"

namespace qelpy::ops::reduction::var {

// The dimensions to reduce (normalised, in the caller's order, repeats kept: the node refuses them) and the
// delta degrees of freedom, unchecked.
struct DispatchArgs {
    util::DimList<std::size_t> dims;
    double ddof = 0.0;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `var` and of `Array.var`: `array` (borrowed) reduced over `dim` (None: every dimension), with
// `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim, double ddof);

}  // namespace qelpy::ops::reduction::var

namespace qelpy::ops::reduction::std_dev {

struct DispatchArgs {
    util::DimList<std::size_t> dims;
    double ddof = 0.0;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `std` and of `Array.std`, as `var`'s.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim, double ddof);

}  // namespace qelpy::ops::reduction::std_dev
