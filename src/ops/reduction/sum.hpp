// The dispatch table and body of `sum`: one exact entry per element type, each building a `Sum` node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/ops/common/dispatch.hpp"
#include "src/util/dims.hpp"

namespace qelpy::ops::reduction::sum {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `sum` and of `Array.sum`: `array` (borrowed) reduced over `dim` (None: every
// dimension), with `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace qelpy::ops::reduction::sum
