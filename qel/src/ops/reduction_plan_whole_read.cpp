// The plan of the reads of a kernel that does not pause, over an input not read in place: one whose value depends on
// its tiles (the variance) has its reduced dimensions cut as the whole read cuts them, so that every box folds an
// output alike; so does one whose value is the same in any grouping, but where it takes whole blocks.
#include <algorithm>

#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction::plan_steps {

WalkPlan plan_whole_read_cuts(const PlanArgs& a) {
    DimDyn box_tile = a.box_tile();
    const WalkRun run = walk_run(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order());
    const bool any_grouping = a.kernel.tiling == Tiling::any_grouping;
    if (any_grouping && !a.compact()) room_from_repeats(a, run.pairwise_dims, box_tile);
    // A kernel whose value is the same in any grouping takes tiles of whole blocks where the heuristic's tiles are
    // small (regroup_tile_min), so that it does not pay for a region and a walk per few elements; so does one whose
    // value depends on its tiles where they are small: its reduced dimensions are then cut as the whole read's tiles
    // of whole blocks cut them, so that every box still folds an output alike. Both take whole blocks as well where
    // the heuristic's tiles cut the blocks of compact storage (blocks larger than the read size): the read would keep
    // each block decoded until its last piece is taken, and a walk that comes back to a block only after the others
    // keeps them all, a copy of the array.
    const bool small_or_cutting = a.small_or_cutting(box_tile);
    if (small_or_cutting) a.to_whole_blocks(box_tile);
    // Its tiles of whole blocks free a kernel whose value is the same in any grouping from the cuts of the whole read.
    const bool regrouped = any_grouping && small_or_cutting;
    if (!regrouped) cut_as_whole_read(a, run.pairwise_dims, box_tile, !any_grouping);
    WalkPlan plan = plan_walk(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order(), box_tile, false);
    // A kernel whose value is the same in any grouping and order reads the repeats of a broadcast's reduced dimensions
    // together, as far as the bound lets it, so that the blocks under a tile are read once for all its repeats; its
    // tiles stay as they are. A derived input (an expression) holds its own inputs' reads of the same box beside its
    // result, in elements of up to wide_item_bytes: the bound counts such elements.
    if (any_grouping && !a.compact()) {
        const bool derived = (a.in_spec.tag() & storage::params::SPEC_TAG_LEAF) == 0;
        const std::uint64_t within = derived ? a.bound / a.tuning.wide_item_bytes * a.item_size() : a.bound;
        for (std::uint8_t d : plan.order) {
            if (!a.reduced_dims[d] || plan.read_extents[d] >= a.in_shape[d] || !repeats_dim(a.weights(), d)) continue;
            plan.read_extents[d] =
                std::max(plan.read_extents[d], std::min(a.in_shape[d], fit_within(plan, a, d, within)));
        }
    }
    bound_reads(plan, a);
    return plan;
}

}  // namespace qel::ops::reduction::plan_steps
