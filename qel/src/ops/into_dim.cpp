// The fixed-rank view's refusal.
#include "qel/src/ops/into_dim.hpp"

#include <fmt/format.h>

namespace qel::ops::into_dim {

// Called by `IntoDim::create` when the rank is not N: shape {2, 3} with N = 1 reports "[2, 3]" and
// "ndim=1"; a rank-0 shape prints as "[]".
Error fail_into_dim(std::span<const std::uint64_t> shape, std::size_t ndim) {
    return Error(
        ErrorKind::InvalidShapeOperation,
        fmt::format("Cannot convert array with shape [{}] to dimension with ndim={}", fmt::join(shape, ", "), ndim));
}

}  // namespace qel::ops::into_dim
