// The plan of the reads of an input read in place (a NumPy array): its tiles are views at its strides, and its reads.
#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction::plan_steps {

WalkPlan plan_in_place(const PlanArgs& a) {
    const std::size_t ndim = a.ndim();
    DimDyn box_tile = a.box_tile();
    const WalkRun run = walk_run(a.in_shape, a.reduced_dims, a.in_place, a.layout_order());
    const bool pausing = pauses(a.kernel.tiling);
    if (pausing) {
        // A tile of an input read in place is a view, which costs no memory: a kernel that pauses takes
        // read_bytes_bound_factor times as many elements of its reduced dimensions (innermost first) in each, so that
        // it pauses and walks a tile that much less often.
        std::uint64_t factor = a.tuning.read_bytes_bound_factor;
        for (std::size_t k = ndim; k-- > 0 && factor > 1;) {
            const std::uint8_t d = run.order[k];
            if (!a.reduced_dims[d] || box_tile[d] == 0 || box_tile[d] >= a.in_shape[d]) continue;
            const std::uint64_t grown = box_tile[d] > a.in_shape[d] / factor ? a.in_shape[d] : box_tile[d] * factor;
            factor /= std::max<std::uint64_t>(grown / box_tile[d], 1);
            box_tile[d] = grown;
        }
    } else if (a.kernel.tiling != Tiling::any_grouping) {
        // A kernel whose value depends on its tiles groups an output's elements as the whole read does. One whose value
        // is the same in any grouping keeps the tile of the cache's read size: the whole read's tiles follow the
        // input's read size (argmax along the rows of 150,000 x 120 f64 in memory at read size 512: 2.5x the default's
        // time).
        cut_as_whole_read(a, run.pairwise_dims, box_tile, false);
    }
    WalkPlan plan = plan_walk_of(run, a.in_shape, a.reduced_dims, box_tile, pausing);
    plan.read_extents = plan.tile_extents;
    plan.strategy = ReadStrategy::in_place;
    return plan;
}

}  // namespace qel::ops::reduction::plan_steps
