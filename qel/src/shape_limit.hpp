// The largest shapes an array may have; checked wherever a shape is made.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/error.hpp"

namespace qel::error {

// As in NumPy: the product of the nonzero extents at most 2^63 - 1, so that every position, length and
// element count fits a signed index (also once a zero extent is removed or reduced away), and times the
// itemsize within u64. Gives the array's size in bytes; the refusal is the shape overflow's.
Result<std::uint64_t> check_shape_limit(std::span<const std::uint64_t> shape, std::uint16_t itemsize);

}  // namespace qel::error
