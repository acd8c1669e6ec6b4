// The band planner of a reduction's reads: where the reads come back to stored blocks past what a read keeps, or hold
// cursors past their room, they are bands (boxes whose blocks stay decoded while the tiles inside take their pieces,
// grown by storage::params::grow_band), and each stored block is decoded once per band that overlaps it. It also cuts
// an expression's block rows past the largest budget into bands of as many rows as the budget holds.
#include <algorithm>

#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction {

namespace plan_steps {

namespace {

// Whether boxes of `extents` cut blocks of `block_shape`, the blocks under one are several, and they are more than a
// read keeps.
bool several_cut_past_budget(std::span<const std::uint64_t> extents, const PlanArgs& a,
                             std::span<const std::uint32_t> block_shape) {
    bool cuts = false, several = false;
    DimDyn under;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        const std::uint64_t e = extents[d], b = std::max<std::uint32_t>(block_shape[d], 1);
        cuts = cuts || (e < a.in_shape[d] && e < b);
        under.push(std::min(a.in_shape[d], (e + b - 1) / b * b));
        several = several || under[d] > b;
    }
    std::uint64_t bytes = a.stored_item_size();
    for (std::uint64_t e : under) {
        if (__builtin_mul_overflow(bytes, e, &bytes)) return cuts && several;
    }
    return cuts && several && bytes > a.tuning.kept_blocks_bytes;
}

// Tiles that hold each output's pairwise run of `plan` whole (the other reduced dimensions one element long) and as
// many elements of the kept dimensions, innermost first, as `bytes` holds; none where one run alone outgrows it.
std::optional<WalkPlan> whole_run_tiles(const WalkPlan& plan, const PlanArgs& a, std::uint64_t bytes) {
    WalkPlan bands = plan;
    std::uint64_t run = a.item_size();
    DimDyn whole;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        const bool in_run =
            std::ranges::find(plan.pairwise_dims, static_cast<std::uint8_t>(d)) != plan.pairwise_dims.end();
        bands.tile_extents[d] = in_run ? a.in_shape[d] : 1;
        whole.push(a.reduced_dims[d] ? bands.tile_extents[d] : a.in_shape[d]);
        if (in_run && __builtin_mul_overflow(run, a.in_shape[d], &run)) return std::nullopt;
    }
    if (run > bytes) return std::nullopt;
    DimDyn step;
    for (std::size_t d = 0; d < a.ndim(); ++d) step.push(1);
    storage::params::grow_band(bands.tile_extents.as_span(), plan.order.as_span(), whole.as_span(), step.as_span(),
                               a.item_size(), bytes);
    return bands;
}

// Whether each run of `plan` is one line of its reads, in the run's order: its dimensions are the innermost, whole,
// in the walk's order, and a read is one tile (a read is row-major).
bool runs_are_lines(const WalkPlan& plan, const PlanArgs& a) {
    const std::size_t ndim = a.ndim(), m = plan.pairwise_dims.size();
    if (m > ndim || !std::ranges::equal(plan.read_extents, plan.tile_extents)) return false;
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint8_t d = plan.pairwise_dims[k];
        if (d != ndim - m + k || plan.read_extents[d] != a.in_shape[d]) return false;
    }
    return true;
}

// Cursors past the bound (a cursor per row of tall column blocks, each row's run across all of them) give way to bands:
// tiles that hold the runs whole and no cursor, as many rows as the bound holds where each run is one line of the read
// (folded where it lies), else as half of it holds (the other half for the tile's copy into runs). Each block is then
// decoded once per band that overlaps it, and no run pauses. So do the cursors of reads that come back to blocks past
// what a read keeps, which each read decodes again: bands as large as the bound make those reads as few as it lets
// them be. False where no such tiles hold the runs whole within the bound.
bool whole_run_bands(WalkPlan& plan, const PlanArgs& a) {
    for (const std::uint64_t room : {a.bound, a.bound / 2}) {
        std::optional<WalkPlan> bands = whole_run_tiles(plan, a, room);
        if (!bands) continue;
        *bands = plan_walk(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order(), bands->tile_extents, true);
        bands->read_extents = bands->tile_extents;
        continue_runs(*bands, a);
        if (bands->runs_cut != RunsCut::none) return false;
        const bool lines = runs_are_lines(*bands, a);
        if (room == a.bound && !lines) continue;
        finish(*bands, a);
        if (lines) bands->memory.copy = 0;
        plan = *bands;
        return true;
    }
    return false;
}

// Reads that come back to such blocks and fold no run across them (each tile holds its runs whole, or the kernel does
// not pause) take as much of the kept dimensions as the bound lets them, innermost first, in the box: the tiles there,
// since a read lies inside a tile of the kept dimensions.
void kept_bands(WalkPlan& plan, const PlanArgs& a) {
    DimDyn whole, step;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        whole.push(a.reduced_dims[d] ? plan.read_extents[d] : std::max(plan.read_extents[d], a.region_extents[d]));
        step.push(plan.tile_extents[d]);
    }
    const DimDyn before = plan.read_extents;
    storage::params::grow_band(plan.read_extents.as_span(), plan.order.as_span(), whole.as_span(), step.as_span(),
                               a.item_size(), a.bound);
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        if (plan.read_extents[d] != before[d]) plan.tile_extents[d] = plan.read_extents[d];
    }
    finish(plan, a);
}

}  // namespace

bool comes_back(const WalkPlan& plan, const PlanArgs& a) {
    const std::span<const std::uint32_t> block_shape = a.stored_blocks();
    if (block_shape.size() < a.ndim()) return false;
    // The reads, and the outer blocks they lie in (a tile along the kept dimensions, whole along the reduced ones),
    // which the walk takes one after another: those that cut a block come back to it after the others.
    DimDyn outer = plan.read_extents;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        if (a.reduced_dims[d]) outer[d] = a.in_shape[d];
    }
    return several_cut_past_budget(plan.read_extents, a, block_shape) || several_cut_past_budget(outer, a, block_shape);
}

bool reads_are_bands(const WalkPlan& plan, const PlanArgs& a) { return a.compact() && comes_back(plan, a); }

bool grow_reads_into_bands(WalkPlan& plan, const PlanArgs& a) {
    // Reads of compact storage whose blocks span several of them along the walk (tall blocks under reads of a few
    // rows) are bands: they grow by whole tiles along the outermost dimension that they cut (whole inside it, so that
    // the tiles still come in the walk's order), as far as the bound lets them. Each block is then decoded once per
    // band that overlaps it, instead of kept for the reads that come back to it (unless the read keeps their block
    // row). So are the reads of an expression whose blocks under them are more than a read keeps: each read would
    // decode them again.
    if (!(a.compact() && !a.keeps_block_row()) && !comes_back(plan, a)) return false;
    const std::span<const std::uint32_t> block_shape = a.stored_blocks();
    bool cuts = false;
    for (std::size_t d = 0; d < std::min(a.ndim(), block_shape.size()); ++d) {
        cuts = cuts || plan.read_extents[d] < std::min<std::uint64_t>(block_shape[d], a.in_shape[d]);
    }
    if (!cuts) return false;
    // From the innermost dimension of the walk outwards, each reduced dimension to the whole input and each kept one
    // to the tile (the outer block the reads lie in), by whole tiles: the reads then hold the tiles in the walk's
    // order.
    DimDyn whole;
    for (std::size_t d = 0; d < a.ndim(); ++d) whole.push(a.reduced_dims[d] ? a.in_shape[d] : plan.tile_extents[d]);
    const DimDyn before = plan.read_extents;
    storage::params::grow_band(plan.read_extents.as_span(), plan.order.as_span(), whole.as_span(),
                               plan.tile_extents.as_span(), a.item_size(), a.bound);
    return plan.read_extents != before;
}

bool plan_bands(WalkPlan& plan, const PlanArgs& a) {
    // Over compact storage, finish has just asked (WalkPlan::bands).
    const bool back = a.compact() ? plan.bands : comes_back(plan, a);
    const std::uint64_t cursor_room = std::min<std::uint64_t>(a.bound, a.tuning.kept_blocks_bytes) / 2;
    if (plan.runs_cut == RunsCut::cursor && ((plan.memory.cursors > cursor_room && a.compact()) || back)) {
        if (!whole_run_bands(plan, a)) return false;
    } else if (back && plan.runs_cut == RunsCut::none && !a.in_place) {
        kept_bands(plan, a);
    } else {
        return false;
    }
    plan.strategy = ReadStrategy::bands;
    return true;
}

bool plan_lanes(WalkPlan& plan, const PlanArgs& a) {
    if (!pauses(a.kernel.tiling) || a.kernel.lane_shape == nullptr || a.in_place) return false;
    const std::size_t ndim = a.ndim();
    const std::span<const std::uint32_t> stored = a.stored_blocks();
    if (ndim == 0 || stored.size() != ndim) return false;
    const WalkRun run = walk_run(a.in_shape, a.reduced_dims, a.in_place, a.layout_order());
    if (run.pairwise_dims.size() != 1) return false;
    const std::uint8_t r = run.pairwise_dims[0];
    // Each position of the run a block of its own, and no other reduced dimension to walk.
    if (stored[r] != 1) return false;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (a.reduced_dims[d] && d != r && a.region_extents[d] != 1) return false;
    }
    // A visit a position: runs of many positions are folded better along their blocks.
    constexpr std::uint64_t LANE_POSITIONS_MAX = std::uint64_t{1} << 16;
    const std::uint64_t n = a.region_extents[r];
    if (n < 2 || n > LANE_POSITIONS_MAX) return false;
    // Where the blocks under the box are more than a read keeps (nor more than the largest budget): the reads would
    // come back to them.
    DimDyn under;
    for (std::size_t d = 0; d < ndim; ++d) {
        const std::uint64_t b = std::max<std::uint32_t>(stored[d], 1);
        under.push(std::min(a.in_shape[d], (a.region_extents[d] + b - 1) / b * b));
    }
    std::uint64_t under_bytes = a.stored_item_size();
    for (std::uint64_t e : under) {
        if (__builtin_mul_overflow(under_bytes, e, &under_bytes)) under_bytes = UINT64_MAX;
    }
    const LaneShape shape = a.kernel.lane_shape(n);
    const std::uint64_t per_output = static_cast<std::uint64_t>(shape.slots) * a.kernel.state_size;
    if (per_output == 0) return false;
    // Or where the reads keep every block under the box, past the cache, and lane cursors hold less than what the
    // reads hold besides: tiles across the blocks of several positions of the run (each tile gathered from all of
    // them), or runs' cursors in order past the cache (a leaf's fold block each, what every tile waits on).
    const bool come_back = under_bytes > std::min(a.tuning.kept_blocks_bytes, a.tuning.largest_budget);
    std::uint64_t outputs_under = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (!a.reduced_dims[d] && __builtin_mul_overflow(outputs_under, a.region_extents[d], &outputs_under)) {
            outputs_under = UINT64_MAX;
        }
    }
    std::uint64_t lane_bytes = 0;
    if (__builtin_mul_overflow(outputs_under, per_output, &lane_bytes)) lane_bytes = UINT64_MAX;
    const bool gathered =
        plan.tile_extents[r] > 1 && under_bytes > a.tuning.cursor_tile_bytes && lane_bytes < under_bytes;
    const bool cursors_larger = plan.memory.cursors > a.tuning.cursor_tile_bytes && a.kernel.cursor_size != nullptr &&
                                per_output < a.kernel.cursor_size(n);
    if (!come_back && !gathered && !cursors_larger) return false;
    // As many outputs a band as their lane cursors fit in the largest budget. A read of one position of them holds
    // less than their cursors (two states at least each): it is not bound by the read size, or a band would be cut to
    // rows of it and decode each block again.
    std::uint64_t outputs = std::max<std::uint64_t>(a.tuning.largest_budget / per_output, 1);
    DimDyn tile;
    for (std::size_t d = 0; d < ndim; ++d) tile.push(1);
    for (std::size_t k = ndim; k-- > 0;) {
        const std::uint8_t d = run.order[k];
        if (a.reduced_dims[d]) continue;
        const std::uint64_t e = std::max<std::uint64_t>(a.region_extents[d], 1);
        if (outputs >= e) {
            tile[d] = e;
            outputs /= e;
            continue;
        }
        // A band short of the box ends on whole blocks where it holds one.
        const std::uint64_t b = std::max<std::uint32_t>(stored[d], 1);
        tile[d] = outputs >= b ? outputs / b * b : std::max<std::uint64_t>(outputs, 1);
        break;
    }
    plan.order = run.order;
    plan.pairwise_dims = run.pairwise_dims;
    plan.tile_extents = tile;
    plan.read_extents = tile;
    plan.cut = ndim;
    plan.line_len = 0;
    plan.runs_cut = RunsCut::lanes;
    plan.pieces = std::nullopt;
    plan.bands = false;
    plan.strategy = ReadStrategy::lanes;
    std::uint64_t tile_outputs = 1;
    for (std::size_t d = 0; d < ndim; ++d) tile_outputs *= a.reduced_dims[d] ? 1 : tile[d];
    plan.memory = PlanMemory{};
    plan.memory.read = tile_outputs * a.item_size();
    plan.memory.cursors = tile_outputs * per_output;
    return true;
}

}  // namespace plan_steps

BlockRowBands block_row_bands(std::span<const std::uint64_t> in_shape, std::span<const std::uint64_t> box,
                              std::span<const std::uint32_t> stored, std::uint16_t stored_item,
                              std::span<const std::uint8_t> layout_order, bool compact, std::uint64_t largest_budget) {
    const std::size_t ndim = in_shape.size();
    BlockRowBands bands;
    if (stored.size() < ndim) return bands;
    bands.dim = layout_order.size() == ndim ? layout_order[0] : 0;
    DimDyn row(box);
    if (ndim != 0) row[bands.dim] = 1;
    bands.block_row_bytes = storage::block_cache::blocks_under_bytes(in_shape, row, stored, stored_item);
    if (compact || ndim == 0 || bands.block_row_bytes <= largest_budget) return bands;
    // As many rows as the largest budget holds, at the block row's bytes a row; the reads are then planned as over
    // blocks of a band's height.
    const std::uint64_t block_rows = std::min<std::uint64_t>(stored[bands.dim], in_shape[bands.dim]);
    const std::uint64_t row_bytes =
        std::max<std::uint64_t>(bands.block_row_bytes / std::max<std::uint64_t>(block_rows, 1), 1);
    bands.rows = std::max<std::uint64_t>(largest_budget / row_bytes, 1);
    bands.under_rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(bands.rows, stored[bands.dim]));
    storage::params::BlockShape under(stored);
    under[bands.dim] = bands.under_rows;
    bands.block_row_bytes = storage::block_cache::blocks_under_bytes(in_shape, row, under.as_span(), stored_item);
    return bands;
}

}  // namespace qel::ops::reduction
