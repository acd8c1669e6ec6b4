// The plan of a reduction's reads: the walk of a tile, the pieces every planner shares, the choice of a planner, and
// what follows every plan (how runs are continued, the memory) before the band planner looks at it.
#include "qel/src/ops/reduction_plan.hpp"

#include <algorithm>
#include <bit>

#include "qel/src/error.hpp"
#include "qel/src/ops/pairwise_tree.hpp"
#include "qel/src/ops/reduction_plan_steps.hpp"
#include "qel/src/ops/tree_store.hpp"
#include "qel/src/util/cpu_cache.hpp"

namespace qel::ops::reduction {

using storage::params::BlockShape;

namespace plan_steps {

std::uint64_t PlanArgs::bytes_of(std::span<const std::uint64_t> extents) const {
    std::uint64_t bytes = item_size();
    for (std::uint64_t e : extents) {
        if (__builtin_mul_overflow(bytes, e, &bytes)) return UINT64_MAX;
    }
    return bytes;
}

void PlanArgs::to_whole_blocks(DimDyn& tile) const {
    // The blocks the reads decode where the input's hints do not follow them (a reshape of a table sees its block rows
    // as rows of its own, whole across), unless the kernel's value depends on its tiles.
    const bool stored = blocks_under_reshaped && kernel.tiling != Tiling::fixed_groups && blocks_under.size() == ndim();
    const std::span<const std::uint32_t> blocks = stored ? blocks_under : block_shape();
    if (std::optional<DimDyn> whole = storage::params::whole_blocks(tile, blocks, in_shape, item_size(), bound)) {
        tile = *whole;
        return;
    }
    // Blocks past the bound in a block row the read keeps: tiles grown by whole steps towards them, as many rows as a
    // kept stripe holds, so that each piece taken from a kept block serves more than a few elements.
    if (!stored || !keeps_block_row()) return;
    DimDyn whole_box;
    const DimDyn step = tile;
    DimOrder order;
    for (std::size_t d = 0; d < ndim(); ++d) {
        whole_box.push(d < region_extents.size() && !reduced_dims[d] ? region_extents[d] : in_shape[d]);
        order.push(static_cast<std::uint8_t>(d));
    }
    if (layout_order().size() == ndim()) order = DimOrder(layout_order());
    storage::params::grow_band(tile.as_span(), order.as_span(), whole_box.as_span(), step.as_span(), item_size(),
                               std::min(bound, tuning.kept_stripe_bytes));
}

storage::params::ReadSize PlanArgs::tile_read_size() const {
    storage::params::ReadSize size = in_spec.read_size();
    if (in_place) {
        // A tile of an input read in place is a view that holds nothing: a read size below the cache's (the default
        // one) would only cut it into more walks and pauses.
        const util::cpu_cache::CacheSizes& caches = util::cpu_cache::cache_sizes();
        size.min = std::max({size.min, std::uint64_t(caches.l1 / 2), std::uint64_t(caches.l2 / 16)});
        size.max = std::max({size.max, std::uint64_t(caches.l2 / 2), size.min});
    }
    return {std::min(size.min, tuning.tile_bytes_max), std::min(size.max, tuning.tile_bytes_max)};
}

DimDyn PlanArgs::box_tile() const {
    DimDyn tile = in_spec.read_shape_heuristic<DimDyn>(region_extents, in_shape, item_size(), tile_read_size());
    for (std::size_t d = 0; d < std::min(ndim(), region_extents.size()); ++d) {
        if (!reduced_dims[d]) tile[d] = std::max<std::uint64_t>(std::min(tile[d], region_extents[d]), 1);
    }
    return tile;
}

bool PlanArgs::cuts_blocks(const DimDyn& tile, std::span<const std::uint32_t> blocks) const {
    for (std::size_t i = 0; i < std::min(ndim(), blocks.size()); ++i) {
        if (tile[i] < in_shape[i] && tile[i] % std::max<std::uint32_t>(blocks[i], 1) != 0) return true;
    }
    return false;
}

bool PlanArgs::small_or_cutting(const DimDyn& tile) const {
    return bytes_of(tile) < tuning.regroup_tile_min || (compact() && cuts_blocks(tile, block_shape()));
}

WalkRun walk_run(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                 std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order) {
    const std::size_t ndim = in_shape.size();
    WalkRun run;
    // The walk order of every tile: the input's layout order (outermost first) when it lists each dimension
    // once, else the index order. Its innermost reduced dimensions (those after its last kept dimension longer
    // than 1) fold pairwise, the innermost contiguous run; with a kept dimension innermost, every output takes
    // its elements one by one, in order.
    //
    // An input read in place is read as views at its own strides in every tile. Its dimensions walk by
    // decreasing stride (equal strides in index order), except that broadcast dimensions, which its layout order
    // puts outermost, keep their places; its pairwise run ends where its strides stop merging dimensions into
    // one run.
    DimOrder& walk_order = run.order;
    if (in_place) {
        const std::span<const std::size_t> strides = *in_place;
        const auto moves = [&](std::size_t d) { return in_shape[d] > 1 && strides[d] != 0; };
        DimOrder by_stride;
        for (std::size_t d = 0; d < ndim; ++d) {
            if (!moves(d)) continue;
            std::size_t pos = by_stride.size();
            while (pos > 0 && strides[by_stride[pos - 1]] < strides[d]) --pos;
            by_stride.insert(pos, static_cast<std::uint8_t>(d));
        }
        std::size_t next = 0;
        for (std::size_t d = 0; d < ndim; ++d) {
            walk_order.push(moves(d) ? by_stride[next++] : static_cast<std::uint8_t>(d));
        }
    } else {
        std::uint32_t seen = 0;
        for (std::uint8_t d : layout_order) {
            if (d < ndim) seen |= 1u << d;
        }
        const bool valid = layout_order.size() == ndim && seen == (1u << ndim) - 1;
        for (std::size_t k = 0; k < ndim; ++k) walk_order.push(valid ? layout_order[k] : static_cast<std::uint8_t>(k));
    }
    for (std::size_t k = ndim; k-- > 0;) {
        const std::uint8_t d = walk_order[k];
        if (in_shape[d] <= 1) continue;
        if (!reduced_dims[d]) break;
        if (in_place && !run.pairwise_dims.empty()) {
            const std::uint8_t inner = run.pairwise_dims[run.pairwise_dims.size() - 1];
            if ((*in_place)[d] != (*in_place)[inner] * in_shape[inner]) break;
        }
        run.pairwise_dims.push(d);
    }
    return run;
}

namespace {

// Moves the room of the kept dimensions `from` picks to the dimensions of the pairwise run, innermost first, until one
// stays short of the input.
template <class From>
void room_to_runs(const PlanArgs& a, const DimOrder& pairwise_dims, DimDyn& box_tile, const From& from) {
    for (std::uint8_t d : pairwise_dims) {
        for (std::size_t o = 0; o < a.ndim() && box_tile[d] < a.in_shape[d]; ++o) {
            if (a.reduced_dims[o] || box_tile[o] <= 1 || !from(o)) continue;
            const std::uint64_t factor = std::min((a.in_shape[d] + box_tile[d] - 1) / box_tile[d], box_tile[o]);
            box_tile[o] /= factor;
            box_tile[d] = std::min(a.in_shape[d], box_tile[d] * factor);
        }
        if (box_tile[d] < a.in_shape[d]) break;
    }
}

}  // namespace

void room_from_repeats(const PlanArgs& a, const DimOrder& pairwise_dims, DimDyn& box_tile) {
    room_to_runs(a, pairwise_dims, box_tile, [&](std::size_t o) { return repeats_dim(a.weights(), o); });
}

void tiles_over_kept_row(const PlanArgs& a, const WalkRun& run, DimDyn& box_tile) {
    const auto whole_blocks = [&] { a.to_whole_blocks(box_tile); };
    // Compact storage keeps tiles of whole blocks: its planners fold them in block order or in bands (whole-run tiles
    // gathered out of its kept block row were slower for short rows of tall blocks and long rows of wide ones). So does
    // a transpose of it, whose whole blocks are its: gathered runs would keep its block row decoded beside the states.
    if (a.compact() || a.blocks_under_viewed || !a.keeps_block_row() || a.stored_blocks().size() < a.ndim() ||
        run.pairwise_dims.empty()) {
        return whole_blocks();
    }
    const std::size_t ndim = a.ndim();
    std::uint64_t run_len = 1;
    for (std::uint8_t d : run.pairwise_dims) run_len *= a.in_shape[d];
    const auto run_in = [&](const DimDyn& tile) {
        std::uint64_t held = 1;
        for (std::uint8_t d : run.pairwise_dims) held *= tile[d];
        return held;
    };
    // `outputs` outputs along the kept dimensions, innermost first, within the box and the bound (`at_least`: a tile
    // that holds more keeps them); true where the tile holds that many, or the whole box.
    const auto outputs_to = [&](DimDyn& tile, std::uint64_t outputs, bool at_least) -> bool {
        DimDyn one_output = tile;
        for (std::size_t d = 0; d < ndim; ++d) {
            if (!a.reduced_dims[d]) one_output[d] = 1;
        }
        const std::uint64_t wanted = outputs;
        outputs = std::min(outputs, a.bound / std::max<std::uint64_t>(a.bytes_of(one_output), 1));
        std::uint64_t held = 1, box = 1;
        for (std::size_t k = ndim; k-- > 0;) {
            const std::uint8_t d = run.order[k];
            if (a.reduced_dims[d]) continue;
            const std::uint64_t within = d < a.region_extents.size() ? a.region_extents[d] : a.in_shape[d];
            const std::uint64_t want = std::max<std::uint64_t>(outputs / held, 1);
            tile[d] = std::max<std::uint64_t>(std::min(within, at_least ? std::max(tile[d], want) : want), 1);
            held *= tile[d];
            box *= within;
        }
        return held >= wanted || held >= box;
    };
    // Runs whole: the room of the kept dimensions moved to the run, the run whole, at least as many outputs as a piece
    // of a block should serve.
    DimDyn tile = box_tile;
    room_to_runs(a, run.pairwise_dims, tile, [](std::size_t) { return true; });
    for (std::uint8_t d : run.pairwise_dims) tile[d] = a.in_shape[d];
    DimDyn rows = tile;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (a.reduced_dims[d]) rows[d] = a.in_shape[d];
    }
    if (keeps_blocks_under(rows, a)) {
        if (outputs_to(tile, a.tuning.kept_runs_min_outputs, true) && a.bytes_of(tile) <= a.bound) {
            box_tile = tile;
            return whole_blocks();
        }
    }
    // Runs cut: tiles of whole blocks, as many outputs as their cursors keep in the cache.
    whole_blocks();
    if (!pauses(a.kernel.tiling) || run_in(box_tile) >= run_len) return;
    outputs_to(box_tile, a.tuning.cursor_tile_bytes / std::max<std::size_t>(a.kernel.cursor_size(run_len), 1), false);
}

void cut_as_whole_read(const PlanArgs& a, const DimOrder& pairwise_dims, DimDyn& box_tile, bool grouped_small) {
    // The reduced dimensions are cut as the whole read cuts them, whatever the box, so that every box that holds an
    // output folds it alike. The kept ones follow the box, unless the tile would then outgrow both heuristics' tiles.
    // One reduced dimension folded in order is the exception: its cuts change nothing, so they follow the box.
    const std::size_t ndim = a.ndim();
    std::size_t reduced_long = 0;
    for (std::size_t i = 0; i < ndim; ++i) reduced_long += a.reduced_dims[i] && a.in_shape[i] > 1 ? 1 : 0;
    if ((pairwise_dims.empty() && reduced_long <= 1) || std::ranges::equal(a.region_extents, a.in_shape)) return;
    DimDyn whole = a.in_spec.read_shape_heuristic<DimDyn>(a.in_shape, a.in_shape, a.item_size());
    if (grouped_small && a.small_or_cutting(whole)) a.to_whole_blocks(whole);
    QEL_ASSERT(whole.size() == ndim && box_tile.size() == ndim,
               "assertion failed: read shape has one extent per dimension");
    std::uint64_t box_volume = 1, whole_volume = 1, volume = 1;
    bool overflow = false;
    for (std::size_t i = 0; i < ndim; ++i) {
        const std::uint64_t e = a.reduced_dims[i] ? whole[i] : box_tile[i];
        overflow = overflow || __builtin_mul_overflow(box_volume, box_tile[i], &box_volume) ||
                   __builtin_mul_overflow(whole_volume, whole[i], &whole_volume) ||
                   __builtin_mul_overflow(volume, e, &volume);
        box_tile[i] = e;
    }
    if (overflow || volume > std::max(box_volume, whole_volume)) box_tile = whole;
}

std::uint64_t fit_within(const WalkPlan& plan, const PlanArgs& a, std::uint8_t d, std::uint64_t within) {
    const std::uint64_t slice = std::max<std::uint64_t>(a.bytes_of(plan.read_extents) / plan.read_extents[d], 1);
    return std::max<std::uint64_t>(within / slice / plan.tile_extents[d], 1) * plan.tile_extents[d];
}

namespace {

// Cuts the reads of `plan` along the outermost dimension of the walk where they hold several tiles to `fit(d)`, if
// they are whole inside it (as a band's reads are); else leaves them.
template <class Fit>
void cut_to_bound(WalkPlan& plan, std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                  const Fit& fit) {
    const std::size_t ndim = in_shape.size();
    DimDyn& read_extents = plan.read_extents;
    for (std::size_t k = 0; k < ndim; ++k) {
        const std::uint8_t d = plan.order[k];
        if (read_extents[d] <= plan.tile_extents[d]) continue;
        for (std::size_t j = k + 1; j < ndim; ++j) {
            const std::uint8_t i = plan.order[j];
            if (read_extents[i] < (reduced_dims[i] ? in_shape[i] : plan.tile_extents[i])) return;
        }
        read_extents[d] = std::min(read_extents[d], fit(d));
        return;
    }
}

}  // namespace

bool keeps_blocks_under(std::span<const std::uint64_t> extents, const PlanArgs& a) {
    const std::span<const std::uint32_t> block_shape = a.stored_blocks();
    return block_shape.size() >= a.ndim() &&
           storage::block_cache::blocks_under_bytes(a.in_shape, extents, block_shape, a.stored_item_size()) <=
               a.tuning.kept_blocks_bytes;
}

void bound_reads(WalkPlan& plan, const PlanArgs& a) {
    // The reads: the plan's, each within its bound. A read that would outgrow it holds fewer of the stretches that
    // follow one another in the walk (its dimensions outside the cut one are cut, outermost first), so that its blocks
    // are read once per read that cuts them; where even one stretch outgrows it, each tile is read alone.
    const std::size_t ndim = a.ndim();
    DimDyn& read_extents = plan.read_extents;
    const auto fit = [&](std::uint8_t d) { return fit_within(plan, a, d, a.bound); };
    // Reads that cut stored blocks spanning several of them grow into bands first (the band planner's).
    if (grow_reads_into_bands(plan, a)) plan.strategy = ReadStrategy::bands;
    for (std::size_t k = 0; k < std::min(plan.cut, ndim) && a.bytes_of(read_extents) > a.bound; ++k) {
        const std::uint8_t d = plan.order[k];
        if (read_extents[d] <= plan.tile_extents[d]) continue;
        read_extents[d] = std::min(read_extents[d], fit(d));
    }
    // Where the stretches alone outgrow it, a read holds the tiles along the outermost dimension where it holds
    // several, as many as the bound lets it, where it is whole inside that dimension (so that its tiles come in the
    // walk's order). A read still past the bound is then one tile: every dimension outside the cut one was cut to the
    // tile above, and inside it the read is the tile's but for the dimension cut here.
    if (a.bytes_of(read_extents) > a.bound) cut_to_bound(plan, a.in_shape, a.reduced_dims, fit);
    // Reads of several tiles over stored blocks that the read keeps: the kept blocks serve reads of a few tiles, which
    // stay in the core's cache (kept_stripe_bytes) where a read of many tiles would be written out to memory and
    // read back.
    if (a.keeps_block_row() && read_extents != plan.tile_extents && keeps_blocks_under(read_extents, a)) {
        const auto stripe = [&](std::uint8_t d) { return fit_within(plan, a, d, a.tuning.kept_stripe_bytes); };
        cut_to_bound(plan, a.in_shape, a.reduced_dims, stripe);
        if (a.bytes_of(read_extents) > a.tuning.kept_stripe_bytes) read_extents = plan.tile_extents;
    }
}

WalkPlan plan_walk_of(const WalkRun& run, std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                      const DimDyn& box_tile, bool stretches) {
    const std::size_t ndim = in_shape.size();
    QEL_ASSERT(reduced_dims.size() == ndim && box_tile.size() == ndim,
               "assertion failed: one reduced flag and one tile extent per dimension");
    WalkPlan plan{
        .order = run.order, .pairwise_dims = run.pairwise_dims, .tile_extents = box_tile, .read_extents = box_tile};
    const DimOrder& walk_order = plan.order;
    DimDyn& tile_extents = plan.tile_extents;

    // The tile extents (the read-size heuristic's over the box), cut so that each tile holds one stretch of each
    // output's elements in the walk order: along the reduced dimensions, innermost first, whole extents up to the
    // first one cut and 1 beyond it, the cut one grown by what they give up. Tiles visited in the walk order then
    // hand every output its elements in order, so a fold that pauses between tiles gives the same value at any
    // cut, and an output's value does not depend on the box or the tiles that read it. A read holds the
    // heuristic's extents beyond the cut one and the cut one whole: the stretches of its rows follow one another
    // in the walk, so the read's blocks are read once.
    for (std::size_t k = ndim; stretches && k-- > 0;) {
        const std::uint8_t d = walk_order[k];
        if (!reduced_dims[d] || in_shape[d] <= 1 || tile_extents[d] >= in_shape[d]) continue;
        std::uint64_t freed = 1;
        // The read holds the reduced dimensions between the cut one and the outermost one whole, so that the
        // stretches of the rows it holds of the outermost follow one another in the walk (holding two of them in part
        // would hand the stretches of its second row of the inner one before those of its first row's rest).
        std::size_t outermost = k;
        bool widens = false;
        for (std::size_t j = k; j-- > 0;) {
            const std::uint8_t o = walk_order[j];
            if (!reduced_dims[o] || in_shape[o] <= 1) continue;
            outermost = j;
            widens = widens || tile_extents[o] > 1;
        }
        for (std::size_t j = k; j-- > 0;) {
            const std::uint8_t o = walk_order[j];
            if (!reduced_dims[o] || in_shape[o] <= 1) continue;
            if (widens) plan.read_extents[d] = in_shape[d];
            if (widens && j != outermost) plan.read_extents[o] = in_shape[o];
            if (__builtin_mul_overflow(freed, tile_extents[o], &freed)) freed = UINT64_MAX;
            tile_extents[o] = 1;
        }
        std::uint64_t grown = 0;
        if (__builtin_mul_overflow(tile_extents[d], freed, &grown)) grown = UINT64_MAX;
        tile_extents[d] = std::min<std::uint64_t>(grown, in_shape[d]);
        plan.cut = k;
        // What the cut dimension cannot take goes to the reduced dimensions outside it, innermost first: a short cut
        // dimension would otherwise leave tiles of one line of it, however many positions they could hold.
        std::uint64_t left = grown / std::max<std::uint64_t>(in_shape[d], 1);
        for (std::size_t j = k; left > 1 && j-- > 0;) {
            const std::uint8_t o = walk_order[j];
            if (!reduced_dims[o] || in_shape[o] <= 1) continue;
            tile_extents[o] = std::min(left, in_shape[o]);
            plan.read_extents[o] = std::max(plan.read_extents[o], tile_extents[o]);
            plan.cut = j;
            left /= in_shape[o];
        }
        break;
    }
    return plan;
}

}  // namespace plan_steps

using namespace plan_steps;

WalkPlan plan_walk(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                   std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order,
                   DimDyn tile_extents, bool stretches) {
    QEL_ASSERT(reduced_dims.size() == in_shape.size() && tile_extents.size() == in_shape.size(),
               "assertion failed: one reduced flag and one tile extent per dimension");
    QEL_ASSERT(!in_place || in_place->size() == in_shape.size(), "assertion failed: one stride per dimension");
    return plan_walk_of(walk_run(in_shape, reduced_dims, in_place, layout_order), in_shape, reduced_dims, tile_extents,
                        stretches);
}

std::uint64_t read_bytes_bound(const storage::params::ArraySpec& in_spec, std::uint64_t least,
                               std::uint64_t block_row_bytes, const ReadTuning& tuning) {
    const std::uint64_t budget = storage::block_cache::block_row_budget(block_row_bytes, tuning.largest_budget);
    if (block_row_bytes > budget) return budget;
    // Beside the decoded blocks the read keeps, its reads hold no more than the largest budget and the least bound
    // together.
    const std::uint64_t beside = tuning.largest_budget - std::min(tuning.kept_blocks_bytes, tuning.largest_budget);
    return std::min<std::uint64_t>(
        {std::max<std::uint64_t>(tuning.read_bytes_bound_factor * in_spec.read_size().max, least), budget,
         beside + least});
}

namespace {

// The planner that a read's kernel and input call for. Only compact storage is folded in block order: its tiles are
// then read straight from its blocks. The blocks of other inputs (a broadcast, a cast of a view) are hints, and their
// tiles in block order cost a walk and copies that stretches of whole rows do not; the read keeps the blocks under
// them for the stretches that come back to them, but where the stretches cut a repeated dimension.
ReadStrategy strategy_of(const PlanArgs& a) {
    if (a.in_place) return ReadStrategy::in_place;
    if (!pauses(a.kernel.tiling)) return ReadStrategy::whole_read_cuts;
    if (a.kernel.tiling == Tiling::paused_tree) return ReadStrategy::stretches;
    return a.compact() ? ReadStrategy::block_order : ReadStrategy::repeats;
}

// The plan of a kernel that pauses over an input not read in place (see plan_tiles_and_reads).
WalkPlan plan_pausing(const PlanArgs& a, ReadStrategy strategy) {
    Stretched stretched = plan_stretched_tiles(a);
    std::optional<WalkPlan> plan;
    if (strategy == ReadStrategy::block_order) plan = plan_block_order(a, stretched);
    if (strategy == ReadStrategy::repeats) plan = plan_repeats(a, stretched);
    if (!plan) {
        strategy = ReadStrategy::stretches;
        plan = plan_stretches(a, std::move(stretched));
    }
    // Reads grown into bands keep the band planner's strategy.
    if (plan->strategy != ReadStrategy::bands) plan->strategy = strategy;
    return *std::move(plan);
}

// plan_read without the way runs are continued. A kernel that pauses and takes its lines in any order looks at its
// stretches first, and keeps them where block order (compact storage) or the repeats (a broadcast) do not apply.
WalkPlan plan_tiles_and_reads(const PlanArgs& a) {
    // Each planner sets its strategy and makes its plan where the caller keeps it.
    const ReadStrategy strategy = strategy_of(a);
    if (strategy == ReadStrategy::in_place) return plan_in_place(a);
    if (strategy == ReadStrategy::whole_read_cuts) return plan_whole_read_cuts(a);
    return plan_pausing(a, strategy);
}

// The positions of a block's piece of a line where tiles of whole blocks of `block_shape` (`tile_extents`, whole along
// the dimensions inside d) cut each run at dimension d, if the tiles may be folded in pieces (see
// ReadTuning::piece_min_positions); 0 elsewhere.
std::uint64_t piece_positions(std::span<const std::uint8_t> walk_order, std::uint8_t d,
                              std::span<const std::uint32_t> block_shape, std::span<const std::uint64_t> tile_extents,
                              std::uint16_t item_size, const ReadTuning& tuning) {
    std::uint64_t line = 1;
    bool in_order = walk_order[d] == d;
    for (std::size_t k = d + 1; k < walk_order.size(); ++k) {
        line *= tile_extents[k];
        in_order = in_order && walk_order[k] == k;
    }
    const std::uint64_t positions = (d < block_shape.size() ? block_shape[d] : 0) * line;
    const bool pieces = in_order && std::has_single_bit(positions) && positions >= tuning.piece_min_positions &&
                        positions * item_size >= tuning.narrow_row_bytes;
    return pieces ? positions : 0;
}

}  // namespace

void plan_steps::continue_runs(WalkPlan& plan, const PlanArgs& a) {
    std::uint64_t run_len = 1, tile_run = 1;
    for (std::uint8_t d : plan.pairwise_dims) {
        run_len *= a.in_shape[d];
        tile_run *= plan.tile_extents[d];
    }
    if (!pauses(a.kernel.tiling) || plan.pairwise_dims.empty() || tile_run >= run_len) return;
    if (plan.line_len == 0) {
        plan.runs_cut = RunsCut::cursor;
        return;
    }
    plan.runs_cut = RunsCut::store;
    const std::span<const std::uint32_t> block_shape = a.block_shape();
    for (std::uint8_t d : plan.pairwise_dims) {
        if (plan.tile_extents[d] >= a.in_shape[d]) continue;
        const std::uint64_t p = d < block_shape.size() ? block_shape[d] : 0;
        if (piece_positions(plan.order.as_span(), d, block_shape, plan.tile_extents.as_span(), a.item_size(),
                            a.tuning) != 0 &&
            plan.tile_extents[d] % p == 0 && plan.tile_extents[d] / p >= 2) {
            plan.pieces = PieceCut{d, p};
        }
        break;
    }
}

namespace {

// `bytes` times the extents of `extents` where `take(i)`, saturated at UINT64_MAX.
template <class Take>
std::uint64_t saturated_product(std::uint64_t bytes, std::span<const std::uint64_t> extents, const Take& take) {
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (take(i) && __builtin_mul_overflow(bytes, extents[i], &bytes)) return UINT64_MAX;
    }
    return bytes;
}

std::uint64_t saturated_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The bound of the store's records of a plan whose runs it keeps (see PlanMemory::store).
std::uint64_t store_of(const WalkPlan& plan, const PlanArgs& a) {
    const DimOrder& run_dims = plan.pairwise_dims;
    std::uint64_t run_len = 1;
    for (std::uint8_t d : run_dims) run_len *= a.in_shape[d];
    // The lines: the dimensions of the run up to the first that tiles cut; the lines of a read, and the rows of
    // lines (those outside the next dimension of the run).
    std::size_t line_dims = 0;
    while (line_dims < run_dims.size() && plan.tile_extents[run_dims[line_dims]] >= a.in_shape[run_dims[line_dims]]) {
        ++line_dims;
    }
    std::uint64_t lines = 1, rows = 1;
    for (std::size_t k = line_dims + 1; k < run_dims.size(); ++k) {
        lines = saturated_mul(lines, plan.read_extents[run_dims[k]]);
        if (k > line_dims + 1) rows = saturated_mul(rows, a.in_shape[run_dims[k]]);
    }
    const std::uint64_t places = saturated_mul(2, saturated_add(lines, rows));
    const std::uint64_t gathered = std::min<std::uint64_t>(run_len, PAIRWISE_SPLIT_THRESHOLD) * a.item_size();
    const std::uint64_t place = a.kernel.cursor_size(run_len) + TreeStore::ALIGN + gathered;
    const std::uint64_t outputs =
        saturated_product(1, plan.read_extents.as_span(), [&](std::size_t i) { return !a.reduced_dims[i]; });
    // The run's record counts as one more place.
    return saturated_mul(outputs, saturated_mul(saturated_add(places, 1), place));
}

// The memory the reads of `plan` hold (see PlanMemory).
PlanMemory memory_of(const WalkPlan& plan, const PlanArgs& a, bool in_place) {
    const auto all = [](std::size_t) { return true; };
    const auto kept = [&](std::size_t i) { return !a.reduced_dims[i]; };
    PlanMemory memory;
    if (!in_place) {
        const std::uint64_t tile = saturated_product(a.item_size(), plan.tile_extents.as_span(), all);
        if (a.stored_blocks().size() >= a.ndim()) memory.kept = a.tuning.kept_blocks_bytes;
        memory.read = saturated_product(a.item_size(), plan.read_extents.as_span(), all);
        // The slots of a tile's blocks are kept for the whole read, beside a tile at the edge read as one.
        if (plan.pieces) memory.read = saturated_add(memory.read, tile);
        // A kernel that does not pause, with one output element, keeps the copy out: every read cuts the same tiles.
        const bool outputs = saturated_product(1, a.in_shape, kept) > 1;
        if (pauses(a.kernel.tiling) || outputs) memory.copy = tile;
    }
    if (plan.runs_cut == RunsCut::cursor) {
        QEL_ASSERT(a.kernel.cursor_size != nullptr, "assertion failed: a kernel that pauses sizes its cursors");
        std::uint64_t run_len = 1;
        for (std::uint8_t d : plan.pairwise_dims) run_len *= a.in_shape[d];
        const std::size_t cursor = a.kernel.cursor_size(run_len);
        // One run per output, whose cursor is its state alone: the run folds in order into its state, no cursor.
        bool one_run = true;
        for (std::size_t i = 0; i < a.ndim(); ++i) {
            const bool in_run =
                std::ranges::find(plan.pairwise_dims, static_cast<std::uint8_t>(i)) != plan.pairwise_dims.end();
            one_run = one_run && !(a.reduced_dims[i] && a.in_shape[i] > 1 && !in_run);
        }
        if (!one_run || cursor != a.kernel.cursor_size(0)) {
            memory.cursors = saturated_product(cursor, plan.tile_extents.as_span(), kept);
        }
    }
    if (plan.runs_cut == RunsCut::store) {
        QEL_ASSERT(a.kernel.cursor_size != nullptr, "assertion failed: a kernel that pauses sizes its cursors");
        memory.store = store_of(plan, a);
    }
    return memory;
}

}  // namespace

void plan_steps::finish(WalkPlan& plan, const PlanArgs& a) {
    continue_runs(plan, a);
    plan.bands = reads_are_bands(plan, a);
    plan.memory = memory_of(plan, a, a.in_place.has_value());
}

WalkPlan plan_read(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                   const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                   std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel, std::uint64_t bound,
                   const BlocksUnder& blocks_under, const ReadTuning& tuning) {
    const PlanArgs a{in_spec,
                     in_shape,
                     reduced_dims,
                     in_place,
                     region_extents,
                     kernel,
                     bound,
                     tuning,
                     blocks_under.shape,
                     blocks_under.item_size,
                     blocks_under.reshaped,
                     blocks_under.viewed};
    WalkPlan plan = plan_tiles_and_reads(a);
    finish(plan, a);
    if (!plan_lanes(plan, a)) plan_bands(plan, a);
    return plan;
}

ReductionPlan plan_reduction(const storage::ArrayStorage& input, const ReducedDims& reduced_dims,
                             std::span<const std::uint64_t> box_begin, std::span<const std::uint64_t> box,
                             const ReadPlanKernel& kernel, storage::ReadContext& ctx) {
    const std::span<const std::uint64_t> in_shape = input.shape();
    const std::size_t ndim = in_shape.size();
    const std::uint16_t item_size = kernel.item_size;
    const storage::params::ArraySpec in_spec = input.spec();
    ReductionPlan planned;
    const std::optional<std::span<const std::size_t>> in_place = planned.in_place = input.in_place_strides();
    const ReadUnder under = in_place ? ReadUnder{item_size, {}, 0} : read_under(input);
    // The blocks the reads decode stay decoded for the reads that come back to them, up to one block row of them under
    // the box: the read context keeps that much, and the plan counts on it.
    const bool compact = (in_spec.tag() & storage::params::SPEC_TAG_COMPACT) != 0;
    const std::span<const std::uint32_t> stored = compact ? in_spec.block_shape().as_span() : under.stored.as_span();
    ReadTuning& tuning = planned.tuning;
    tuning.largest_budget = ctx.largest_budget();
    std::uint64_t block_row_bytes = 0;
    // An expression over a block row past the largest budget reads it in bands of rows whose parts of the blocks the
    // read keeps: each block is decoded once per band, and its reads are planned as over blocks of a band's height.
    BlockShape blocks_under = under.stored;
    BlockRowBands band_rows;
    bool whole_blocks = false;
    if (!in_place && stored.size() >= ndim) {
        const auto bands_of = [&](std::uint16_t rows) {
            const std::uint32_t row_item = compact ? item_size : under.stored_item * std::max<std::uint32_t>(rows, 1);
            return block_row_bands(in_shape, box, stored,
                                   static_cast<std::uint16_t>(std::min<std::uint32_t>(row_item, UINT16_MAX)),
                                   in_spec.dynamic().layout_order.as_span(), compact, tuning.largest_budget);
        };
        // A row for each set of positions where those rows are kept whole; past the budget a band's parts of one
        // table's blocks are decoded for each band anyway, and bands as low as the positions would ask only decode
        // them for more bands.
        band_rows = bands_of(under.positions);
        if (band_rows.rows != 0 && under.positions > under.stores) band_rows = bands_of(under.stores);
        // A kernel whose groups follow the tiles (the variance) reduced along one dimension whose every position is a
        // block of its own, over blocks that hold the whole box along every kept one, or along one dimension that each
        // block holds whole, one output a block (a column a block, reduced along the columns): a tile of a whole block
        // reads it once and no later tile comes back to it, so bands would only decode each block once per band.
        if (band_rows.rows != 0 && kernel.tiling == Tiling::fixed_groups) {
            std::size_t reduced = 0;
            bool across = true, along = true;
            for (std::size_t d = 0; d < ndim; ++d) {
                reduced += reduced_dims[d] ? 1 : 0;
                across = across && (reduced_dims[d] ? stored[d] == 1 : stored[d] >= in_shape[d]);
                along = along && (reduced_dims[d] ? stored[d] >= in_shape[d] : stored[d] == 1);
            }
            if (reduced == 1 && (across || along)) {
                band_rows = BlockRowBands{band_rows.dim, 0, 0, band_rows.block_row_bytes};
                whole_blocks = true;
            }
        }
        if (band_rows.rows != 0) blocks_under[band_rows.dim] = band_rows.under_rows;
        block_row_bytes = band_rows.block_row_bytes;
        tuning.kept_blocks_bytes = ctx.keep_block_row(block_row_bytes);
    }
    // An expression holds its operands' reads of each box beside its own: its reads are bounded in its elements as
    // the bound holds of them all. Beside a band, they hold no more than the least bound.
    const std::uint64_t least = ctx.read_bound_min();
    std::uint64_t bound = read_bytes_bound(in_spec, least, block_row_bytes, tuning);
    if (band_rows.rows != 0) bound = std::min(bound, least);
    // A block row of compact storage that is one block past the largest budget is kept whole while the reads take
    // their pieces of it (a read keeps one larger block): its reads are not bands, which would hold as much again, and
    // hold half the least bound, so that with what decoding the block takes besides it they stay within the least.
    if (compact && least != 0 && block_row_bytes > tuning.largest_budget) {
        ArrayVec<std::uint64_t, NDIM_MAX> ones;
        for (std::size_t d = 0; d < ndim; ++d) ones.push(1);
        if (storage::block_cache::blocks_under_bytes(in_shape, ones.as_span(), stored, item_size) >= block_row_bytes) {
            bound = std::min(bound, std::max<std::uint64_t>(least / 2, item_size));
        }
    }
    if (under.held > item_size) bound = std::max<std::uint64_t>(bound / under.held * item_size, item_size);
    // Nor does a tile hold more than the least bound, whatever the read size (a context without one, none).
    tuning.tile_bytes_max =
        least == 0
            ? UINT64_MAX
            : std::max<std::uint64_t>(least / std::max<std::uint64_t>(under.held, item_size) * item_size, item_size);
    // Tiles of those whole blocks, where what they hold fits the largest budget: a tile cut shorter would leave the
    // rest of its block to a tile of the next rows, after every other block.
    if (whole_blocks) {
        std::uint64_t elements = 1;
        bool fits = true;
        for (std::size_t d = 0; d < ndim; ++d) {
            fits =
                fits && !__builtin_mul_overflow(elements, std::min<std::uint64_t>(stored[d], in_shape[d]), &elements);
        }
        std::uint64_t held = 0;
        if (fits && !__builtin_mul_overflow(elements, std::max<std::uint64_t>(under.held, item_size), &held) &&
            held <= tuning.largest_budget) {
            bound = std::max<std::uint64_t>(bound, elements * item_size);
            tuning.tile_bytes_max = std::max<std::uint64_t>(tuning.tile_bytes_max, elements * item_size);
        }
    }
    planned.walk =
        plan_read(in_spec, in_shape, reduced_dims, in_place, box, kernel, bound,
                  BlocksUnder{blocks_under.as_span(), under.stored_item, under.reshaped, under.viewed}, tuning);
    // Bands of an expression's block rows, where the reads are not lanes (which band the rows themselves); else its
    // reads end where the block rows under it do (compact storage reads a box in one region, each block it ends dropped
    // before the next row's is kept).
    if (band_rows.rows != 0) {
        if (planned.walk.runs_cut != RunsCut::lanes) {
            planned.rows_dim = band_rows.dim;
            planned.band_rows = band_rows.rows;
        }
    } else if (!in_place && !compact && stored.size() >= ndim && ndim != 0) {
        const std::uint8_t d = band_rows.dim;
        const std::uint64_t rows = std::max<std::uint32_t>(stored[d], 1);
        if (rows < in_shape[d]) {
            planned.rows_dim = d;
            planned.block_rows = rows;
            planned.grid = storage::core_trait::input_block_grid(input, d);
        }
    }
    if (planned.walk.runs_cut == RunsCut::lanes) {
        // Outer blocks along the kept dimensions, cut where the input's blocks begin (see the driver's walk).
        bool one_band = true;
        for (std::size_t i = 0; i < ndim && one_band; ++i) {
            const std::uint64_t extent = planned.walk.tile_extents[i];
            one_band = reduced_dims[i] || extent >= box[i] ||
                       storage::core_trait::next_block_cut(input.read_target().block_grid(i), extent, box_begin[i],
                                                           box_begin[i]) >= box_begin[i] + box[i];
        }
        planned.lanes_in_one_band = one_band;
    }
    return planned;
}

}  // namespace qel::ops::reduction
