// What every two-input node shares: the shape error and the derivation of its layout hints.
#include "qel/src/ops/op2.hpp"

#include <array>

#include <fmt/format.h>

namespace qel::ops::op2 {

// Builds the error and returns it without comparing the shapes, so the caller must already know
// that they differ. Shapes {2, 3} and {3} read "`a` [2, 3] and `b` [3]"; an empty shape prints as
// [].
Error shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return Error{ErrorKind::InvalidArgument, fmt::format("Op2 shape mismatch between `a` [{}] and `b` [{}]",
                                                         fmt::join(a, ", "), fmt::join(b, ", "))};
}

storage::params::ArraySpecDynamic two_input_hints(const storage::params::ArraySpecDynamic& first,
                                                  const storage::params::ArraySpecDynamic& second) {
    namespace params = storage::params;
    // Both arrays list the first input before the second, so that index i means the same operand
    // in each combination.
    const std::array<params::ElementwiseHints, 2> hints = {first.elementwise_hints(), second.elementwise_hints()};
    const std::array<params::BlockLayout, 2> layouts = {first.block_layout(), second.block_layout()};
    return params::ArraySpecDynamic(params::combine_block_layout(layouts), params::combine_elementwise_hints(hints));
}

}  // namespace qel::ops::op2
