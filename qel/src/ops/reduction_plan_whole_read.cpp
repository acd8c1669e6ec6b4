// The plan of the reads of a kernel that does not pause, over an input not read in place: one whose value depends on
// its tiles (the variance) has its reduced dimensions cut as the whole read cuts them, so that every box folds an
// output alike; so does one whose value is the same in any grouping, but where it takes whole blocks.
#include <algorithm>

#include "qel/src/ops/reduction_plan_steps.hpp"

namespace qel::ops::reduction::plan_steps {

namespace {

// Grows `tile` to whole blocks of the compact storage under an expression, narrowing its kept dimensions to a block's
// extent (innermost first) where whole blocks outgrow the bound. Where none fits, the tile is narrowed all the same,
// and what its kept dimensions gave up goes to its reduced ones (innermost first), so that it holds as many elements.
void whole_blocks_under(const PlanArgs& a, DimDyn& tile) {
    const std::span<const std::uint32_t> blocks = a.blocks_under;
    if (!a.cuts_blocks(tile, blocks)) return;
    DimDyn narrowed = tile;
    for (std::size_t k = a.ndim() + 1; k-- > 0;) {
        if (k < a.ndim() && !a.reduced_dims[k] && k < blocks.size()) {
            narrowed[k] = std::min<std::uint64_t>(narrowed[k], std::max<std::uint32_t>(blocks[k], 1));
        }
        if (std::optional<DimDyn> whole =
                storage::params::whole_blocks(narrowed, blocks, a.in_shape, a.item_size(), a.bound)) {
            tile = *whole;
            return;
        }
    }
    std::uint64_t room =
        std::max<std::uint64_t>(a.bytes_of(tile) / std::max<std::uint64_t>(a.bytes_of(narrowed), 1), 1);
    const DimOrder order = walk_run(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order()).order;
    for (std::size_t k = order.size(); k-- > 0 && room > 1;) {
        const std::uint8_t d = order[k];
        if (!a.reduced_dims[d] || narrowed[d] == 0) continue;
        const std::uint64_t grown = narrowed[d] > a.in_shape[d] / room ? a.in_shape[d] : narrowed[d] * room;
        room /= std::max<std::uint64_t>(grown / narrowed[d], 1);
        narrowed[d] = grown;
    }
    tile = narrowed;
}

// Cuts `tile` to the bound, outermost dimension of the layout first, each to a multiple of the blocks (those under an
// expression where known, else the hints), and to one block at least.
void cut_to_bound_at_blocks(const PlanArgs& a, DimDyn& tile) {
    const std::span<const std::uint32_t> blocks = a.blocks_under.empty() ? a.block_shape() : a.blocks_under;
    for (std::uint8_t d : walk_run(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order()).order) {
        if (a.bytes_of(tile) <= a.bound) break;
        const std::uint64_t rest = std::max<std::uint64_t>(a.bytes_of(tile) / std::max<std::uint64_t>(tile[d], 1), 1);
        const std::uint64_t block = d < blocks.size() ? std::max<std::uint32_t>(blocks[d], 1) : 1;
        tile[d] = std::min(tile[d], std::max(a.bound / rest / block * block, block));
    }
}

}  // namespace

// The outputs a tile of a kernel that steps each output's elements in order takes side by side, at least: its level's
// lanes, several chains of them at once.
constexpr std::uint64_t IN_ORDER_OUTPUTS = 16;

// The tile of a kernel that does not pause over the stored blocks that its reads decode, whatever the read size: one
// block, grown by whole blocks along the kept dimensions to stored_tile_bytes of the stored elements (and along the
// reduced ones to regroup_tile_min), or, where a block under an expression holds more than that (a reshape's rows over
// a block row of its input), cut to it along the walk's outermost dimensions; within the bound. Each block is then
// taken in as few pieces as the cache lets a tile hold, and a kernel whose value depends on its tiles groups an
// output's elements alike at every read size. None where the blocks are unknown, or where a block outgrows the bound
// and the read does not keep the blocks under a block row (reads that come back to them are bands, whose tiles follow
// the bound).
std::optional<DimDyn> stored_tile(const PlanArgs& a, const WalkRun& run) {
    const DimOrder& order = run.order;
    const std::span<const std::uint32_t> blocks = a.stored_blocks();
    const std::size_t ndim = a.ndim();
    if (ndim == 0 || blocks.size() != ndim || order.size() != ndim) return std::nullopt;
    DimDyn tile, row;
    for (std::size_t d = 0; d < ndim; ++d) {
        tile.push(std::clamp<std::uint64_t>(blocks[d], 1, std::max<std::uint64_t>(a.in_shape[d], 1)));
        row.push(a.in_shape[d]);
    }
    row[order[0]] = tile[order[0]];
    const std::uint64_t item = std::max(a.item_size(), a.stored_item_size());
    const auto stored_bytes = [&](const DimDyn& t) {
        std::uint64_t bytes = item;
        for (std::uint64_t e : t) {
            if (__builtin_mul_overflow(bytes, e, &bytes)) return UINT64_MAX;
        }
        return bytes;
    };
    // Where the read keeps the blocks under a block row of them: a kernel whose value depends on its tiles asks whether
    // the largest budget holds them, so that every box that holds an output folds it alike.
    const bool kept = !a.compact() && (a.kernel.tiling == Tiling::fixed_groups
                                           ? storage::block_cache::blocks_under_bytes(a.in_shape, row, blocks, item) <=
                                                 a.tuning.largest_budget
                                           : keeps_blocks_under(row, a));
    if (a.bytes_of(tile) > a.bound && !kept) return std::nullopt;
    // The stored elements a tile holds, and at most the bound's of the kernel's.
    const std::uint64_t within = std::min(a.tuning.stored_tile_bytes, a.bound / a.item_size() * item);
    // A kernel whose value depends on its tiles (the variance) and folds each output's elements in order (no pairwise
    // run: a kept dimension innermost) steps each output of a tile a dependent step an element: a block past `within`
    // of fewer outputs than such a tile takes side by side (one column) is taken in pieces along the reduced
    // dimensions (outermost first), which changes no value, so that several blocks' outputs step side by side below
    // (var(x, 0) of 150,000 x 120 in blocks of one column, 1.2 MB each: 3x max(x)), where the read keeps those blocks
    // within the least budget.
    const bool in_order_steps = a.kernel.tiling == Tiling::fixed_groups && run.pairwise_dims.empty();
    std::uint64_t block_outputs = 1, box_outputs = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (a.reduced_dims[d]) continue;
        block_outputs = std::min(block_outputs * tile[d], IN_ORDER_OUTPUTS);
        box_outputs = std::min(box_outputs * (d < a.region_extents.size() ? a.region_extents[d] : a.in_shape[d]),
                               IN_ORDER_OUTPUTS);
    }
    // Each block a tile takes a piece of stays decoded until its last piece: as many as the read keeps, at most.
    const std::uint64_t blocks_side_by_side = (box_outputs + block_outputs - 1) / block_outputs;
    const bool side_by_side = in_order_steps && block_outputs < box_outputs &&
                              stored_bytes(tile) <= std::min<std::uint64_t>(a.tuning.kept_blocks_bytes,
                                                                            storage::block_cache::DEFAULT_BUDGET) /
                                                        blocks_side_by_side;
    for (std::size_t k = 0; side_by_side && k < ndim && stored_bytes(tile) > within; ++k) {
        const std::uint8_t d = order[k];
        if (!a.reduced_dims[d]) continue;
        const std::uint64_t rest = std::max<std::uint64_t>(stored_bytes(tile) / tile[d], 1);
        tile[d] = std::clamp<std::uint64_t>(within / rest, 1, tile[d]);
    }
    if (stored_bytes(tile) <= within) {
        // A small block grows by whole blocks along the reduced dimensions to regroup_tile_min (whatever the box, so
        // that every box cuts an output's elements alike); then along the kept ones, within the box (more outputs a
        // tile, each block's piece folded across them). A few blocks along a reduced dimension (a few columns of each
        // row's run) fold slower than one.
        const DimDyn step = tile;
        DimDyn reduced_whole = tile, kept_whole = tile;
        for (std::size_t d = 0; d < ndim; ++d) {
            if (a.reduced_dims[d]) {
                reduced_whole[d] = a.in_shape[d];
            } else {
                kept_whole[d] = d < a.region_extents.size() ? a.region_extents[d] : a.in_shape[d];
            }
        }
        if (stored_bytes(tile) < a.tuning.regroup_tile_min) {
            storage::params::grow_band(tile.as_span(), order.as_span(), reduced_whole.as_span(), step.as_span(), item,
                                       std::min(within, a.tuning.regroup_tile_min));
        }
        // Compact storage's tiles of one block each are read straight from the decoded block: grown across blocks
        // along the kept dimensions, each would be a copy. Not where a kernel whose value depends on its tiles (the
        // variance) folds each output's elements in order (no pairwise run: a kept dimension innermost): one block's
        // piece of an output would continue its state one dependent step an element, where a tile across blocks steps
        // the outputs side by side.
        // Nor, over an expression, where a kernel whose value is the same in any grouping folds each output's elements
        // in order (a kept dimension innermost): a tile of one block folds its column along its vectors, where one
        // across blocks gathers their pieces side by side and folds a few outputs a step (max along the columns of an
        // expression over the guide's column blocks: 40,960 x 3 tiles took 1.3-1.8x one block's).
        const bool one_block = a.compact() || (run.pairwise_dims.empty() && a.kernel.tiling == Tiling::any_grouping);
        if (one_block && !in_order_steps && stored_bytes(step) >= a.tuning.regroup_tile_min) return tile;
        if (in_order_steps) {
            // Outputs side by side, as many as the box has up to IN_ORDER_OUTPUTS: the reduced dimensions are cut to
            // make room (outermost first), which changes no value, each output's elements stepping in order all the
            // same.
            std::uint64_t outputs = 1, box_outputs = 1;
            for (std::size_t d = 0; d < ndim; ++d) {
                if (a.reduced_dims[d]) continue;
                outputs *= tile[d];
                box_outputs *= kept_whole[d];
            }
            const std::uint64_t wanted = std::min(box_outputs, IN_ORDER_OUTPUTS);
            for (std::uint8_t d : order) {
                if (outputs >= wanted) break;
                if (!a.reduced_dims[d]) continue;
                const std::uint64_t rest = std::max<std::uint64_t>(stored_bytes(tile) / tile[d], 1);
                const std::uint64_t room = within / rest / ((wanted + outputs - 1) / outputs);
                tile[d] = std::clamp<std::uint64_t>(room, 1, tile[d]);
                break;
            }
        }
        for (std::size_t d = 0; d < ndim; ++d) {
            if (a.reduced_dims[d]) kept_whole[d] = tile[d];
        }
        storage::params::grow_band(tile.as_span(), order.as_span(), kept_whole.as_span(), step.as_span(), item, within);
        return tile;
    }
    // A block past it: cut where the read keeps the blocks under a block row (an expression's), else whole (a piece of
    // it would keep it decoded for the pieces that come back, or decode it again).
    if (!kept) return tile;
    for (std::uint8_t d : order) {
        const std::uint64_t bytes = stored_bytes(tile);
        if (bytes <= within) break;
        const std::uint64_t rest = std::max<std::uint64_t>(bytes / tile[d], 1);
        tile[d] = std::clamp<std::uint64_t>(within / rest, 1, tile[d]);
    }
    return tile;
}

// The tile of the read-size heuristic, where the stored blocks under the read do not give one (stored_tile).
DimDyn read_size_tile(const PlanArgs& a, const WalkRun& run) {
    DimDyn box_tile = a.box_tile();
    const bool any_grouping = a.kernel.tiling == Tiling::any_grouping;
    if (any_grouping && !a.compact()) room_from_repeats(a, run.pairwise_dims, box_tile);
    // An expression over compact storage whose tiles would cut its blocks (`blocks_under`) takes whole blocks too, and
    // where those outgrow the bound, its kept dimensions narrowed to a block's extent (innermost first). A table stored
    // column by column is then read a column at a time (cut along its rows below, where a column outgrows the bound:
    // the reads of a column follow one another, each block kept until its last piece), instead of in bands across all
    // its columns, each of which would decode every block again.
    if (any_grouping && !a.compact() && !a.blocks_under.empty()) whole_blocks_under(a, box_tile);
    // A kernel whose value is the same in any grouping takes tiles of whole blocks where the heuristic's tiles are
    // small (regroup_tile_min), so that it does not pay for a region and a walk per few elements; so does one whose
    // value depends on its tiles where they are small: its reduced dimensions are then cut as the whole read's tiles
    // of whole blocks cut them, so that every box still folds an output alike. Both take whole blocks as well where
    // the heuristic's tiles cut the blocks of compact storage (blocks larger than the read size): the read would keep
    // each block decoded until its last piece is taken, and a walk that comes back to a block only after the others
    // keeps them all, a copy of the array.
    const bool small_or_cutting = a.small_or_cutting(box_tile);
    if (small_or_cutting) a.to_whole_blocks(box_tile);
    // Whole blocks past the bound leave such a kernel the heuristic's tile, whose size follows the read size: one below
    // tile_min_bytes (a row across many column blocks at a read size of a few elements) grows along its outermost
    // dimension, within the block there, to that size, so that each tile pays for a region and a block look-up per
    // column for many rows, not one.
    if (any_grouping && small_or_cutting && a.bytes_of(box_tile) < a.tuning.tile_min_bytes && a.ndim() != 0) {
        const std::uint8_t d = run.order[0];
        const std::span<const std::uint32_t> blocks = a.stored_blocks().empty() ? a.block_shape() : a.stored_blocks();
        if (!a.reduced_dims[d] && box_tile[d] != 0 && d < blocks.size()) {
            const std::uint64_t line = std::max<std::uint64_t>(a.bytes_of(box_tile) / box_tile[d], 1);
            const std::uint64_t most =
                std::min<std::uint64_t>(d < a.region_extents.size() ? a.region_extents[d] : a.in_shape[d],
                                        std::max<std::uint32_t>(blocks[d], 1));
            box_tile[d] = std::max(box_tile[d], std::min(most, a.tuning.tile_min_bytes / line));
        }
    }
    // Its tiles of whole blocks free a kernel whose value is the same in any grouping from the cuts of the whole read.
    const bool regrouped = any_grouping && small_or_cutting;
    if (!regrouped) cut_as_whole_read(a, run.pairwise_dims, box_tile, !any_grouping);
    // A kernel whose value is the same in any grouping cuts a tile past the bound (an expression's, whose reads hold
    // its operands' beside it), outermost dimension of the layout first, at whole blocks: no block is then taken in
    // pieces by tiles that others come between.
    if (any_grouping && a.bytes_of(box_tile) > a.bound) cut_to_bound_at_blocks(a, box_tile);
    return box_tile;
}

WalkPlan plan_whole_read_cuts(const PlanArgs& a) {
    const WalkRun run = walk_run(a.in_shape, a.reduced_dims, std::nullopt, a.layout_order());
    const bool any_grouping = a.kernel.tiling == Tiling::any_grouping;
    DimDyn box_tile;
    if (const std::optional<DimDyn> stored = stored_tile(a, run)) {
        // Cut as the whole read cuts them along the reduced dimensions (the stored tile does not depend on the box),
        // within the box along the kept ones.
        box_tile = *stored;
        for (std::size_t d = 0; d < std::min(a.ndim(), a.region_extents.size()); ++d) {
            if (a.reduced_dims[d]) continue;
            box_tile[d] = std::clamp<std::uint64_t>(box_tile[d], 1, std::max<std::uint64_t>(a.region_extents[d], 1));
        }
    } else {
        box_tile = read_size_tile(a, run);
    }
    WalkPlan plan = plan_walk_of(run, a.in_shape, a.reduced_dims, box_tile, false);
    // A kernel whose value is the same in any grouping and order reads the repeats of a broadcast's reduced dimensions
    // together, as far as the bound lets it, so that the blocks under a tile are read once for all its repeats; its
    // tiles stay as they are.
    if (any_grouping && !a.compact()) {
        for (std::uint8_t d : plan.order) {
            if (!a.reduced_dims[d] || plan.read_extents[d] >= a.in_shape[d] || !repeats_dim(a.weights(), d)) continue;
            plan.read_extents[d] =
                std::max(plan.read_extents[d], std::min(a.in_shape[d], fit_within(plan, a, d, a.bound)));
        }
    }
    plan.strategy = ReadStrategy::whole_read_cuts;
    bound_reads(plan, a);
    return plan;
}

}  // namespace qel::ops::reduction::plan_steps
