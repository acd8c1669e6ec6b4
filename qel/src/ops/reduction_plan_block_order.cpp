// The plans of the reads of a kernel that pauses and takes its lines in any order, where its tiles come in block
// order and its runs are kept in the store of their pieces (TreeStore): compact storage whose reads of stretches would
// outgrow the cache or the bound, and a broadcast whose repeated reduced dimensions the stretches cut.
#include <algorithm>

#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction::plan_steps {

namespace {

// The walk with the heuristic's tiles in block order (`tile_extents`; `stretched` is the plan with tiles cut to
// stretches), where each output's elements form one run that those tiles cut into lines long enough (see TreeStore);
// none elsewhere. `narrow`: the blocks' rows are narrower than a cache line, and the tiles are kept within
// scatter_narrow_bytes instead of holding scatter_segment positions of each line.
std::optional<WalkPlan> block_order_walk(const PlanArgs& a, std::span<const std::uint32_t> block_shape,
                                         DimDyn tile_extents, const WalkPlan& stretched, bool narrow) {
    const std::span<const std::uint64_t> in_shape = a.in_shape;
    const ReadTuning& tuning = a.tuning;
    // Tiles of whole blocks, so that each block lies in one.
    const std::optional<DimDyn> whole =
        storage::params::whole_blocks(tile_extents, block_shape, in_shape, a.item_size(), a.bound);
    if (!whole) return std::nullopt;
    tile_extents = *whole;
    for (std::size_t i = 0; i < a.ndim(); ++i) {
        const bool in_run =
            std::ranges::find(stretched.pairwise_dims, static_cast<std::uint8_t>(i)) != stretched.pairwise_dims.end();
        if (a.reduced_dims[i] && in_shape[i] > 1 && !in_run) return std::nullopt;
    }
    WalkPlan plan = plan_walk(in_shape, a.reduced_dims, std::nullopt, a.layout_order(), tile_extents, false);
    std::uint64_t stride = 1;
    for (std::uint8_t d : plan.pairwise_dims) {
        if (plan.tile_extents[d] < in_shape[d]) {
            std::uint64_t line = 0, segment = 0;
            if (__builtin_mul_overflow(stride, in_shape[d], &line) ||
                __builtin_mul_overflow(stride, plan.tile_extents[d], &segment)) {
                return std::nullopt;
            }
            if (line < tuning.scatter_min_line || (segment < tuning.scatter_min_segment && !narrow)) {
                return std::nullopt;
            }
            // Tiles that hold scatter_segment positions of each line (whole blocks more along the cut dimension, as
            // far as the bound lets them), so that most of a segment folds in whole fold blocks.
            std::uint64_t bytes = a.item_size();
            for (std::uint64_t e : plan.tile_extents) bytes *= e;  // whole_blocks checked it
            const std::uint64_t tile_bound = narrow ? std::min(a.bound, tuning.scatter_narrow_bytes) : a.bound;
            const std::uint64_t factor = std::min((tuning.scatter_segment + segment - 1) / segment,
                                                  std::max<std::uint64_t>(tile_bound / bytes, 1));
            plan.tile_extents[d] = std::min(in_shape[d], plan.tile_extents[d] * factor);
            // Narrow blocks of many rows leave room in the tile for few of them side by side: segments of a few
            // positions each, as many as the elements over a few, would cost more than the stretches.
            if (narrow && stride * plan.tile_extents[d] < tuning.narrow_min_segment) return std::nullopt;
            plan.read_extents = plan.tile_extents;
            plan.line_len = line;
            return plan;
        }
        stride *= in_shape[d];
    }
    return std::nullopt;
}

}  // namespace

// Compact storage whose reads of stretches outgrow the cache or the bound: tiles of whole blocks in block order, their
// runs kept in the store; none where the stretches stay (see block_order_walk).
std::optional<WalkPlan> plan_block_order(const PlanArgs& a, const Stretched& stretched) {
    const WalkPlan& plan = stretched.plan;
    const std::span<const std::uint32_t> block_shape = a.block_shape();
    bool narrow = false;
    for (std::size_t k = a.ndim(); k-- > 0;) {
        const std::uint8_t d = plan.order[k];
        if (a.in_shape[d] <= 1) continue;
        narrow =
            d < block_shape.size() &&
            std::min<std::uint64_t>(std::max<std::uint32_t>(block_shape[d], 1), plan.read_extents[d]) * a.item_size() <
                a.tuning.narrow_row_bytes;
        break;
    }
    // A read of stretches that outgrows the cache (or the bound, where its blocks would be decoded again) is folded
    // in block order instead.
    const std::uint64_t stripe = narrow ? a.tuning.scatter_narrow_bytes : a.tuning.scatter_stripe_bytes;
    if (a.bytes_of(plan.read_extents) <= std::min(a.bound, stripe)) return std::nullopt;
    return block_order_walk(a, block_shape, stretched.box_tile, plan, narrow);
}

// The walk over an input that repeats a reduced dimension outside the one where the stretches cut the runs (a
// broadcast: a read along it costs what one element of it costs, a view of the same values): the stretched plan's
// tiles, each a segment of one repeat's line, in reads whole along the repeated dimensions, as far as the bound lets
// them, so that the blocks under a stretch are read once for all its repeats instead of once per repeat; none where no
// such dimension is cut.
std::optional<WalkPlan> plan_repeats(const PlanArgs& a, const Stretched& stretched) {
    const WalkPlan& plan = stretched.plan;
    const std::span<const std::uint64_t> in_shape = a.in_shape;
    const auto repeats = [&](std::uint8_t d) {
        return a.reduced_dims[d] && in_shape[d] > 1 && repeats_dim(a.weights(), d);
    };
    bool cut_repeat = false;
    for (std::size_t k = 0; k < std::min(plan.cut, a.ndim()); ++k) {
        const std::uint8_t d = plan.order[k];
        cut_repeat = cut_repeat || (repeats(d) && plan.tile_extents[d] < in_shape[d]);
    }
    if (!cut_repeat) return std::nullopt;
    std::optional<WalkPlan> walk = block_order_walk(a, {}, plan.tile_extents, plan, false);
    if (!walk || !std::ranges::equal(walk->order, plan.order)) return std::nullopt;
    std::uint64_t bytes = a.item_size();
    for (std::uint64_t e : walk->read_extents) bytes *= e;  // block_order_walk checked it
    for (std::uint8_t d : walk->order) {
        if (!repeats(d) || walk->tile_extents[d] >= in_shape[d]) continue;
        const std::uint64_t fit = std::min(in_shape[d], std::max<std::uint64_t>(a.bound / bytes, 1));
        bytes *= fit;
        walk->read_extents[d] = fit;
    }
    return walk;
}

}  // namespace qel::ops::reduction::plan_steps
