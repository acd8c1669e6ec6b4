// Scaling of a read-region shape toward an element budget.
#pragma once

#include <cstdint>
#include <span>

namespace qel::util {

// A dimension's weight as a share of 65535 (65535 = 1.0).
using ScaleWeight = std::uint16_t;

// Adjusts `shape` in place: clamps each dimension of `order` to its region extent, shrinks along `order`
// (lightest first) until the product is at most `max`, grows in whole multiples along the reversed order
// up to 2 * max (weighted dimensions) or `min` (weight 0), and gives a dimension that covers its region
// the whole-shape extent. `shape`, `region`, `whole`, `weights` have one entry per dimension.
void scale_read_shape(std::span<std::uint64_t> shape, std::span<const std::uint64_t> region,
                      std::span<const std::uint64_t> whole, std::uint64_t min, std::uint64_t max,
                      std::span<const ScaleWeight> weights, std::span<const std::uint8_t> order);

}  // namespace qel::util
