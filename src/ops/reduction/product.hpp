// The dispatch table and body of `product`: one exact entry per element type but bool, each building a
// `Product` node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/ops/common/dispatch.hpp"
#include "src/util/dims.hpp"

namespace qelpy::ops::reduction::product {

// The dimensions to reduce: normalised, in the caller's order, repeats kept (the node refuses them).
struct DispatchArgs {
    util::DimList<std::size_t> dims;
};

common::dispatch::OpDescriptor<1, DispatchArgs> build_dispatch_table();

inline constexpr common::dispatch::TableCell<&build_dispatch_table> DISPATCH_TABLE{};

// The body of `product` and of `Array.prod`: `array` (borrowed) reduced over `dim` (None: every
// dimension), with `keepdim` the reduced dimensions kept as length-1 dimensions.
PyResult<common::dispatch::CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                           bool keepdim);

}  // namespace qelpy::ops::reduction::product
