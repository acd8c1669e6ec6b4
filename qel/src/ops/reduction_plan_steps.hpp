// The pieces that the planners of a reduction's reads share (reduction_plan*.cpp), and the planner of each strategy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/ops/reduction_plan.hpp"

namespace qel::ops::reduction::plan_steps {

using storage::params::DimOrder;

// What every planner of a read takes (see plan_read).
struct PlanArgs {
    const storage::params::ArraySpec& in_spec;
    std::span<const std::uint64_t> in_shape;
    const ReducedDims& reduced_dims;
    std::optional<std::span<const std::size_t>> in_place;
    std::span<const std::uint64_t> region_extents;
    const ReadPlanKernel& kernel;
    std::uint64_t bound;
    const ReadTuning& tuning;
    // The blocks of the compact storage under an expression (see plan_read).
    std::span<const std::uint32_t> blocks_under;
    std::uint16_t blocks_under_item = 0;
    bool blocks_under_reshaped = false;
    bool blocks_under_viewed = false;

    std::size_t ndim() const { return in_shape.size(); }
    std::uint16_t item_size() const { return kernel.item_size; }
    std::span<const std::uint8_t> layout_order() const { return in_spec.dynamic().layout_order.as_span(); }
    std::span<const std::uint32_t> block_shape() const { return in_spec.block_shape().as_span(); }
    std::span<const storage::params::ScaleWeight> weights() const { return in_spec.dynamic().weights.as_span(); }
    // Compact storage, whose blocks are stored (the blocks of other inputs are hints).
    bool compact() const { return (in_spec.tag() & storage::params::SPEC_TAG_COMPACT) != 0; }
    // The blocks that the reads decode: compact storage's own, or those of the compact storage under an expression
    // (empty where unknown).
    std::span<const std::uint32_t> stored_blocks() const { return compact() ? block_shape() : blocks_under; }
    // The bytes of their elements.
    std::uint16_t stored_item_size() const {
        return compact() || blocks_under_item == 0 ? item_size() : blocks_under_item;
    }
    // The read-size heuristic's tile over the box, within the box along the kept dimensions: the heuristic scales the
    // blocks over the whole input, and a tile wider than the box there would take the room that whole blocks along the
    // reduced ones need.
    DimDyn box_tile() const;
    // The read sizes the heuristic's tiles take: the input's, within tile_bytes_max.
    storage::params::ReadSize tile_read_size() const;
    // The bytes of a box of `extents`, saturated at UINT64_MAX.
    std::uint64_t bytes_of(std::span<const std::uint64_t> extents) const;
    // `tile` grown to whole blocks where that stays within the bound.
    void to_whole_blocks(DimDyn& tile) const;
    // Whether tiles of `tile` cut blocks of `blocks` (a tile short of the input and no multiple of a block).
    bool cuts_blocks(const DimDyn& tile, std::span<const std::uint32_t> blocks) const;
    // Whether the tile is below regroup_tile_min or cuts the stored blocks of compact storage.
    bool small_or_cutting(const DimDyn& tile) const;
    // Whether the read keeps a block row of the stored blocks past the least budget (the read context raised its
    // budget to one): its pieces may then walk down the rows while the blocks under them stay decoded. Under the least
    // budget, reads keep the plans that bound what they decode by bands and whole blocks.
    bool keeps_block_row() const { return tuning.kept_blocks_bytes > storage::block_cache::DEFAULT_BUDGET; }
};

// What a read of `input` holds per element of its box (`held`): its own element, and those of the reads it makes of
// its inputs over the same box (an expression's operands and theirs), each counted once; counted as far as
// HELD_NODES_MAX nodes, and each node past them as a wide element. And the block shape of the compact storage that
// those reads decode (`stored`), where they decode one (empty where they decode none, or blocks of several shapes).
struct ReadUnder {
    std::uint64_t held = 0;
    storage::params::BlockShape stored;
    // The bytes of the widest element of that storage.
    std::uint16_t stored_item = 0;
    // The distinct compact storages under the reads (the same table through two views counted once): a read keeps a
    // block row of each, since every operand takes its pieces of its own table's row.
    std::uint16_t stores = 0;
    // Those storages counted once for every set of positions they are read at (a table beside a flip or a roll of it
    // counts twice, the same view of it used twice once): each operand then takes its pieces of another block row.
    std::uint16_t positions = 0;
    // Those blocks seen through a reshape.
    bool reshaped = false;
    // The input is compact storage seen only through views that show each of its positions at one of their own
    // (moved_input), whose hints hold its blocks: its tiles of whole blocks are reads of whole stored blocks.
    bool viewed = false;
};
ReadUnder read_under(const storage::ArrayStorage& input);

// The walk order and the pairwise run of plan_walk, which do not depend on the tiles.
struct WalkRun {
    DimOrder order;
    DimOrder pairwise_dims;
};
WalkRun walk_run(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                 std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order);
// plan_walk over the walk order and pairwise run that walk_run gave for the same input (a planner that looked at them
// first does not work them out again).
WalkPlan plan_walk_of(const WalkRun& run, std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                      const DimDyn& box_tile, bool stretches);

// Whether the input repeats dimension d (a broadcast's stretched one, weighed most by its hints): a read costs what
// one element of it costs at any extent along it.
using storage::params::repeats_dim;

// A kept dimension that the input repeats (a broadcast; compact storage holds what its hints say repeats) costs
// nothing to read at any extent: a kernel whose value does not depend on its tiles (one that pauses, or one whose
// value is the same in any grouping) gives its tile's room there to the dimensions of its pairwise run (innermost
// first), so that its runs are cut into fewer segments, each of which pays for a cursor's walk or a merge of states.
void room_from_repeats(const PlanArgs& a, const DimOrder& pairwise_dims, DimDyn& box_tile);

// The tiles of a kernel that pauses over an input not read in place: tiles of whole blocks, where such a tile stays
// within the bound, so that a read size under a block's does not decode a block once per piece of it. Over the stored
// blocks under an expression or a view whose block row the read keeps (pieces of the blocks are then served from
// memory, whatever the read size), a tile holds its outputs' runs whole (the room of its kept dimensions moved to the
// run), at least ReadTuning::kept_runs_min_outputs of them so that each piece of a block serves that many, where that
// stays within the bound and the blocks under its rows are kept; else its runs are cut, and it holds as many outputs as
// their cursors fit in ReadTuning::cursor_tile_bytes, so that each piece of a block folds across them while their
// cursors stay in the cache.
void tiles_over_kept_row(const PlanArgs& a, const WalkRun& run, DimDyn& box_tile);

// The box tile of a kernel whose reduced dimensions are cut as the whole read cuts them (plan_whole_read_cuts),
// where it groups an output's elements by the tiles: the whole read's tiles along the reduced dimensions, the box's
// along the kept ones. `grouped_small`: the whole read's tiles take whole blocks where they are small or cut blocks.
void cut_as_whole_read(const PlanArgs& a, const DimOrder& pairwise_dims, DimDyn& box_tile, bool grouped_small);

// Whether the reads of `plan` cut the blocks they decode (PlanArgs::stored_blocks), which the next reads come back to,
// and the blocks under one are several and more than a read keeps (ReadTuning::kept_blocks_bytes): each read decodes
// them again, and keeping them would hold the read's budget for a part of them. (A read keeps one block larger than
// its budget while it is the only one.)
bool comes_back(const WalkPlan& plan, const PlanArgs& a);

// Whether the read keeps the stored blocks under boxes of `extents` for the boxes that come back to them: the blocks
// under them are known and no more than a read keeps (ReadTuning::kept_blocks_bytes).
bool keeps_blocks_under(std::span<const std::uint64_t> extents, const PlanArgs& a);

// The reads of `plan` (of an input not read in place) bounded: grown into bands over stored blocks (the plan's strategy
// then ReadStrategy::bands), then cut to the bound.
void bound_reads(WalkPlan& plan, const PlanArgs& a);

// The band planner (reduction_plan_bands.cpp). Grows the reads of `plan` into bands where they cut stored blocks that
// span several reads (compact storage that the read does not keep a block row of, or blocks that come back past what
// a read keeps); whether it grew them.
bool grow_reads_into_bands(WalkPlan& plan, const PlanArgs& a);
// Whether the reads of `plan` are bands of compact storage (see comes_back), whose blocks the read drops after their
// last piece in the band instead of keeping them for the next.
bool reads_are_bands(const WalkPlan& plan, const PlanArgs& a);
// Makes the plan of another planner, finished (see finish), bands (ReadStrategy::bands) where its reads come back to
// stored blocks past what a read keeps, or its cursors pass their room over compact storage; false where it leaves it.
bool plan_bands(WalkPlan& plan, const PlanArgs& a);

// Makes the plan lanes (ReadStrategy::lanes) where the stored blocks under the box are one position of the pairwise run
// wide and more than a read keeps; false where it leaves it.
bool plan_lanes(WalkPlan& plan, const PlanArgs& a);

// How the runs of a kernel that pauses are continued where the plan's tiles cut them (see RunsCut), and whether reads
// in block order are read block by block (see PieceCut).
void continue_runs(WalkPlan& plan, const PlanArgs& a);
// What follows every planner: how the runs are continued, whether the reads are bands, the memory they hold.
void finish(WalkPlan& plan, const PlanArgs& a);

// The extent along d, a multiple of the tile's, that the read's other extents leave within `within` bytes.
std::uint64_t fit_within(const WalkPlan& plan, const PlanArgs& a, std::uint8_t d, std::uint64_t within);

// The planners (the plan's reads and tiles; plan_read then sets how runs are continued and the memory).
WalkPlan plan_in_place(const PlanArgs& a);
WalkPlan plan_whole_read_cuts(const PlanArgs& a);
// A kernel that pauses: tiles of whole blocks cut to stretches (`box_tile` the whole-block tile they were cut from),
// before their reads are bounded.
struct Stretched {
    WalkPlan plan;
    DimDyn box_tile;
};
Stretched plan_stretched_tiles(const PlanArgs& a);
WalkPlan plan_stretches(const PlanArgs& a, Stretched stretched);
// None where the read stays with its stretches.
std::optional<WalkPlan> plan_block_order(const PlanArgs& a, const Stretched& stretched);
std::optional<WalkPlan> plan_repeats(const PlanArgs& a, const Stretched& stretched);

}  // namespace qel::ops::reduction::plan_steps
