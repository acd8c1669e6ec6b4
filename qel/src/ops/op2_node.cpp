// What every two-input node shares: the shape error and the derivation of its layout hints.
#include "qel/src/ops/op2_node.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "qel/src/util/per_thread.hpp"

namespace qel::ops::op2 {

Error shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return Error{ErrorKind::InvalidArgument, fmt::format("Op2 shape mismatch between `a` [{}] and `b` [{}]",
                                                         fmt::join(a, ", "), fmt::join(b, ", "))};
}

namespace {

namespace params = storage::params;

// The last pair of hints combined on a thread, and the result.
struct LastCombined {
    params::ArraySpecDynamic first;
    params::ArraySpecDynamic second;
    params::ArraySpecDynamic combined;
    bool valid = false;
};

// Item by item: the lists hold a few items, fewer than a call to memcmp costs.
template <class V>
bool same_items(const V& a, const V& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Every field equal, costs by their bits, so that a kept result is only reused for exactly the same inputs.
bool same_hints(const params::ArraySpecDynamic& a, const params::ArraySpecDynamic& b) {
    return std::bit_cast<std::uint32_t>(a.elementwise_cost) == std::bit_cast<std::uint32_t>(b.elementwise_cost) &&
           a.fixed_dims == b.fixed_dims && same_items(a.block_shape, b.block_shape) &&
           same_items(a.weights, b.weights) && same_items(a.scale_order, b.scale_order) &&
           same_items(a.layout_order, b.layout_order);
}

}  // namespace

storage::params::ArraySpecDynamic two_input_hints(const storage::params::ArraySpecDynamic& first,
                                                  const storage::params::ArraySpecDynamic& second) {
    // Expressions combine the same pair of hints over and over (every call over arrays of one shape): the last
    // pair combined on this thread and its result are kept.
    LastCombined& last = util::per_thread<LastCombined>();
    if (last.valid && same_hints(last.first, first) && same_hints(last.second, second)) return last.combined;
    const std::array<params::ElementwiseHints, 2> hints = {first.elementwise_hints(), second.elementwise_hints()};
    const std::array<params::BlockLayout, 2> layouts = {first.block_layout(), second.block_layout()};
    params::ArraySpecDynamic combined(params::combine_block_layout(layouts), params::combine_elementwise_hints(hints));
    last.first = first;
    last.second = second;
    last.combined = combined;
    last.valid = true;
    return combined;
}

}  // namespace qel::ops::op2
