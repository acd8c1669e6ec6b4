// What every two-input node shares: the shape error and the derivation of its layout hints.
#include "qel/src/ops/op2_node.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "qel/src/util/per_thread.hpp"

namespace qel::ops::op2 {

Error shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return Error{ErrorKind::InvalidArgument, fmt::format("Op2 shape mismatch between `a` [{}] and `b` [{}]",
                                                         fmt::join(a, ", "), fmt::join(b, ", "))};
}

namespace {

namespace params = storage::params;

// The last pair of hints combined on a thread and what it was combined from.
struct LastCombined {
    params::ArraySpecDynamic first;
    params::ArraySpecDynamic second;
    std::optional<params::ArraySpecDynamic> combined;
};

}  // namespace

storage::params::ArraySpecDynamic two_input_hints(const storage::params::ArraySpecDynamic& first,
                                                  const storage::params::ArraySpecDynamic& second) {
    // Expressions combine the same pair of hints over and over (every call over arrays of one shape): the last
    // pair combined on this thread and its result are kept.
    LastCombined& last = util::per_thread<LastCombined>();
    if (last.combined && last.first == first && last.second == second) return *last.combined;
    const std::array<params::ElementwiseHints, 2> hints = {first.elementwise_hints(), second.elementwise_hints()};
    const std::array<const params::ArraySpecDynamic*, 2> operands = {&first, &second};
    params::ArraySpecDynamic combined(params::combine_operand_layouts(operands),
                                      params::combine_elementwise_hints(hints));
    last.combined.reset();
    last.first = first;
    last.second = second;
    last.combined = combined;
    return combined;
}

}  // namespace qel::ops::op2
