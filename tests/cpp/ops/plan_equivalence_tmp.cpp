// TEMPORARY: the read planner as it was before its restructuring, to compare plans against. Deleted before merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <random>

#include "qel/src/ops/reduction.hpp"
#include "qel/src/storage/params.hpp"

namespace old {

using namespace qel;
using qel::ops::reduction::WalkPlan;
using qel::ops::reduction::PlanMemory;
using qel::ops::reduction::RunsCut;
using qel::ops::reduction::PieceCut;
using qel::ops::reduction::ReducedDims;
using storage::params::DimOrder;

constexpr std::uint64_t READ_BYTES_BOUND_FACTOR = 16;

struct ReadPlanKernel {
    std::uint16_t item_size;
    bool pauses;
    bool scatters;
    bool regroups;
    std::size_t (*cursor_size)(std::uint64_t run_len) = nullptr;
};

WalkPlan plan_walk(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                   std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order,
                   DimDyn tile_extents, bool stretches = true) {
    const std::size_t ndim = in_shape.size();
    QEL_ASSERT(reduced_dims.size() == ndim && tile_extents.size() == ndim,
               "assertion failed: one reduced flag and one tile extent per dimension");
    QEL_ASSERT(!in_place || in_place->size() == ndim, "assertion failed: one stride per dimension");
    WalkPlan plan;
    // The walk order of every tile: the input's layout order (outermost first) when it lists each dimension
    // once, else the index order. Its innermost reduced dimensions (those after its last kept dimension longer
    // than 1) fold pairwise, the innermost contiguous run; with a kept dimension innermost, every output takes
    // its elements one by one, in order.
    //
    // An input read in place is read as views at its own strides in every tile. Its dimensions walk by
    // decreasing stride (equal strides in index order), except that broadcast dimensions, which its layout order
    // puts outermost, keep their places; its pairwise run ends where its strides stop merging dimensions into
    // one run.
    DimOrder& walk_order = plan.order;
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
        if (in_place && !plan.pairwise_dims.empty()) {
            const std::uint8_t inner = plan.pairwise_dims[plan.pairwise_dims.size() - 1];
            if ((*in_place)[d] != (*in_place)[inner] * in_shape[inner]) break;
        }
        plan.pairwise_dims.push(d);
    }

    // The tile extents (the read-size heuristic's over the box), cut so that each tile holds one stretch of each
    // output's elements in the walk order: along the reduced dimensions, innermost first, whole extents up to the
    // first one cut and 1 beyond it, the cut one grown by what they give up. Tiles visited in the walk order then
    // hand every output its elements in order, so a fold that pauses between tiles gives the same value at any
    // cut, and an output's value does not depend on the box or the tiles that read it. A read holds the
    // heuristic's extents beyond the cut one and the cut one whole: the stretches of its rows follow one another
    // in the walk, so the read's blocks are read once.
    plan.read_extents = tile_extents;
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
    plan.tile_extents = tile_extents;
    return plan;
}


// Tiles of the read-size heuristic below this many bytes cost more in regions and walks than in folds: a kernel whose
// value is the same in any grouping takes whole blocks instead.
constexpr std::uint64_t REGROUP_TILE_MIN = std::uint64_t{64} << 10;
// Runs that tiles of whole blocks cut into lines shorter than this many positions, or into segments shorter than
// SCATTER_MIN_SEGMENT, are read as stretches instead: each segment pays for a walk down its tree and a look-up in
// the store, which would cost more than the folds of such short segments.
constexpr std::uint64_t SCATTER_MIN_LINE = 64;
constexpr std::uint64_t SCATTER_MIN_SEGMENT = 16;
constexpr std::uint64_t SCATTER_SEGMENT = 1024;
// A read of whole rows larger than this leaves the cache before its rows are folded: its tiles are folded in block
// order instead, where they can be (so are those of reads over their bound, whose blocks would be decoded again).
constexpr std::uint64_t SCATTER_STRIPE_BYTES = std::uint64_t{4} << 20;
// Blocks whose rows are narrower than a cache line (NARROW_ROW_BYTES) are spread over as many lines of a read as they
// have rows: a read larger than this (about a core's cache) is then assembled in memory rather than in the cache, so
// its tiles are folded in block order, each tile no larger than this, however short the segments of its lines.
constexpr std::uint64_t SCATTER_NARROW_BYTES = std::uint64_t{1} << 20;
constexpr std::uint64_t NARROW_ROW_BYTES = 64;
// The fewest positions of a segment of such tiles: a segment pays for a walk down its tree and a look-up in the store,
// a cost that shorter segments do not spread over enough folds.
constexpr std::uint64_t NARROW_MIN_SEGMENT = 64;
// A block's piece of a line is folded where the block is decoded where it holds a power of two of positions, at least
// PIECE_MIN_POSITIONS (an eighth of a fold block of 4-byte states at the widest level) and at least NARROW_ROW_BYTES:
// its fold blocks are then whole parts of it, or it a whole part of them. Other pieces are copied into one tile with
// their neighbours.
constexpr std::uint64_t PIECE_MIN_POSITIONS = 16;
// The largest fold block in positions (2-byte states at the widest level): lines of a multiple of it start a segment's
// leaves on whole blocks at every level.
constexpr std::uint64_t LINE_FOLD_BLOCK = 256;
// Lines of at least this many bytes are folded where they lie even where they do not start on whole blocks: the
// block across each line's start, gathered, costs less than a copy of the line (measured: f32 lines of 1008
// positions and f64 lines of 700 fold faster in place, f32 lines of 900 and f64 lines of 300 copied).
constexpr std::uint64_t LINE_UNALIGNED_MIN_BYTES = 4096;
// Lines of at least this many bytes fold in place too where they are as far apart as they are long modulo the widest
// vector (VECTOR_ALIGN bytes) and the run's first position lies on RUN_BASE_ALIGN bytes: the run's vectors then lie on
// one alignment in every line, as in a copy. Measured on rows of a NumPy array: f32 lines of 528-1008 positions and
// f64 lines of 264-500 fold in 0.84-0.91x the time of a copy; shorter lines, lines whose alignment moves from line to
// line, and f32 lines off 8 bytes (1.4x at 788) or f64 lines off 16 (1.05x at 300) are faster copied.
constexpr std::uint64_t LINE_ALIGNED_MIN_BYTES = 2048;
constexpr std::uint64_t VECTOR_ALIGN = 64;
// The widest element an expression computes in (complex f64): what a derived input's read may hold per element of
// its own, for each of its inputs.
constexpr std::uint64_t WIDE_ITEM_BYTES = 16;
constexpr std::uint64_t RUN_BASE_ALIGN = 16;

// The positions of a block's piece of a line where tiles of whole blocks of `block_shape` (`tile_extents`, whole along
// the dimensions inside d) cut each run at dimension d, if the tiles may be folded in pieces (see PIECE_MIN_POSITIONS);
// 0 elsewhere.
std::uint64_t piece_positions(std::span<const std::uint8_t> walk_order, std::uint8_t d,
                              std::span<const std::uint32_t> block_shape, std::span<const std::uint64_t> tile_extents,
                              std::uint16_t item_size) {
    std::uint64_t line = 1;
    bool in_order = walk_order[d] == d;
    for (std::size_t k = d + 1; k < walk_order.size(); ++k) {
        line *= tile_extents[k];
        in_order = in_order && walk_order[k] == k;
    }
    const std::uint64_t positions = (d < block_shape.size() ? block_shape[d] : 0) * line;
    const bool pieces = in_order && std::has_single_bit(positions) && positions >= PIECE_MIN_POSITIONS &&
                        positions * item_size >= NARROW_ROW_BYTES;
    return pieces ? positions : 0;
}

// The walk of a kernel that pauses with the heuristic's tiles in block order (`tile_extents`; `stretched` is the
// plan with tiles cut to stretches), where each output's elements form one run that those tiles cut into lines long
// enough (see TreeStore); none elsewhere. `narrow`: the blocks' rows are narrower than a cache line, and the tiles
// are kept within SCATTER_NARROW_BYTES instead of holding SCATTER_SEGMENT positions of each line.
std::optional<WalkPlan> plan_block_order(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                                         std::span<const std::uint8_t> layout_order,
                                         std::span<const std::uint32_t> block_shape, DimDyn tile_extents,
                                         const WalkPlan& stretched, std::uint16_t item_size, std::uint64_t bound,
                                         bool narrow) {
    const std::size_t ndim = in_shape.size();
    // Tiles of whole blocks, so that each block lies in one.
    const std::optional<DimDyn> whole =
        storage::params::whole_blocks(tile_extents, block_shape, in_shape, item_size, bound);
    if (!whole) return std::nullopt;
    tile_extents = *whole;
    for (std::size_t i = 0; i < ndim; ++i) {
        const bool in_run =
            std::ranges::find(stretched.pairwise_dims, static_cast<std::uint8_t>(i)) != stretched.pairwise_dims.end();
        if (reduced_dims[i] && in_shape[i] > 1 && !in_run) return std::nullopt;
    }
    WalkPlan plan = plan_walk(in_shape, reduced_dims, std::nullopt, layout_order, tile_extents, false);
    std::uint64_t stride = 1;
    for (std::uint8_t d : plan.pairwise_dims) {
        if (plan.tile_extents[d] < in_shape[d]) {
            std::uint64_t line = 0, segment = 0;
            if (__builtin_mul_overflow(stride, in_shape[d], &line) ||
                __builtin_mul_overflow(stride, plan.tile_extents[d], &segment)) {
                return std::nullopt;
            }
            if (line < SCATTER_MIN_LINE || (segment < SCATTER_MIN_SEGMENT && !narrow)) return std::nullopt;
            // Tiles that hold SCATTER_SEGMENT positions of each line (whole blocks more along the cut dimension, as
            // far as the bound lets them), so that most of a segment folds in whole fold blocks.
            std::uint64_t bytes = item_size;
            for (std::uint64_t e : plan.tile_extents) bytes *= e;  // whole_blocks checked it
            const std::uint64_t tile_bound = narrow ? std::min(bound, SCATTER_NARROW_BYTES) : bound;
            const std::uint64_t factor =
                std::min((SCATTER_SEGMENT + segment - 1) / segment, std::max<std::uint64_t>(tile_bound / bytes, 1));
            plan.tile_extents[d] = std::min(in_shape[d], plan.tile_extents[d] * factor);
            // Narrow blocks of many rows leave room in the tile for few of them side by side: segments of a few
            // positions each, as many as the elements over a few, would cost more than the stretches.
            if (narrow && stride * plan.tile_extents[d] < NARROW_MIN_SEGMENT) return std::nullopt;
            plan.read_extents = plan.tile_extents;
            plan.line_len = line;
            return plan;
        }
        stride *= in_shape[d];
    }
    return std::nullopt;
}

// Whether the input repeats dimension d (a broadcast's stretched one, weighed most by its hints): a read costs what
// one element of it costs at any extent along it.
bool repeats_dim(std::span<const storage::params::ScaleWeight> weights, std::size_t d) {
    return d < weights.size() && weights[d] == std::numeric_limits<storage::params::ScaleWeight>::max();
}

// The walk of a kernel that pauses over an input that repeats a reduced dimension outside the one where the stretches
// cut the runs (a broadcast: a read along it costs what one element of it costs, a view of the same values): the
// stretched plan's tiles, each a segment of one repeat's line, in reads whole along the repeated dimensions, as far as
// `bound` lets them, so that the blocks under a stretch are read once for all its repeats instead of once per repeat;
// none where no such dimension is cut.
std::optional<WalkPlan> plan_repeats(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                                     std::span<const std::uint8_t> layout_order,
                                     std::span<const storage::params::ScaleWeight> weights, const WalkPlan& stretched,
                                     std::uint16_t item_size, std::uint64_t bound) {
    const std::size_t ndim = in_shape.size();
    const auto repeats = [&](std::uint8_t d) { return reduced_dims[d] && in_shape[d] > 1 && repeats_dim(weights, d); };
    bool cut_repeat = false;
    for (std::size_t k = 0; k < std::min(stretched.cut, ndim); ++k) {
        const std::uint8_t d = stretched.order[k];
        cut_repeat = cut_repeat || (repeats(d) && stretched.tile_extents[d] < in_shape[d]);
    }
    if (!cut_repeat) return std::nullopt;
    std::optional<WalkPlan> plan = plan_block_order(in_shape, reduced_dims, layout_order, {}, stretched.tile_extents,
                                                    stretched, item_size, bound, false);
    if (!plan || !std::ranges::equal(plan->order, stretched.order)) return std::nullopt;
    std::uint64_t bytes = item_size;
    for (std::uint64_t e : plan->read_extents) bytes *= e;  // plan_block_order checked it
    for (std::uint8_t d : plan->order) {
        if (!repeats(d) || plan->tile_extents[d] >= in_shape[d]) continue;
        const std::uint64_t fit = std::min(in_shape[d], std::max<std::uint64_t>(bound / bytes, 1));
        bytes *= fit;
        plan->read_extents[d] = fit;
    }
    return plan;
}

// Grows the reads of `plan` into bands where they cut stored blocks (`block_shape`) that therefore span several reads:
// from the innermost dimension of the walk outwards, each reduced dimension to the whole input and each kept one to
// the tile (the outer block the reads lie in), to `fit(d)` (a multiple of the tile's extent), until one stays short.
// The reads then hold the tiles in the walk's order.
template <class Fit>
void grow_bands(WalkPlan& plan, std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                std::span<const std::uint32_t> block_shape, const Fit& fit) {
    const std::size_t ndim = in_shape.size();
    DimDyn& read_extents = plan.read_extents;
    bool cuts = false;
    for (std::size_t d = 0; d < std::min(ndim, block_shape.size()); ++d) {
        cuts = cuts || read_extents[d] < std::min<std::uint64_t>(block_shape[d], in_shape[d]);
    }
    if (!cuts) return;
    for (std::size_t k = ndim; k-- > 0;) {
        const std::uint8_t d = plan.order[k];
        const std::uint64_t whole = reduced_dims[d] ? in_shape[d] : plan.tile_extents[d];
        if (read_extents[d] >= whole) continue;
        if (!reduced_dims[d]) return;
        read_extents[d] = std::max(read_extents[d], std::min(whole, fit(d)));
        if (read_extents[d] < whole) return;
    }
}

// Tiles that hold each output's pairwise run of `plan` whole (the other reduced dimensions one element long) and as
// many elements of the kept dimensions, innermost first, as `bytes` holds; none where one run alone outgrows it.
std::optional<WalkPlan> plan_bands(const WalkPlan& plan, std::span<const std::uint64_t> in_shape,
                                   const ReducedDims& reduced_dims, std::uint16_t item_size, std::uint64_t bytes) {
    const std::size_t ndim = in_shape.size();
    WalkPlan bands = plan;
    std::uint64_t run = item_size;
    for (std::size_t d = 0; d < ndim; ++d) {
        const bool in_run =
            std::ranges::find(plan.pairwise_dims, static_cast<std::uint8_t>(d)) != plan.pairwise_dims.end();
        bands.tile_extents[d] = in_run ? in_shape[d] : 1;
        if (in_run && __builtin_mul_overflow(run, in_shape[d], &run)) return std::nullopt;
    }
    if (run > bytes) return std::nullopt;
    std::uint64_t room = bytes / run;
    for (std::size_t k = ndim; k-- > 0 && room > 1;) {
        const std::uint8_t d = plan.order[k];
        if (reduced_dims[d]) continue;
        bands.tile_extents[d] = std::min(in_shape[d], room);
        room /= bands.tile_extents[d];
    }
    return bands;
}

// Cuts the reads of `plan` along the outermost dimension of the walk where they hold several tiles to `fit(d)`, if
// they are whole inside it (see grow_bands); else leaves them.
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


// plan_read without the way runs are continued.
WalkPlan plan_tiles_and_reads(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                              const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                              std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel,
                              std::uint64_t bound) {
    const std::uint16_t item_size = kernel.item_size;
    const bool pauses = kernel.pauses, scatters = kernel.scatters, regroups = kernel.regroups;
    const std::size_t ndim = in_shape.size();
    const std::span<const std::uint8_t> layout_order = in_spec.dynamic().layout_order.as_span();
    DimDyn box_tile = in_spec.read_shape_heuristic<DimDyn>(region_extents, in_shape, item_size);
    const auto bytes_of = [&](const DimDyn& extents) {
        std::uint64_t bytes = item_size;
        for (std::uint64_t e : extents) {
            if (__builtin_mul_overflow(bytes, e, &bytes)) return UINT64_MAX;
        }
        return bytes;
    };
    // A tile of an input read in place is a view, which costs no memory: a kernel that pauses takes
    // READ_BYTES_BOUND_FACTOR times as many elements of its reduced dimensions (innermost first) in each, so that it
    // pauses and walks a tile that much less often.
    if (in_place && pauses) {
        std::uint64_t factor = READ_BYTES_BOUND_FACTOR;
        const WalkPlan first = plan_walk(in_shape, reduced_dims, in_place, layout_order, box_tile, false);
        for (std::size_t k = ndim; k-- > 0 && factor > 1;) {
            const std::uint8_t d = first.order[k];
            if (!reduced_dims[d] || box_tile[d] == 0 || box_tile[d] >= in_shape[d]) continue;
            const std::uint64_t grown = box_tile[d] > in_shape[d] / factor ? in_shape[d] : box_tile[d] * factor;
            factor /= std::max<std::uint64_t>(grown / box_tile[d], 1);
            box_tile[d] = grown;
        }
    }
    // A kept dimension that the input repeats (a broadcast; compact storage holds what its hints say repeats) costs
    // nothing to read at any extent: a kernel whose value does not depend on its tiles (one that pauses, or one whose
    // value is the same in any grouping) gives its tile's room there to the dimensions of its pairwise run (innermost
    // first), so that its runs are cut into fewer segments, each of which pays for a cursor's walk or a merge of
    // states.
    const bool compact_input = (in_spec.tag() & storage::params::SPEC_TAG_COMPACT) != 0;
    if (!in_place && !compact_input && (pauses || regroups)) {
        const std::span<const storage::params::ScaleWeight> weights = in_spec.dynamic().weights.as_span();
        const WalkPlan first = plan_walk(in_shape, reduced_dims, in_place, layout_order, box_tile, false);
        for (std::uint8_t d : first.pairwise_dims) {
            for (std::size_t o = 0; o < ndim && box_tile[d] < in_shape[d]; ++o) {
                if (reduced_dims[o] || box_tile[o] <= 1 || !repeats_dim(weights, o)) continue;
                const std::uint64_t factor = std::min((in_shape[d] + box_tile[d] - 1) / box_tile[d], box_tile[o]);
                box_tile[o] /= factor;
                box_tile[d] = std::min(in_shape[d], box_tile[d] * factor);
            }
            if (box_tile[d] < in_shape[d]) break;
        }
    }
    // A kernel that pauses reads an input that is not in place in tiles of whole blocks, where such a tile stays within
    // the bound, so that a read size under a block's does not decode a block once per piece of it; so does one whose
    // value is the same in any grouping where the heuristic's tiles are small (REGROUP_TILE_MIN), so that it does not
    // pay for a region and a walk per few elements; and so does one whose value depends on its tiles but that does not
    // pause (the variance), where the heuristic's tiles are small: its reduced dimensions are then cut as the whole
    // read's tiles of whole blocks cut them (below), so that every box still folds an output alike.
    // These two take whole blocks as well where the heuristic's tiles cut the blocks of compact storage (blocks larger
    // than the read size): the read would keep each block decoded until its last piece is taken, and a walk that comes
    // back to a block only after the others keeps them all, a copy of the array.
    const std::span<const std::uint32_t> stored_blocks =
        compact_input ? in_spec.block_shape().as_span() : std::span<const std::uint32_t>{};
    const auto cuts_blocks = [&](const DimDyn& tile) {
        for (std::size_t i = 0; i < std::min(ndim, stored_blocks.size()); ++i) {
            if (tile[i] < in_shape[i] && tile[i] % std::max<std::uint32_t>(stored_blocks[i], 1) != 0) return true;
        }
        return false;
    };
    const auto small_or_cutting = [&](const DimDyn& tile) {
        return bytes_of(tile) < REGROUP_TILE_MIN || cuts_blocks(tile);
    };
    const bool regrouped = !in_place && regroups && small_or_cutting(box_tile);
    const auto grouped_small = [&](const DimDyn& tile) {
        return !in_place && !pauses && !regroups && small_or_cutting(tile);
    };
    const auto to_whole_blocks = [&](DimDyn& tile) {
        if (std::optional<DimDyn> whole =
                storage::params::whole_blocks(tile, in_spec.block_shape().as_span(), in_shape, item_size, bound)) {
            tile = *whole;
        }
    };
    if (!in_place && (pauses || regrouped || grouped_small(box_tile))) to_whole_blocks(box_tile);
    WalkPlan plan = plan_walk(in_shape, reduced_dims, in_place, layout_order, box_tile, pauses);
    // Any other kernel groups an output's elements by the tiles (a kernel whose value is the same in any grouping as
    // well, but for the tiles of whole blocks it took above): its reduced dimensions are cut
    // as the whole read cuts them, whatever the box, so that every box that holds an output folds it alike. The
    // kept ones follow the box, unless the tile would then outgrow both heuristics' tiles. One reduced dimension
    // folded in order is the exception: its cuts change nothing, so they follow the box.
    std::size_t reduced_long = 0;
    for (std::size_t i = 0; i < ndim; ++i) reduced_long += reduced_dims[i] && in_shape[i] > 1 ? 1 : 0;
    if (!pauses && !regrouped && (!plan.pairwise_dims.empty() || reduced_long > 1) &&
        !std::ranges::equal(region_extents, in_shape)) {
        DimDyn whole = in_spec.read_shape_heuristic<DimDyn>(in_shape, in_shape, item_size);
        if (grouped_small(whole)) to_whole_blocks(whole);
        QEL_ASSERT(whole.size() == ndim && box_tile.size() == ndim,
                   "assertion failed: read shape has one extent per dimension");
        std::uint64_t box_volume = 1, whole_volume = 1, volume = 1;
        bool overflow = false;
        for (std::size_t i = 0; i < ndim; ++i) {
            const std::uint64_t e = reduced_dims[i] ? whole[i] : box_tile[i];
            overflow = overflow || __builtin_mul_overflow(box_volume, box_tile[i], &box_volume) ||
                       __builtin_mul_overflow(whole_volume, whole[i], &whole_volume) ||
                       __builtin_mul_overflow(volume, e, &volume);
            box_tile[i] = e;
        }
        if (overflow || volume > std::max(box_volume, whole_volume)) box_tile = whole;
        plan = plan_walk(in_shape, reduced_dims, in_place, layout_order, box_tile, pauses);
    }
    // The reads: the plan's, each within its bound. A read that would outgrow it holds fewer of the stretches that
    // follow one another in the walk (its dimensions outside the cut one are cut, outermost first), so that its blocks
    // are read once per read that cuts them; where even one stretch outgrows it, each tile is read alone. An input
    // read in place gives views, so its tiles are its reads.
    DimDyn& read_extents = plan.read_extents;
    if (in_place) {
        read_extents = plan.tile_extents;
    } else {
        // The extent along d, a multiple of the tile's, that the read's other extents leave within the bound.
        const auto fit_within = [&](std::uint8_t d, std::uint64_t within) {
            const std::uint64_t slice = std::max<std::uint64_t>(bytes_of(read_extents) / read_extents[d], 1);
            return std::max<std::uint64_t>(within / slice / plan.tile_extents[d], 1) * plan.tile_extents[d];
        };
        const auto fit = [&](std::uint8_t d) { return fit_within(d, bound); };
        const std::span<const std::uint32_t> block_shape = in_spec.block_shape().as_span();
        bool narrow = false;
        for (std::size_t k = ndim; k-- > 0;) {
            const std::uint8_t d = plan.order[k];
            if (in_shape[d] <= 1) continue;
            narrow = d < block_shape.size() &&
                     std::min<std::uint64_t>(std::max<std::uint32_t>(block_shape[d], 1), read_extents[d]) * item_size <
                         NARROW_ROW_BYTES;
            break;
        }
        // Only compact storage is folded in block order: its tiles are then read straight from its blocks. The blocks
        // of other inputs (a broadcast, a cast of a view) are hints, and their tiles in block order cost a walk and
        // copies that stretches of whole rows do not; the read keeps the blocks under them for the stretches that
        // come back to them.
        if (bytes_of(read_extents) > std::min(bound, narrow ? SCATTER_NARROW_BYTES : SCATTER_STRIPE_BYTES) &&
            scatters && compact_input) {
            if (std::optional<WalkPlan> blocks = plan_block_order(in_shape, reduced_dims, layout_order, block_shape,
                                                                  box_tile, plan, item_size, bound, narrow))
                return *blocks;
        }
        if (scatters && !compact_input) {
            if (std::optional<WalkPlan> repeated = plan_repeats(
                    in_shape, reduced_dims, layout_order, in_spec.dynamic().weights.as_span(), plan, item_size, bound))
                return *repeated;
        }
        // A kernel whose value is the same in any grouping and order reads the repeats of a broadcast's reduced
        // dimensions together, as far as the bound lets it, so that the blocks under a tile are read once for all its
        // repeats; its tiles stay as they are. A derived input (an expression) holds its own inputs' reads of the same
        // box beside its result, in elements of up to WIDE_ITEM_BYTES: the bound counts such elements.
        if (regroups && !compact_input) {
            const std::span<const storage::params::ScaleWeight> weights = in_spec.dynamic().weights.as_span();
            const bool derived = (in_spec.tag() & storage::params::SPEC_TAG_LEAF) == 0;
            const std::uint64_t within = derived ? bound / WIDE_ITEM_BYTES * item_size : bound;
            for (std::uint8_t d : plan.order) {
                if (!reduced_dims[d] || read_extents[d] >= in_shape[d] || !repeats_dim(weights, d)) continue;
                read_extents[d] = std::max(read_extents[d], std::min(in_shape[d], fit_within(d, within)));
            }
        }
        // Reads of compact storage whose blocks span several of them along the walk (tall blocks under reads of a
        // few rows) are bands: they grow by whole tiles along the outermost dimension that they cut (whole inside it,
        // so that the tiles still come in the walk's order), as far as the bound lets them. Each block is then decoded
        // once per band that overlaps it, instead of kept for the reads that come back to it.
        if (compact_input) grow_bands(plan, in_shape, reduced_dims, block_shape, fit);
        for (std::size_t k = 0; k < std::min(plan.cut, ndim) && bytes_of(read_extents) > bound; ++k) {
            const std::uint8_t d = plan.order[k];
            if (read_extents[d] <= plan.tile_extents[d]) continue;
            read_extents[d] = std::min(read_extents[d], fit(d));
        }
        // Where the stretches alone outgrow it, a read holds the tiles along the outermost dimension where it holds
        // several, as many as the bound lets it, where it is whole inside that dimension (so that its tiles come in
        // the walk's order); each tile alone elsewhere.
        if (bytes_of(read_extents) > bound) cut_to_bound(plan, in_shape, reduced_dims, fit);
        if (bytes_of(read_extents) > bound) read_extents = plan.tile_extents;
        if (compact_input) {
            for (std::size_t d = 0; d < std::min(ndim, block_shape.size()); ++d) {
                plan.bands = plan.bands || (reduced_dims[d] && read_extents[d] < in_shape[d] &&
                                            read_extents[d] < std::max<std::uint32_t>(block_shape[d], 1));
            }
        }
    }
    return plan;
}

// How the runs of a kernel that pauses are continued where the plan's tiles cut them (see RunsCut), and whether reads
// in block order are read block by block (see PieceCut).
void continue_runs(WalkPlan& plan, const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                   const ReadPlanKernel& kernel) {
    std::uint64_t run_len = 1, tile_run = 1;
    for (std::uint8_t d : plan.pairwise_dims) {
        run_len *= in_shape[d];
        tile_run *= plan.tile_extents[d];
    }
    if (!kernel.pauses || plan.pairwise_dims.empty() || tile_run >= run_len) return;
    if (plan.line_len == 0) {
        plan.runs_cut = RunsCut::cursor;
        return;
    }
    plan.runs_cut = RunsCut::store;
    const std::span<const std::uint32_t> block_shape = in_spec.block_shape().as_span();
    for (std::uint8_t d : plan.pairwise_dims) {
        if (plan.tile_extents[d] >= in_shape[d]) continue;
        const std::uint64_t p = d < block_shape.size() ? block_shape[d] : 0;
        if (piece_positions(plan.order.as_span(), d, block_shape, plan.tile_extents.as_span(), kernel.item_size) != 0 &&
            plan.tile_extents[d] % p == 0 && plan.tile_extents[d] / p >= 2) {
            plan.pieces = PieceCut{d, p};
        }
        break;
    }
}

// `bytes` times the extents of `extents` where `take(i)`, saturated at UINT64_MAX.
template <class Take>
std::uint64_t saturated_product(std::uint64_t bytes, std::span<const std::uint64_t> extents, const Take& take) {
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (take(i) && __builtin_mul_overflow(bytes, extents[i], &bytes)) return UINT64_MAX;
    }
    return bytes;
}

// The memory the reads of `plan` hold (see PlanMemory).
PlanMemory memory_of(const WalkPlan& plan, std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                     bool in_place, const ReadPlanKernel& kernel) {
    const auto all = [](std::size_t) { return true; };
    const auto kept = [&](std::size_t i) { return !reduced_dims[i]; };
    const std::uint64_t tile = saturated_product(kernel.item_size, plan.tile_extents.as_span(), all);
    PlanMemory memory;
    if (!in_place) {
        memory.read = saturated_product(kernel.item_size, plan.read_extents.as_span(), all);
        // The slots of a tile's blocks are kept for the whole read, beside a tile at the edge read as one.
        if (plan.pieces) memory.read = memory.read > UINT64_MAX - tile ? UINT64_MAX : memory.read + tile;
        // A kernel that does not pause, with one output element, keeps the copy out: every read cuts the same tiles.
        const bool outputs = saturated_product(1, in_shape, kept) > 1;
        if (kernel.pauses || outputs) memory.copy = tile;
    }
    if (plan.runs_cut == RunsCut::cursor) {
        QEL_ASSERT(kernel.cursor_size != nullptr, "assertion failed: a kernel that pauses sizes its cursors");
        std::uint64_t run_len = 1;
        for (std::uint8_t d : plan.pairwise_dims) run_len *= in_shape[d];
        const std::size_t cursor = kernel.cursor_size(run_len);
        // One run per output, whose cursor is its state alone: the run folds in order into its state, no cursor.
        bool one_run = true;
        for (std::size_t i = 0; i < in_shape.size(); ++i) {
            const bool in_run =
                std::ranges::find(plan.pairwise_dims, static_cast<std::uint8_t>(i)) != plan.pairwise_dims.end();
            one_run = one_run && !(reduced_dims[i] && in_shape[i] > 1 && !in_run);
        }
        if (!one_run || cursor != kernel.cursor_size(0)) {
            memory.cursors = saturated_product(cursor, plan.tile_extents.as_span(), kept);
        }
    }
    return memory;
}

WalkPlan plan_read(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                   const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                   std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel, std::uint64_t bound) {
    WalkPlan plan = plan_tiles_and_reads(in_spec, in_shape, reduced_dims, in_place, region_extents, kernel, bound);
    continue_runs(plan, in_spec, in_shape, kernel);
    plan.memory = memory_of(plan, in_shape, reduced_dims, in_place.has_value(), kernel);
    // Cursors past the bound (a cursor per row of tall column blocks, each row's run across all of them) give way to
    // bands: tiles that hold the runs whole, as many rows as half the bound holds (the other half for the tile's copy).
    // Each block is then decoded once per band that overlaps it, and no run pauses.
    if (plan.runs_cut == RunsCut::cursor && plan.memory.cursors > bound / 2 &&
        (in_spec.tag() & storage::params::SPEC_TAG_COMPACT) != 0) {
        if (std::optional<WalkPlan> bands = plan_bands(plan, in_shape, reduced_dims, kernel.item_size, bound / 2)) {
            *bands = plan_walk(in_shape, reduced_dims, std::nullopt, in_spec.dynamic().layout_order.as_span(),
                               bands->tile_extents, true);
            bands->read_extents = bands->tile_extents;
            continue_runs(*bands, in_spec, in_shape, kernel);
            bands->memory = memory_of(*bands, in_shape, reduced_dims, false, kernel);
            if (bands->runs_cut == RunsCut::none) return *bands;
        }
    }
    return plan;
}

}  // namespace old

namespace {

using qel::ops::reduction::Tiling;

std::size_t cursor_a(std::uint64_t run_len) { return run_len < 64 ? 8 : 256; }
std::size_t cursor_b(std::uint64_t run_len) {
    if (run_len < 32) return 4;
    std::size_t depth = 0;
    for (std::uint64_t g = run_len; g > 2048; g -= (g >> 1) & ~std::uint64_t{31}) ++depth;
    return (1 + 32 + depth) * 4;
}

old::ReadPlanKernel old_kernel(const qel::ops::reduction::ReadPlanKernel& k) {
    const bool p = qel::ops::reduction::pauses(k.tiling);
    return {k.item_size, p, k.tiling == Tiling::paused_tree_any_line_order, k.tiling == Tiling::any_grouping,
            k.cursor_size};
}

std::string diff(const qel::ops::reduction::WalkPlan& a, const qel::ops::reduction::WalkPlan& b) {
    std::string d;
    if (!std::ranges::equal(a.order, b.order)) d += " order";
    if (!std::ranges::equal(a.pairwise_dims, b.pairwise_dims)) d += " pairwise";
    if (!std::ranges::equal(a.tile_extents, b.tile_extents)) d += " tile";
    if (!std::ranges::equal(a.read_extents, b.read_extents)) d += " read";
    if (a.cut != b.cut) d += " cut";
    if (a.line_len != b.line_len) d += " line_len";
    if (a.runs_cut != b.runs_cut) d += " runs_cut";
    if (a.pieces.has_value() != b.pieces.has_value() ||
        (a.pieces && (a.pieces->dim != b.pieces->dim || a.pieces->extent != b.pieces->extent)))
        d += " pieces";
    if (a.bands != b.bands) d += " bands";
    if (a.memory.read != b.memory.read) d += " mem.read";
    if (a.memory.copy != b.memory.copy) d += " mem.copy";
    if (a.memory.cursors != b.memory.cursors) d += " mem.cursors";
    return d;
}

TEST(PlanEquivalenceTmp, OldAndNewPlansAgree) {
    const char* env = std::getenv("QEL_PLAN_EQ_N");
    const std::uint64_t n = env ? std::strtoull(env, nullptr, 10) : 20000;
    const char* seed_env = std::getenv("QEL_PLAN_EQ_SEED");
    std::mt19937_64 rng(seed_env ? std::strtoull(seed_env, nullptr, 10) : 1);
    const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    const auto extent = [&]() -> std::uint64_t {
        switch (pick(0, 6)) {
            case 0: return 1;
            case 1: return pick(2, 8);
            case 2: return pick(9, 100);
            case 3: return pick(100, 5000);
            case 4: return std::uint64_t{1} << pick(4, 16);
            case 5: return pick(5000, 100000);
            default: return pick(1, 1u << pick(1, 20));
        }
    };
    const bool zeros = std::getenv("QEL_PLAN_EQ_ZEROS") != nullptr;
    std::uint64_t differ = 0, counts[5] = {}, by_kind[3] = {}, store = 0, pieces = 0, cursors = 0, bands = 0;
    for (std::uint64_t it = 0; it < n; ++it) {
        const std::size_t ndim = pick(1, 4);
        const bool big = pick(0, 2) == 0;
        qel::DimDyn shape;
        for (std::size_t d = 0; d < ndim; ++d) {
            shape.push(big ? (pick(0, 4) == 0 ? pick(1, 8) : std::uint64_t{1} << pick(6, 17)) + pick(0, 1) * pick(0, 100)
                           : extent());
            if (zeros && pick(0, 30) == 0) shape[d] = 0;
        }
        qel::ops::reduction::ReducedDims reduced;
        bool any = false;
        for (std::size_t d = 0; d < ndim; ++d) {
            reduced.push(pick(0, 1) == 1);
            any = any || reduced[d];
        }
        if (!any) reduced[pick(0, ndim - 1)] = true;
        // Spec.
        qel::storage::params::BlockShape block;
        for (std::size_t d = 0; d < ndim; ++d) {
            std::uint64_t b;
            switch (pick(0, 4)) {
                case 0: b = shape[d]; break;
                case 1: b = 1; break;
                case 2: b = std::uint64_t{1} << pick(0, 12); break;
                case 3: b = pick(1, std::max<std::uint64_t>(shape[d], 1)); break;
                default: b = pick(1, 4 * std::max<std::uint64_t>(shape[d], 1)); break;
            }
            block.push(static_cast<std::uint32_t>(std::min<std::uint64_t>(b, 1u << 24)));
        }
        qel::storage::params::Weights weights;
        const std::size_t nweights = ndim;
        for (std::size_t d = 0; d < nweights; ++d) {
            const std::uint64_t w = pick(0, 3);
            weights.push(w == 0 ? std::numeric_limits<qel::storage::params::ScaleWeight>::max()
                                : static_cast<qel::storage::params::ScaleWeight>(pick(0, 1000)));
        }
        qel::storage::params::DimOrder layout;
        const std::uint64_t lk = pick(0, 5);
        if (lk <= 2) {
            for (std::size_t d = 0; d < ndim; ++d) layout.push(static_cast<std::uint8_t>(d));
        } else if (lk <= 4) {
            std::vector<std::uint8_t> perm(ndim);
            for (std::size_t d = 0; d < ndim; ++d) perm[d] = static_cast<std::uint8_t>(d);
            std::shuffle(perm.begin(), perm.end(), rng);
            for (std::uint8_t d : perm) layout.push(d);
        } else {
            const std::size_t m = pick(0, ndim);
            for (std::size_t d = 0; d < m; ++d) layout.push(static_cast<std::uint8_t>(pick(0, ndim - 1)));
        }
        qel::storage::params::ArraySpecDynamic dynamic(block, qel::DimBitmap{}, 1.0f, weights, layout);
        auto shared = std::make_shared<const qel::storage::params::ArraySpecShared>(
            qel::storage::params::ArraySpecShared{{pick(1, 1u << 16), std::uint64_t{1} << pick(6, 24)}, 1, {}});
        const std::uint64_t kind = big && pick(0, 2) != 0 ? 1 : pick(0, 2);
        const std::uint8_t tag = kind == 0   ? qel::storage::params::SPEC_TAG_DERIVED
                                 : kind == 1 ? qel::storage::params::SPEC_TAG_COMPACT
                                             : qel::storage::params::SPEC_TAG_LEAF;
        // The read size's min must not exceed its max.
        auto fixed = std::make_shared<const qel::storage::params::ArraySpecShared>(qel::storage::params::ArraySpecShared{
            {std::min(shared->read_size.min, shared->read_size.max), shared->read_size.max}, 1, {}});
        const qel::storage::params::ArraySpec spec(fixed, dynamic, tag);
        // In place.
        std::vector<std::size_t> strides;
        std::optional<std::span<const std::size_t>> in_place;
        if (kind == 2 && pick(0, 1) == 1) {
            std::vector<std::size_t> perm(ndim);
            for (std::size_t d = 0; d < ndim; ++d) perm[d] = d;
            if (pick(0, 1)) std::shuffle(perm.begin(), perm.end(), rng);
            strides.assign(ndim, 0);
            std::size_t s = pick(1, 16);
            for (std::size_t k = ndim; k-- > 0;) {
                const std::size_t d = perm[k];
                if (pick(0, 5) == 0) {
                    strides[d] = 0;
                    continue;
                }
                strides[d] = s;
                s *= static_cast<std::size_t>(std::max<std::uint64_t>(shape[d], 1)) * (pick(0, 4) == 0 ? 2 : 1);
            }
            in_place = std::span<const std::size_t>(strides);
        }
        // Region: reduced dims whole, kept ones a window.
        qel::DimDyn region;
        for (std::size_t d = 0; d < ndim; ++d) {
            region.push(reduced[d] || pick(0, 2) == 0 ? shape[d] : pick(1, std::max<std::uint64_t>(shape[d], 1)));
        }
        const std::uint16_t items[] = {1, 2, 4, 8, 16};
        const Tiling tilings[] = {Tiling::any_grouping, Tiling::paused_tree, Tiling::paused_tree_any_line_order,
                                  Tiling::fixed_groups};
        const Tiling tiling = big && pick(0, 1) ? Tiling::paused_tree_any_line_order : tilings[pick(0, 3)];
        qel::ops::reduction::ReadPlanKernel kernel{items[pick(0, 4)], tiling, nullptr};
        if (qel::ops::reduction::pauses(tiling)) kernel.cursor_size = pick(0, 1) ? cursor_a : cursor_b;
        std::uint64_t bound;
        switch (pick(0, 3)) {
            case 0: bound = qel::ops::reduction::read_bytes_bound(spec, 0); break;
            case 1: bound = qel::ops::reduction::read_bytes_bound(spec, 512 << 10); break;
            case 2: bound = qel::ops::reduction::read_bytes_bound(spec, 32 << 20); break;
            default: bound = pick(1, std::uint64_t{1} << pick(4, 36)); break;
        }
        qel::ops::reduction::ReadTuning tuning;
        if (const char* m = std::getenv("QEL_PLAN_EQ_MUTATE")) {
            const int which = std::atoi(m);
            if (which == 0) tuning.scatter_stripe_bytes *= 2;
            if (which == 1) tuning.regroup_tile_min /= 2;
            if (which == 2) tuning.piece_min_positions *= 2;
            if (which == 3) tuning.wide_item_bytes = 8;
            if (which == 4) tuning.scatter_min_line = 128;
        }
        const auto want = old::plan_read(spec, shape, reduced, in_place, region, old_kernel(kernel), bound);
        const auto got = qel::ops::reduction::plan_read(spec, shape, reduced, in_place, region, kernel, bound, tuning);
        ++counts[static_cast<int>(got.strategy)];
        ++by_kind[kind];
        store += want.runs_cut == qel::ops::reduction::RunsCut::store;
        cursors += want.runs_cut == qel::ops::reduction::RunsCut::cursor;
        pieces += want.pieces.has_value();
        bands += want.bands;
        const std::string d = diff(got, want);
        if (!d.empty()) {
            ++differ;
            if (differ < 10) ADD_FAILURE() << "iteration " << it << ":" << d;
        }
        // plan_walk alone as well.
        const bool stretches = pick(0, 1);
        const auto gw = qel::ops::reduction::plan_walk(shape, reduced, in_place, layout.as_span(), region, stretches);
        const auto ww = old::plan_walk(shape, reduced, in_place, layout.as_span(), region, stretches);
        if (!diff(gw, ww).empty()) {
            ++differ;
            if (differ < 10) ADD_FAILURE() << "walk " << it << ":" << diff(gw, ww);
        }
    }
    std::printf("plans %llu, differ %llu; in place %llu, stretches %llu, block order %llu, repeats %llu, whole-read %llu\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(differ),
                static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
                static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
                static_cast<unsigned long long>(counts[4]));
    std::printf("store %llu, cursors %llu, pieces %llu, bands %llu\n", static_cast<unsigned long long>(store),
                static_cast<unsigned long long>(cursors), static_cast<unsigned long long>(pieces),
                static_cast<unsigned long long>(bands));
    EXPECT_EQ(differ, 0u);
}

}  // namespace

