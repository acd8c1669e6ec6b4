// The plan of the reads of a kernel that pauses, over an input not read in place: tiles of whole blocks cut so that
// each holds one stretch of each output's run, in reads of the stretches that follow one another in the walk.
#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction::plan_steps {

Stretched plan_stretched_tiles(const PlanArgs& a) {
    DimDyn box_tile = a.box_tile();
    const WalkRun run = walk_run(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order());
    if (!a.compact()) room_from_repeats(a, run.pairwise_dims, box_tile);
    tiles_over_kept_row(a, run, box_tile);
    return {plan_walk_of(run, a.in_shape, a.reduced_dims, box_tile, true), box_tile};
}

WalkPlan plan_stretches(const PlanArgs& a, Stretched stretched) {
    bound_reads(stretched.plan, a);
    return std::move(stretched.plan);
}

}  // namespace qel::ops::reduction::plan_steps
