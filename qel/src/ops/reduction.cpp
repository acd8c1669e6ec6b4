// The reduction driver, the tile fold step, state finalisation and the checks of reduction nodes: written once,
// without element types.
#include "qel/src/ops/reduction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/util/cancel.hpp"
#include "qel/src/util/iter.hpp"
#include "qel/src/util/nd_copy.hpp"
#include "qel/src/util/nd_iter_unordered.hpp"

namespace qel::ops::reduction {

namespace {

using storage::buf::StridedBuf;
using util::iter::Indices;
using util::nd_iter_unordered::ElemLayout;
using util::nd_iter_unordered::LineOffsets;
using util::nd_iter_unordered::LineStrides;
using util::nd_iter_unordered::NdIterUnordered;
using StrideList = ArrayVec<std::ptrdiff_t, NDIM_MAX>;
using SizeList = ArrayVec<std::size_t, NDIM_MAX>;
using storage::params::DimOrder;

// Visits the blocks of the box begin..end cut at the multiples of `block` (counted from 0), each clipped to
// the box, in row-major order of the block grid: visit(block begin, block extents), until a visit returns false.
// An empty box visits none.
template <class F>
void for_each_block(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                    std::span<const std::uint64_t> block, F&& visit) {
    const std::size_t ndim = begin.size();
    Indices first, last;
    for (std::size_t d = 0; d < ndim; ++d) {
        QEL_ASSERT(block[d] != 0, "assertion failed: block extent != 0");
        first.push(begin[d] / block[d]);
        last.push(begin[d] == end[d] ? begin[d] / block[d] : (end[d] - 1) / block[d] + 1);
    }
    Indices tile_begin;
    for (std::size_t d = 0; d < ndim; ++d) tile_begin.push(0);
    for (auto it = util::iter::nd::NdIterBuilder(first, last).with_block_offset_size_ext(begin, end, block).build();
         !it.done(); it.advance()) {
        for (std::size_t d = 0; d < ndim; ++d) tile_begin[d] = it.index()[d] * block[d] + it.ext().offset()[d];
        if (!visit(std::as_const(tile_begin), it.ext().size())) return;
    }
}

// A read of a reduction's input is bounded by this many of its read sizes, or by the read context's least bound.
constexpr std::uint64_t READ_BYTES_BOUND_FACTOR = 16;

// for_each_block with the grid walked in `order` (outermost first) instead of the index order.
template <class F>
void for_each_block_in(std::span<const std::uint8_t> order, std::span<const std::uint64_t> begin,
                       std::span<const std::uint64_t> end, std::span<const std::uint64_t> block, F&& visit) {
    Indices b, e, k;
    for (std::uint8_t d : order) {
        b.push(begin[d]);
        e.push(end[d]);
        k.push(block[d]);
    }
    Indices tile_begin = b, tile_size = b;
    for_each_block(b, e, k, [&](const Indices& pb, const Indices& ps) {
        for (std::size_t j = 0; j < order.size(); ++j) {
            tile_begin[order[j]] = pb[j];
            tile_size[order[j]] = ps[j];
        }
        return visit(std::as_const(tile_begin), std::as_const(tile_size));
    });
}

}  // namespace

WalkPlan plan_walk(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                   std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order,
                   DimDyn tile_extents, bool stretches) {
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

namespace {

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

}  // namespace

std::uint64_t read_bytes_bound(const storage::params::ArraySpec& in_spec, std::uint64_t least) {
    return std::max<std::uint64_t>(READ_BYTES_BOUND_FACTOR * in_spec.read_size().max, least);
}

namespace {

// plan_read without the way runs are continued.
WalkPlan plan_tiles_and_reads(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                              const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                              std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel,
                              std::uint64_t bound, std::span<const std::uint32_t> blocks_under) {
    const std::uint16_t item_size = kernel.item_size;
    const bool pauses = kernel.pauses, scatters = kernel.scatters, regroups = kernel.regroups;
    const std::size_t ndim = in_shape.size();
    const std::span<const std::uint8_t> layout_order = in_spec.dynamic().layout_order.as_span();
    DimDyn box_tile = in_spec.read_shape_heuristic<DimDyn>(region_extents, in_shape, item_size);
    // The heuristic scales the blocks over the whole input: a tile wider than the box along a kept dimension would
    // take the room that whole blocks along the reduced ones need.
    for (std::size_t d = 0; d < std::min(ndim, region_extents.size()); ++d) {
        if (!reduced_dims[d]) box_tile[d] = std::max<std::uint64_t>(std::min(box_tile[d], region_extents[d]), 1);
    }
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
    // The same holds of an expression over compact storage whose tiles would cut its blocks (`blocks_under`): whole
    // blocks, and where those outgrow the bound, the kept dimensions narrowed to a block's extent (innermost first).
    // A table stored column by column is then read a column at a time (cut along its rows below, where a column
    // outgrows the bound: the reads of a column follow one another, each block kept until its last piece), instead of
    // in bands across all its columns, each of which would decode every block again.
    if (!in_place && !compact_input && regroups && !blocks_under.empty()) {
        const auto cuts_under = [&](const DimDyn& tile) {
            for (std::size_t i = 0; i < std::min(ndim, blocks_under.size()); ++i) {
                if (tile[i] < in_shape[i] && tile[i] % std::max<std::uint32_t>(blocks_under[i], 1) != 0) return true;
            }
            return false;
        };
        DimDyn tile = box_tile;
        std::optional<DimDyn> whole;
        for (std::size_t k = ndim + 1; cuts_under(box_tile) && !whole && k-- > 0;) {
            if (k < ndim && !reduced_dims[k] && k < blocks_under.size()) {
                tile[k] = std::min<std::uint64_t>(tile[k], std::max<std::uint32_t>(blocks_under[k], 1));
            }
            whole = storage::params::whole_blocks(tile, blocks_under, in_shape, item_size, bound);
        }
        box_tile = whole ? *whole : tile;
    }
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
    // A kernel whose value is the same in any grouping cuts a tile past the bound (an expression's, whose reads hold
    // its operands' beside it), outermost dimension of the layout first, at whole blocks: no block is then taken in
    // pieces by tiles that others come between.
    if (regroups && !in_place && bytes_of(plan.tile_extents) > bound) {
        DimDyn tile = plan.tile_extents;
        const std::span<const std::uint32_t> blocks =
            blocks_under.empty() ? in_spec.block_shape().as_span() : blocks_under;
        for (std::uint8_t d : plan_walk(in_shape, reduced_dims, std::nullopt, layout_order, tile, false).order) {
            if (bytes_of(tile) <= bound) break;
            const std::uint64_t rest = std::max<std::uint64_t>(bytes_of(tile) / std::max<std::uint64_t>(tile[d], 1), 1);
            const std::uint64_t block = d < blocks.size() ? std::max<std::uint32_t>(blocks[d], 1) : 1;
            tile[d] = std::min(tile[d], std::max(bound / rest / block * block, block));
        }
        plan = plan_walk(in_shape, reduced_dims, in_place, layout_order, tile, pauses);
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
        const auto fit = [&](std::uint8_t d) {
            const std::uint64_t slice = std::max<std::uint64_t>(bytes_of(read_extents) / read_extents[d], 1);
            return std::max<std::uint64_t>(bound / slice / plan.tile_extents[d], 1) * plan.tile_extents[d];
        };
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
        // repeats; its tiles stay as they are.
        if (regroups && !compact_input) {
            const std::span<const storage::params::ScaleWeight> weights = in_spec.dynamic().weights.as_span();
            for (std::uint8_t d : plan.order) {
                if (!reduced_dims[d] || read_extents[d] >= in_shape[d] || !repeats_dim(weights, d)) continue;
                read_extents[d] = std::max(read_extents[d], std::min(in_shape[d], fit(d)));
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

}  // namespace

WalkPlan plan_read(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                   const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                   std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel, std::uint64_t bound,
                   std::span<const std::uint32_t> blocks_under) {
    WalkPlan plan =
        plan_tiles_and_reads(in_spec, in_shape, reduced_dims, in_place, region_extents, kernel, bound, blocks_under);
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

namespace {

// Where the tiles cut a pairwise run of a kernel that pauses: one cursor per output of an outer block, sized by
// the run's tree. A run shorter than a fold block, its outputs' only one, folds element by element in order
// instead, as its whole fold does: its state is its cursor.
struct RunCursors {
    // An element's place in its run along each input dimension (0 outside the run), and the run's length.
    StrideList run_strides;
    std::uint64_t run_len = 1;
    // The byte strides of the cursors along each input dimension (0 along the reduced ones).
    StrideList cursor_strides;
    bool in_order = false;
    std::optional<RunCuts> cuts;
    std::optional<TreeStore> tree;
    std::optional<util::buf_pool::PoolBuf> buffer;
    std::span<std::uint8_t> cursors;
};

// Places the cursors of a read planned as `plan` in `run` (which RunCuts then points into, so it stays where it is).
Result<void> place_cursors(RunCursors& run, const ReductionRead& node, const WalkPlan& plan,
                           std::span<const std::uint64_t> in_shape, storage::ReadContext& ctx) {
    const std::size_t ndim = in_shape.size();
    for (std::size_t i = 0; i < ndim; ++i) {
        run.run_strides.push(0);
        run.cursor_strides.push(0);
    }
    for (std::uint8_t d : plan.pairwise_dims) {
        run.run_strides[d] = static_cast<std::ptrdiff_t>(run.run_len);
        run.run_len *= in_shape[d];
    }
    if (plan.runs_cut == RunsCut::none) return {};
    if (plan.runs_cut == RunsCut::store) {
        // Tiles in block order: the cursors are keys of the runs in a store of their pieces, one per output.
        std::size_t key = 1;
        for (std::size_t i = ndim; i-- > 0;) {
            if (node.reduced_dims[i]) continue;
            run.cursor_strides[i] = static_cast<std::ptrdiff_t>(key);
            key *= static_cast<std::size_t>(plan.tile_extents[i]);  // no overflow: the tile's elements are counted
        }
        run.tree.emplace();
        run.cuts.emplace(RunCuts{run.run_len, run.run_strides.as_span(), 1, 1, &*run.tree, plan.line_len});
        return {};
    }
    // The plan leaves a run that folds in order into its state without a cursor.
    run.in_order = plan.memory.cursors == 0;
    if (run.in_order) return {};
    if (plan.memory.cursors >= SIZE_MAX) [[unlikely]] {  // saturated: the count overflows
        return fail(ErrorKind::InvalidArgument, "reduction cursor buffer size overflows");
    }
    const std::size_t cursor_size = node.pauses->cursor_size(run.run_len);
    std::size_t bytes = cursor_size;
    for (std::size_t i = ndim; i-- > 0;) {
        if (node.reduced_dims[i]) continue;
        run.cursor_strides[i] = static_cast<std::ptrdiff_t>(bytes);
        bytes *= static_cast<std::size_t>(plan.tile_extents[i]);  // the plan counted them
    }
    QEL_ASSERT(bytes == plan.memory.cursors, "assertion failed: the cursors take what the plan counted");
    const auto align = dtype::Alignment::from_u64(node.pauses->cursor_align);
    QEL_ASSERT(align.has_value(), "assertion failed: cursor alignment is a power of two");
    run.buffer.emplace(ctx.pool().get(bytes, *align));
    run.cursors = {run.buffer->data(), bytes};
    run.cuts.emplace(RunCuts{run.run_len, run.run_strides.as_span(), static_cast<std::uint16_t>(cursor_size),
                             static_cast<std::uint16_t>(node.pauses->cursor_align)});
    return {};
}

// The box of a reduction's input under a read of its outputs `ranges`: the ranges on kept dimensions, reduced
// dimensions whole.
struct InputBox {
    Indices begin, end, extents;
};

InputBox input_box(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                   std::span<const Range> ranges) {
    InputBox box;
    std::size_t j = 0;
    for (std::size_t i = 0; i < in_shape.size(); ++i) {
        if (reduced_dims[i]) {
            box.begin.push(0);
            box.end.push(in_shape[i]);
        } else {
            QEL_ASSERT(j < ranges.size(), "assertion failed: one range per kept dimension");
            box.begin.push(ranges[j].start);
            box.end.push(ranges[j].end);
            ++j;
        }
        box.extents.push(box.end[i] - box.begin[i]);
    }
    QEL_ASSERT(j == ranges.size(), "assertion failed: kept dims == output ndim");
    return box;
}

// Where the states of a read live: inside the output where sizes and alignments allow, else in a pooled buffer of
// one state per output, row-major. `out_strides`: the byte step of the state per output dimension.
struct StatePlace {
    std::span<std::uint8_t> states;
    StrideList out_strides;
    std::optional<util::buf_pool::PoolBuf> buffer;
};

Result<StatePlace> place_states(const ReductionRead& node, StridedBuf& out_buf,
                                std::span<const std::size_t> out_extents, storage::ReadContext& ctx) {
    const std::span<std::uint8_t> out_bytes = out_buf.data_mut();
    const std::size_t out_align = node.out_dtype.alignment().get();
    bool in_output = node.state_size == node.out_dtype.itemsize() && node.state_align <= out_align &&
                     reinterpret_cast<std::uintptr_t>(out_bytes.data()) % out_align == 0;
    for (std::ptrdiff_t s : out_buf.strides()) in_output = in_output && static_cast<std::size_t>(s) % out_align == 0;
    StatePlace place;
    if (in_output) {
        place.states = out_bytes;
        place.out_strides = out_buf.strides();
        return place;
    }
    std::size_t n_out = 1;
    for (std::size_t e : out_extents) n_out *= e;  // the output buffer holds them, so no overflow
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(n_out, node.state_size, &bytes)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "reduction state buffer size overflows for {} outputs of {} bytes",
                    n_out, node.state_size);
    }
    const auto align = dtype::Alignment::from_u64(node.state_align);
    QEL_ASSERT(align.has_value(), "assertion failed: state alignment is a power of two");
    place.buffer.emplace(ctx.pool().get(bytes, *align));
    QEL_ASSERT(place.buffer->capacity() >= bytes, "assertion failed: pooled buffer holds the states");
    place.states = {place.buffer->data(), bytes};
    place.out_strides = storage::buf::row_major_strides(out_extents, node.state_size);
    return place;
}

// Reads the tiles of one read of a reduction, outer block by outer block, and folds each into its outputs' states
// through the node's tile callable. A visit returns false to stop the walk; `error` then says why.
struct TileReader {
    const ReductionRead& node;
    const WalkPlan& plan;
    const InputBox& box;
    storage::ReadContext& ctx;
    std::uint16_t item_size;
    // Byte step of the state per input dimension (0 on reduced ones), and of the reduced-space offset (0 on kept ones).
    StrideList state_strides;
    StrideList offset_strides;
    std::span<std::uint8_t> states;
    DenseRuns* dense;
    const RunCursors& run;
    std::optional<util::buf_pool::PoolBuf> piece_slots = {};
    std::optional<Error> error = {};
    // The reads are cut into tiles (they hold several).
    bool units = false;

    // Reads every tile of the box: each outer block (a tile of the kept dimensions, reduced dimensions whole) cut
    // into reads along the reduced dimensions, each read into its tiles.
    Result<void> read_box() {
        const std::span<const std::uint64_t> in_shape = node.input.shape();
        Indices outer_block;
        for (std::size_t i = 0; i < in_shape.size(); ++i) {
            outer_block.push(node.reduced_dims[i] ? std::max<std::uint64_t>(in_shape[i], 1) : plan.tile_extents[i]);
        }
        const DimDyn& read_extents = plan.read_extents;
        units = !std::ranges::equal(read_extents, plan.tile_extents);
        for_each_block(box.begin, box.end, outer_block, [&](const Indices& block_begin, const Indices& block_size) {
            Indices block_end;
            bool one_read = true;
            for (std::size_t i = 0; i < in_shape.size(); ++i) {
                block_end.push(block_begin[i] + block_size[i]);
                one_read = one_read && block_begin[i] / read_extents[i] == (block_end[i] - 1) / read_extents[i];
            }
            // A block that one read holds (every tile of a short-read input) is that read, without a walk of its own.
            if (one_read) return read_and_fold(block_begin, block_size);
            for_each_block_in(plan.order, block_begin, block_end, read_extents,
                              [this](const Indices& b, const Indices& e) { return read_and_fold(b, e); });
            return !error;
        });
        if (error) return std::unexpected(std::move(*error));
        return {};
    }

private:
    bool stop(Error e) {
        error.emplace(std::move(e));
        return false;
    }

    // Folds the tile tile_begin + tile_size of `read` (the read of the box at read_begin), held as `pieces` blocks
    // `piece_stride` bytes apart where it is read in pieces.
    bool fold_tile(const StridedBuf& read, const Indices& read_begin, const Indices& tile_begin,
                   const Indices& tile_size, std::size_t pieces = 1, std::ptrdiff_t piece_stride = 0) {
        if (Result<void> go_on = util::cancel::poll(); !go_on) return stop(std::move(go_on).error());
        const std::span<const std::uint64_t> in_shape = node.input.shape();
        const std::size_t ndim = in_shape.size();
        SizeList tile_shape;
        std::size_t state_offset = 0;
        std::uint64_t tile_offset = 0;
        std::ptrdiff_t read_offset = 0;
        for (std::size_t i = 0; i < ndim; ++i) {
            tile_shape.push(static_cast<std::size_t>(tile_size[i]));
            const std::uint64_t rel = tile_begin[i] - box.begin[i];
            state_offset += static_cast<std::size_t>(rel) * static_cast<std::size_t>(state_strides[i]);
            tile_offset += rel * static_cast<std::uint64_t>(offset_strides[i]);
            read_offset += static_cast<std::ptrdiff_t>(tile_begin[i] - read_begin[i]) * read.strides()[i];
        }
        std::size_t pairwise_run = 1;
        for (std::uint8_t d : plan.pairwise_dims) pairwise_run *= tile_shape[d];
        const std::span<const std::uint8_t> bytes = bytes_from(read.data(), static_cast<std::size_t>(read_offset));
        const StridedBuf tile = StridedBuf::read_only(bytes.data(), bytes.size(), read.strides());
        ReduceTileArgs args{tile_shape,
                            tile,
                            bytes_from(states, state_offset),
                            state_strides,
                            offset_strides,
                            tile_offset,
                            plan.order.as_span(),
                            run.in_order || pairwise_run <= 1 ? 0 : pairwise_run,
                            dense};
        std::optional<TileCut> cut;
        if (run.cuts) {
            cut.emplace(TileCut{*run.cuts, run.cursors, run.cursor_strides.as_span()});
            for (std::size_t i = 0; i < ndim; ++i) {
                cut->run_pos += tile_begin[i] * static_cast<std::uint64_t>(run.run_strides[i]);
                const bool outside_run = node.reduced_dims[i] && run.run_strides[i] == 0 && in_shape[i] > 1;
                cut->first_run = cut->first_run && !(outside_run && tile_begin[i] != 0);
            }
            cut->pieces = pieces;
            cut->piece_stride = piece_stride;
            cut->piece_dim = plan.pieces ? plan.pieces->dim : 0;
            args.cut = &*cut;
        }
        node.reduce_tile(args);
        return true;
    }

    // The tile read_begin + read_size read block by block into slots side by side, and folded in pieces; false where
    // the tile is not whole blocks along the piece dimension (the array's edge): it is then read as one.
    bool read_pieces(const Indices& read_begin, const Indices& read_size, bool& folded) {
        const std::uint8_t d = plan.pieces->dim;
        const std::uint64_t extent = plan.pieces->extent;
        if (read_size[d] % extent != 0 || read_size[d] / extent < 2) return false;
        const std::size_t ndim = read_size.size();
        const std::size_t pieces = static_cast<std::size_t>(read_size[d] / extent);
        SizeList extents;
        std::size_t slot = item_size;
        for (std::size_t i = 0; i < ndim; ++i) {
            extents.push(static_cast<std::size_t>(i == d ? extent : read_size[i]));
            slot *= extents[i];  // no overflow: a tile's bytes are counted
        }
        if (!piece_slots) {
            std::size_t largest = item_size;
            for (std::uint64_t e : plan.tile_extents) largest *= static_cast<std::size_t>(e);
            piece_slots.emplace(ctx.pool().get(largest, node.input.dtype().alignment()));
        }
        QEL_ASSERT(slot * pieces <= piece_slots->capacity(), "assertion failed: the slots hold the tile");
        const storage::buf::Strides strides = storage::buf::row_major_strides(extents.as_span(), item_size);
        for (std::size_t g = 0; g < pieces; ++g) {
            Ranges ranges;
            for (std::size_t i = 0; i < ndim; ++i) {
                const std::uint64_t b = read_begin[i] + (i == d ? g * extent : 0);
                ranges.push(Range{b, b + extents[i]});
            }
            std::uint8_t* at = piece_slots->data() + g * slot;
            StridedBuf out = StridedBuf::writable(at, slot, strides);
            Result<StridedBuf> got = node.input.read_data(ranges, ctx, &out);
            if (!got) {
                folded = stop(std::move(got).error());
                return true;
            }
            QEL_ASSERT(got->data().data() == at, "assertion failed: a read with `out` views it");
        }
        folded = fold_tile(StridedBuf::read_only(piece_slots->data(), slot * pieces, strides), read_begin, read_begin,
                           read_size, pieces, static_cast<std::ptrdiff_t>(slot));
        return true;
    }

    // Reads the box read_begin + read_size and folds its tiles.
    bool read_and_fold(const Indices& read_begin, const Indices& read_size) {
        if (bool folded = false; plan.pieces && !units && read_pieces(read_begin, read_size, folded)) return folded;
        const std::size_t ndim = read_size.size();
        Ranges read_ranges;
        for (std::size_t i = 0; i < ndim; ++i) read_ranges.push(Range{read_begin[i], read_begin[i] + read_size[i]});
        std::optional<storage::ReadContext::BoxScope> band;
        if (plan.bands) band.emplace(ctx, node.input.read_target(), read_ranges);
        Result<StridedBuf> read = node.input.read_data(read_ranges, ctx, nullptr);
        if (!read) return stop(std::move(read).error());
        if (!units) return fold_tile(*read, read_begin, read_begin, read_size);
        Indices read_end;
        for (std::size_t i = 0; i < ndim; ++i) read_end.push(read_begin[i] + read_size[i]);
        for_each_block_in(plan.order, read_begin, read_end, plan.tile_extents,
                          [&](const Indices& tile_begin, const Indices& tile_size) {
                              return fold_tile(*read, read_begin, tile_begin, tile_size);
                          });
        return !error;
    }
};

// What a read of `input` holds per element of its box (`held`): its own element, and those of the reads it makes of
// its inputs over the same box (an expression's operands and theirs), each counted once; counted as far as
// HELD_NODES_MAX nodes, and each node past them as a wide element. And the block shape of the compact storage that
// those reads decode (`stored`), where they decode one (empty where they decode none, or blocks of several shapes).
using storage::params::BlockShape;

struct ReadUnder {
    std::uint64_t held = 0;
    BlockShape stored;
};

constexpr std::size_t HELD_NODES_MAX = 64;
constexpr std::uint64_t WIDE_ITEM_BYTES = 16;

ReadUnder read_under(const storage::ArrayStorage& input) {
    std::vector<const storage::ArrayStorage*> stack{&input};
    ReadUnder under;
    bool mixed = false;
    const auto store = [&](const storage::ArrayStorage& node) {
        const storage::params::ArraySpec spec = node.spec();
        if ((spec.tag() & storage::params::SPEC_TAG_COMPACT) == 0) return;
        const std::span<const std::uint32_t> blocks = spec.block_shape().as_span();
        if (under.stored.empty() && !mixed) {
            under.stored = BlockShape(blocks);
        } else if (!std::ranges::equal(under.stored, blocks)) {
            mixed = true;
            under.stored = BlockShape();
        }
    };
    for (std::size_t visited = 0; !stack.empty(); ++visited) {
        const storage::ArrayStorage* node = stack.back();
        stack.pop_back();
        if (visited >= HELD_NODES_MAX) {
            under.held += WIDE_ITEM_BYTES * (stack.size() + 1);
            break;
        }
        // A handle or a view reads its target into the buffer it is given: its target's element is the one held.
        const bool through = &node->read_target() != node;
        if (node->box_work() != storage::BoxWork::Inputs || !through) under.held += node->dtype().itemsize();
        if (node->box_work() != storage::BoxWork::Inputs) {
            store(*node);
            continue;
        }
        for (const storage::ArrayStorage* child : node->info().children) {
            if (std::ranges::equal(child->shape(), node->shape())) {
                stack.push_back(child);
            } else {
                under.held += child->dtype().itemsize();
            }
        }
    }
    under.held = std::max<std::uint64_t>(under.held, 1);
    return under;
}

}  // namespace

Result<StridedBuf> read_data_impl(const ReductionRead& node, std::span<const Range> ranges, storage::ReadContext& ctx,
                                  StridedBuf* out) {
    const storage::ArrayStorage& input = node.input;
    const ReducedDims& reduced_dims = node.reduced_dims;
    // A reduction's read of its input is one read, whoever asks for it: the blocks its tiles cut are kept for the
    // tiles that come back to them.
    const storage::ReadContext::ReadScope read_scope(ctx);
    // 1. The request.
    QEL_TRY(error::check_get_range(ranges, node.out_shape));
    QEL_TRY(storage::buf::check_out_buf(out, node.out_shape));
    QEL_ASSERT(node.out_shape.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");

    // 2. The output buffer. Nothing requested: nothing read, nothing written.
    SizeList out_extents;
    bool empty = false;
    for (const Range& r : ranges) {
        out_extents.push(r.len());
        empty = empty || r.len() == 0;
    }
    StridedBuf out_buf = QEL_TRY(storage::buf::materialize_out_buf(
        out, ctx.pool(), out_extents, node.out_dtype.itemsize(), node.out_dtype.alignment(), node.out_dim_order));
    if (empty) return out_buf;

    // 3. The input box, and the plan of its reads: the walk order, the pairwise run, the tile and read extents.
    const std::span<const std::uint64_t> in_shape = input.shape();
    const std::size_t ndim = in_shape.size();
    QEL_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    QEL_ASSERT(reduced_dims.size() == ndim, "assertion failed: one reduced flag per input dimension");
    const std::uint16_t item_size = input.dtype().itemsize();
    const InputBox box = input_box(in_shape, reduced_dims, ranges);
    const storage::params::ArraySpec in_spec = input.spec();
    const std::optional<std::span<const std::size_t>> in_place = input.in_place_strides();
    const bool pauses = node.pauses.has_value();
    // An expression holds its operands' reads of each box beside its own: its reads are bounded in its elements as
    // the bound holds of them all.
    std::uint64_t bound = read_bytes_bound(in_spec, ctx.read_bound_min());
    const ReadUnder under = in_place ? ReadUnder{item_size, {}} : read_under(input);
    if (under.held > item_size) bound = std::max<std::uint64_t>(bound / under.held * item_size, item_size);
    const WalkPlan plan = plan_read(in_spec, in_shape, reduced_dims, in_place, box.extents,
                                    ReadPlanKernel{item_size, pauses, pauses && node.pauses->scatters, node.regroups,
                                                   pauses ? node.pauses->cursor_size : nullptr},
                                    bound, under.stored.as_span());
    for (std::size_t i = 0; i < ndim; ++i) {
        QEL_ASSERT(plan.tile_extents[i] != 0 || box.extents[i] == 0, "assertion failed: read shape extent != 0");
    }

    // The box the tiles take pieces of, with those of the later pieces of the whole read where its reader asks for
    // it in pieces: a block is dropped after the last tile that takes a piece of it.
    bool in_read_box = node.read_box != nullptr && node.read_box->size() == ranges.size();
    for (std::size_t j = 0; in_read_box && j < ranges.size(); ++j) {
        in_read_box = (*node.read_box)[j].start <= ranges[j].start && ranges[j].end <= (*node.read_box)[j].end;
    }
    const InputBox whole =
        input_box(in_shape, reduced_dims, in_read_box ? std::span<const Range>(*node.read_box) : ranges);
    dimension::Ranges in_ranges;
    for (std::size_t i = 0; i < ndim; ++i) in_ranges.push({whole.begin[i], whole.end[i]});
    const storage::ReadContext::BoxScope read_box(ctx, input.read_target(), in_ranges);

    // 4. The reduced space: an element's place among its output's elements, in the walk order (the one numbering of
    // every path), and the count of each output's elements.
    StrideList offset_strides;
    for (std::size_t i = 0; i < ndim; ++i) offset_strides.push(0);
    std::uint64_t count = 1;
    for (std::size_t k = ndim; k-- > 0;) {
        const std::uint8_t i = plan.order[k];
        if (!reduced_dims[i]) continue;
        offset_strides[i] = static_cast<std::ptrdiff_t>(count);
        count *= in_shape[i];
    }

    // 5. The states, and their strides spread over the input dimensions.
    StatePlace place = QEL_TRY(place_states(node, out_buf, out_extents, ctx));
    StrideList state_strides;
    {
        std::size_t j = 0;
        for (std::size_t i = 0; i < ndim; ++i) state_strides.push(reduced_dims[i] ? 0 : place.out_strides[j++]);
    }

    // 6. What the walk keeps. A one-cell fold takes a strided run where it lies, in the blocks of a contiguous one; a
    // pairwise run that a tile holds as several lines (an input that gives views of other strides in some tiles and
    // copies in others) is copied to one first, where the plan counts the copy. An input read in place has its
    // pairwise run end where its strides stop merging.
    std::optional<DenseRuns> dense;
    if (plan.memory.copy != 0) {
        if (plan.memory.copy >= SIZE_MAX) [[unlikely]] {  // saturated: the count overflows
            return fail(ErrorKind::InvalidArgument, "reduction tile buffer size overflows");
        }
        dense.emplace(DenseRuns{input.dtype(), ctx.pool(), static_cast<std::size_t>(plan.memory.copy)});
    }
    RunCursors run;
    if (pauses) QEL_TRY(place_cursors(run, node, plan, in_shape, ctx));

    // 7. Every tile read and folded.
    TileReader reader{
        node, plan, box, ctx, item_size, state_strides, offset_strides, place.states, dense ? &*dense : nullptr, run};
    QEL_TRY(reader.read_box());
    QEL_ASSERT(!run.tree || run.tree->size() == 0, "assertion failed: every run of the read is folded");

    // 8. The outputs from the states, or the empty fill; a separate state buffer goes back to the pool with `place`.
    const std::size_t out_align = node.out_dtype.alignment().get();
    finalize_states(out_extents, place.out_strides, out_buf.strides(), place.states.data(), out_buf.data_mut().data(),
                    count, {static_cast<std::uint16_t>(node.state_size), static_cast<std::uint16_t>(node.state_align)},
                    {node.out_dtype.itemsize(), static_cast<std::uint16_t>(out_align)}, node.needs_finalize,
                    node.finalize, node.fill_empty);
    return out_buf;
}

namespace {

// A tile's dimensions in the order of its walk (the reduction's, or without one as the strides sort them), and its
// bytes.
struct TileWalk {
    std::span<const std::uint8_t> src;
    SizeList shape;
    StrideList tile_strides, state_strides, offset_strides;
    bool ordered;
};

TileWalk walk_of(const ReduceTileArgs& args) {
    const std::size_t ndim = args.tile_shape.size();
    TileWalk w;
    w.src = args.tile.data();
    w.ordered = !args.order.empty();
    QEL_ASSERT(!w.ordered || args.order.size() == ndim, "assertion failed: the walk order lists every dimension");
    for (std::size_t k = 0; k < ndim; ++k) {
        const std::size_t d = w.ordered ? args.order[k] : k;
        w.shape.push(args.tile_shape[d]);
        w.tile_strides.push(args.tile.strides()[d]);
        w.state_strides.push(args.state_strides[d]);
        w.offset_strides.push(args.offset_strides[d]);
    }
    return w;
}

// Whether the tile holds its pairwise runs (of `pairwise_run` positions, innermost in the walk) as one line each.
bool runs_in_one_line(const TileWalk& w, std::size_t pairwise_run) {
    std::size_t held = 1;
    std::ptrdiff_t step = 0;
    for (std::size_t k = w.shape.size(); k-- > 0 && held < pairwise_run;) {
        if (w.shape[k] <= 1) continue;
        if (held == 1) step = w.tile_strides[k];
        if (w.tile_strides[k] != step * static_cast<std::ptrdiff_t>(held)) return false;
        held *= w.shape[k];
    }
    return true;
}

// A tile that is one stretch of a run the tiles cut, in contiguous lines of `line` positions `across` bytes apart.
struct StretchLines {
    std::uint64_t line;
    std::ptrdiff_t across;
};

// The lines of a tile that is one stretch of the run that `cut` cuts (every dimension the tile holds more than one of
// is the run's, its positions in the tile's order), where they fold in place: lines of elements apart, and short lines
// that do not start on whole blocks (but those that keep one alignment, see LINE_ALIGNED_MIN_BYTES), are copied
// instead, since a leaf across them would fold element by element, or gather a block across each line's start.
std::optional<StretchLines> stretch_lines(const TileWalk& w, const TileCut& cut, std::span<const std::uint8_t> order,
                                          std::uint16_t item_size) {
    std::size_t held = 1, line = 0;
    std::ptrdiff_t step = 0, across = 0;
    for (std::size_t k = w.shape.size(); k-- > 0;) {
        if (w.shape[k] <= 1) continue;
        if (cut.cuts.run_strides[order[k]] != static_cast<std::ptrdiff_t>(held)) return std::nullopt;
        if (held == 1) {
            step = w.tile_strides[k];
        } else if (line == 0 && w.tile_strides[k] != step * static_cast<std::ptrdiff_t>(held)) {
            line = held;
            across = w.tile_strides[k];
        }
        if (line != 0 && w.tile_strides[k] != across * static_cast<std::ptrdiff_t>(held / line)) return std::nullopt;
        held *= w.shape[k];
    }
    if (line == 0 || step != static_cast<std::ptrdiff_t>(item_size)) return std::nullopt;
    const std::uint64_t line_bytes = line * item_size;
    const std::uintptr_t run_base = reinterpret_cast<std::uintptr_t>(w.src.data()) - cut.run_pos * item_size;
    const bool aligned =
        line_bytes >= LINE_ALIGNED_MIN_BYTES && run_base % RUN_BASE_ALIGN == 0 &&
        static_cast<std::uint64_t>(across - static_cast<std::ptrdiff_t>(line_bytes)) % VECTOR_ALIGN == 0;
    if (line % LINE_FOLD_BLOCK != 0 && line_bytes < LINE_UNALIGNED_MIN_BYTES && !aligned) return std::nullopt;
    return StretchLines{line, across};
}

// Copies the tile to a contiguous one in the walk order, in the read's copy buffer.
void copy_dense(TileWalk& w, DenseRuns& runs, std::uint16_t item_size) {
    const StrideList dense_strides = storage::buf::row_major_strides(w.shape.as_span(), item_size);
    std::size_t bytes = item_size;
    for (std::size_t e : w.shape) bytes *= e;
    QEL_ASSERT(bytes <= runs.largest_tile, "assertion failed: the copy buffer holds the tile");
    if (!runs.buffer) runs.buffer.emplace(runs.pool.get(runs.largest_tile, runs.dtype.alignment()));
    const std::span<std::uint8_t> dense{runs.buffer->data(), bytes};
    const util::nd_copy::NdCopier copier{reinterpret_cast<const std::byte*>(w.src.data()),
                                         w.src.size(),
                                         reinterpret_cast<std::byte*>(dense.data()),
                                         bytes,
                                         w.shape.as_span(),
                                         w.tile_strides.as_span(),
                                         dense_strides.as_span(),
                                         runs.dtype};
    util::nd_copy::NdCopier::select_fn(runs.dtype)(copier);
    w.src = dense;
    w.tile_strides = dense_strides;
}

// Folds a tile whose runs the tiles cut: each output's stretch of its run, segment by segment (a line that steps the
// outputs, one element each), into its cursor or the store.
void fold_cut_tile(const ReduceTileArgs& args, const TileCut& cut, TileWalk& w, ElemLayout item, ElemLayout state,
                   FoldFn fold) {
    const std::size_t ndim = w.shape.size();
    StrideList run_strides, cursor_strides;
    for (std::size_t k = 0; k < ndim; ++k) {
        const std::size_t d = w.ordered ? args.order[k] : k;
        run_strides.push(cut.cuts.run_strides[d]);
        cursor_strides.push(cut.cursor_strides[d]);
        // A tile in pieces is walked as its first piece, each line of it the first piece of a segment.
        if (cut.pieces > 1 && d == cut.piece_dim) w.shape[k] /= cut.pieces;
    }
    // The positions of a segment in one piece: the piece's extent along piece_dim and the dimensions inside it.
    std::size_t piece_line = 1;
    if (cut.pieces > 1) {
        QEL_ASSERT(w.ordered && cut.cuts.tree != nullptr, "assertion failed: a tile in pieces is walked in order");
        std::size_t k = ndim;
        do {
            --k;
            piece_line *= w.shape[k];
        } while (args.order[k] != cut.piece_dim);
    }
    const NdIterUnordered<4> it = NdIterUnordered<4>::new_with(
        w.shape, {w.tile_strides.as_span(), w.state_strides.as_span(), run_strides.as_span(), cursor_strides.as_span()},
        {item, state, ElemLayout{1, 1}, ElemLayout{cut.cuts.cursor_size, cut.cuts.cursor_align}},
        {false, false, false, false});
    if (it.line_len() == 0) return;
    const auto item_stride = static_cast<std::ptrdiff_t>(item.itemsize);
    TreeStore* const tree = cut.cuts.tree;
    // What every segment of the tile shares, set once: a line sets only where it lies.
    RunSegment seg;
    seg.tree = tree;
    seg.line_len = cut.cuts.line_len;
    seg.run_len = cut.cuts.run_len;
    seg.first_run = cut.first_run;
    if (cut.pieces > 1) {
        // Each line the first piece of a segment of one output's run, the others piece_stride bytes apart.
        seg.segment_line_stride = cut.piece_stride;
        it.walk([&](const LineOffsets<4>& offsets, std::size_t n, const LineStrides<4>& strides) {
            QEL_ASSERT(n == piece_line && (n == 1 || strides[2] == 1),
                       "assertion failed: a line of a tile in pieces is a piece of a segment");
            seg.run_key = offsets[3];
            seg.run_pos = cut.run_pos + static_cast<std::uint64_t>(offsets[2]);
            seg.segment_line = n;
            fold(FoldInnerLoopArgs{bytes_from(w.src, offsets[0]), bytes_from(args.states, offsets[1]), n * cut.pieces,
                                   strides[0], 0, 0, 1, &seg},
                 FoldInnerLoopFlags{true, strides[0] == item_stride, false});
        });
        return;
    }
    std::uint8_t* const cursors = tree != nullptr ? nullptr : cut.cursors.data();
    const auto cursor_at = [&](std::size_t offset) {
        seg.cursor = cursors != nullptr ? cursors + offset : nullptr;
        seg.run_key = offset;
    };
    it.walk([&](const LineOffsets<4>& offsets, std::size_t n, const LineStrides<4>& strides) {
        FoldInnerLoopArgs a{
            bytes_from(w.src, offsets[0]), bytes_from(args.states, offsets[1]), n, strides[0], 0, 0, 1, &seg};
        cursor_at(offsets[3]);
        seg.run_pos = cut.run_pos + static_cast<std::uint64_t>(offsets[2]);
        const FoldInnerLoopFlags flags{true, strides[0] == item_stride, false};
        if (n == 1 || (strides[1] == 0 && strides[3] == 0 && strides[2] == 1)) {
            fold(a, flags);
            return;
        }
        a.len = 1;
        for (std::size_t k = 0; k < n; ++k) {
            a.src = bytes_from(w.src, offsets[0] + static_cast<std::size_t>(strides[0]) * k);
            a.states = bytes_from(args.states, offsets[1] + static_cast<std::size_t>(strides[1]) * k);
            cursor_at(offsets[3] + static_cast<std::size_t>(strides[3]) * k);
            seg.run_pos =
                cut.run_pos + static_cast<std::uint64_t>(offsets[2] + strides[2] * static_cast<std::ptrdiff_t>(k));
            fold(a, FoldInnerLoopFlags{true, true, false});
        }
    });
}

// Folds a tile that holds its runs whole: line by line, a one-cell run pairwise in pieces of the tile's pairwise run
// (or in order), rows over the same states together where the kernel has a row fold.
void fold_whole_runs(const ReduceTileArgs& args, const TileWalk& w, ElemLayout item, ElemLayout state, FoldFn fold,
                     const FoldRowsFn* fold_rows) {
    const NdIterUnordered<3> it = NdIterUnordered<3>::new_with(
        w.shape, {w.tile_strides.as_span(), w.state_strides.as_span(), w.offset_strides.as_span()},
        {item, state, ElemLayout{1, 1}}, {!w.ordered, !w.ordered, false});
    const std::size_t len = it.line_len();
    if (len == 0) return;
    const std::span<const std::uint8_t> src = w.src;
    const LineStrides<3> line = it.line_strides();
    const bool one_cell = line[1] == 0;
    const bool src_contiguous = line[0] == static_cast<std::ptrdiff_t>(item.itemsize);
    const FoldInnerLoopFlags flags{
        one_cell, one_cell ? src_contiguous : src_contiguous && line[1] == static_cast<std::ptrdiff_t>(state.itemsize),
        one_cell && args.pairwise_run == 0};
    // A pairwise run longer than the reduction's innermost reduced dimensions has merged across a kept dimension
    // of one element: folded piece by piece, as where that dimension is longer.
    const std::size_t piece = one_cell && args.pairwise_run != 0 ? args.pairwise_run : SIZE_MAX;
    const auto run = [&](const FoldInnerLoopArgs& a) {
        if (a.len <= piece) {
            fold(a, flags);
            return;
        }
        QEL_ASSERT(a.len % piece == 0, "assertion failed: a merged run holds whole pieces");
        FoldInnerLoopArgs p = a;
        p.len = piece;
        for (std::size_t k = 0; k < a.len / piece; ++k) {
            p.src = bytes_from(a.src, k * piece * static_cast<std::size_t>(a.src_stride));
            p.offset = a.offset + k * piece * static_cast<std::uint64_t>(a.offset_stride);
            fold(p, flags);
        }
    };
    if (it.shape.size() == 1) {
        run(FoldInnerLoopArgs{src, args.states, len, line[0], line[1], line[2], args.offset});
        return;
    }
    // Rows over the same states, in increasing reduced-space order: the walk would visit them one by one in
    // this order, so every state still takes its elements in the same order.
    if (fold_rows != nullptr && it.shape.size() == 2 && !one_cell && flags.contiguous && it.strides[1][0] == 0 &&
        it.strides[2][0] > 0) {
        const std::size_t rows = it.shape[0];
        const std::ptrdiff_t row_stride = it.strides[0][0];
        const auto row_offset_stride = static_cast<std::uint64_t>(it.strides[2][0]);
        std::size_t r = 0;
        if (args.offset == 0) {
            fold(FoldInnerLoopArgs{src, args.states, len, line[0], line[1], line[2], 0}, flags);
            r = 1;
        }
        if (r == rows) return;
        const std::size_t skip = r * static_cast<std::size_t>(row_stride);
        (*fold_rows)(FoldRowsArgs{
            {bytes_from(src, skip), args.states, len, line[0], line[1], line[2], args.offset + r * row_offset_stride},
            rows - r,
            row_stride,
            it.strides[2][0]});
        return;
    }
    it.walk([&](const LineOffsets<3>& offsets, std::size_t n, const LineStrides<3>& strides) {
        run(FoldInnerLoopArgs{bytes_from(src, offsets[0]), bytes_from(args.states, offsets[1]), n, strides[0],
                              strides[1], strides[2], args.offset + static_cast<std::uint64_t>(offsets[2])});
    });
}

void reduce_tile_walk(const ReduceTileArgs& args, std::uint16_t item_size, std::uint16_t item_align,
                      std::uint16_t state_size, std::uint16_t state_align, FoldFn fold, const FoldRowsFn* fold_rows) {
    TileWalk w = walk_of(args);
    const ElemLayout item{item_size, item_align}, state{state_size, state_align};
    // A pairwise run that the tile holds whole as more than one line (its dimensions' strides do not merge) is copied
    // to one contiguous run; one line, at any stride, folds where it lies, and so do the lines of a run that tiles
    // cut, each a segment at its place in the run. A tile that is one stretch of a run the tiles cut, in contiguous
    // lines one stride apart, is one segment that its cursor follows across the lines: no copy.
    const TileCut* const cut = args.cut;
    if (w.ordered && args.dense != nullptr && args.pairwise_run > 1 && args.pairwise_run != SIZE_MAX &&
        (cut == nullptr || cut->pieces == 1) && !runs_in_one_line(w, args.pairwise_run)) {
        if (cut != nullptr && cut->cuts.tree == nullptr) {
            if (const std::optional<StretchLines> lines = stretch_lines(w, *cut, args.order, item_size)) {
                std::size_t len = 1;
                for (std::size_t e : w.shape) len *= e;
                RunSegment seg;
                seg.cursor = cut->cursors.data();
                seg.run_pos = cut->run_pos;
                seg.run_len = cut->cuts.run_len;
                seg.first_run = cut->first_run;
                seg.segment_line = lines->line;
                seg.segment_line_stride = lines->across;
                fold(FoldInnerLoopArgs{w.src, args.states, len, item_size, 0, 0, 1, &seg},
                     FoldInnerLoopFlags{true, true, false});
                return;
            }
        }
        copy_dense(w, *args.dense, item_size);
    }
    if (cut != nullptr) {
        fold_cut_tile(args, *cut, w, item, state, fold);
        return;
    }
    fold_whole_runs(args, w, item, state, fold, fold_rows);
}

}  // namespace

void reduce_tile_impl(const ReduceTileArgs& args, std::uint16_t item_size, std::uint16_t item_align,
                      std::uint16_t state_size, std::uint16_t state_align, FoldFn fold) {
    reduce_tile_walk(args, item_size, item_align, state_size, state_align, fold, nullptr);
}

void reduce_tile_impl(const ReduceTileArgs& args, std::uint16_t item_size, std::uint16_t item_align,
                      std::uint16_t state_size, std::uint16_t state_align, FoldFn fold, FoldRowsFn fold_rows) {
    reduce_tile_walk(args, item_size, item_align, state_size, state_align, fold, &fold_rows);
}

void finalize_states(std::span<const std::size_t> extents, std::span<const std::ptrdiff_t> state_strides,
                     std::span<const std::ptrdiff_t> out_strides, std::uint8_t* states, std::uint8_t* out,
                     std::uint64_t count, std::pair<std::uint16_t, std::uint16_t> state_layout,
                     std::pair<std::uint16_t, std::uint16_t> out_layout, bool needs_finalize, FinalizeFn finalize_fn,
                     FillEmptyFn fill_empty_fn) {
    if (count == 0) {
        const NdIterUnordered<1> it = NdIterUnordered<1>::new_with(
            extents, {out_strides}, {ElemLayout{out_layout.first, out_layout.second}}, {true});
        it.walk([&](const LineOffsets<1>& offsets, std::size_t len, const LineStrides<1>& strides) {
            if (len != 0) fill_empty_fn(out + offsets[0], len, strides[0]);
        });
        return;
    }
    if (states == out && !needs_finalize) return;
    const NdIterUnordered<2> it = NdIterUnordered<2>::new_with(
        extents, {out_strides, state_strides},
        {ElemLayout{out_layout.first, out_layout.second}, ElemLayout{state_layout.first, state_layout.second}},
        {true, true});
    it.walk([&](const LineOffsets<2>& offsets, std::size_t len, const LineStrides<2>& strides) {
        if (len == 0) return;
        finalize_fn(Finalize1DArgs{count, states + offsets[1], strides[1], out + offsets[0], strides[0], len});
    });
}

Result<ReductionGeometry> reduction_geometry(std::span<const std::uint64_t> shape,
                                             const storage::params::ArraySpecDynamic& hints,
                                             std::span<const std::size_t> dims, bool refuse_empty) {
    const std::size_t n = shape.size();
    QEL_ASSERT(n <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    ReducedDims reduced;
    for (std::size_t i = 0; i < n; ++i) reduced.push(false);
    for (std::size_t d : dims) {
        if (d >= n) return fail(ErrorKind::InvalidArgument, "dim {} out of bounds for array of ndim {}", d, n);
        if (reduced[d]) return fail(ErrorKind::InvalidArgument, "duplicate dim {}", d);
        reduced[d] = true;
    }
    if (refuse_empty) {
        for (std::size_t d = 0; d < n; ++d) {
            if (reduced[d] && shape[d] == 0) {
                return fail(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");
            }
        }
    }

    ReductionGeometry g;
    g.reduced_dims = reduced;
    std::uint64_t count = 1;
    for (std::size_t d = 0; d < n; ++d) {
        if (reduced[d]) {
            count *= shape[d];
        } else {
            g.out_shape.push(shape[d]);
        }
    }

    // The hints describe the input's dimensions; anything else is a broken invariant of the input's spec.
    QEL_ASSERT(hints.weights.size() <= n, "assertion failed: one weight per dimension");
    QEL_ASSERT(hints.fixed_dims.len() <= n, "assertion failed: one fixed flag per dimension");
    storage::params::Weights weights;
    for (std::size_t i = 0; i < hints.weights.size(); ++i) {
        if (!reduced[i]) weights.push(hints.weights[i]);
    }
    storage::params::DimOrder layout;
    for (std::uint8_t d : hints.layout_order) {
        QEL_ASSERT(d < n, "assertion failed: layout order lists the array's dimensions");
        if (reduced[d]) continue;
        std::uint8_t below = 0;
        for (std::size_t k = 0; k < d; ++k) below += reduced[k] ? 1 : 0;
        layout.push(static_cast<std::uint8_t>(d - below));
    }
    storage::params::BlockShape block_shape;
    for (std::size_t d = 0; d < n; ++d) {
        if (reduced[d]) continue;
        QEL_ASSERT(d < hints.block_shape.size(), "assertion failed: one block extent per dimension");
        block_shape.push(hints.block_shape[d]);
    }
    ArrayVec<bool, NDIM_MAX> fixed;
    for (std::size_t d = 0; d < hints.fixed_dims.len(); ++d) {
        if (!reduced[d]) fixed.push(hints.fixed_dims.get(d));
    }
    const float cost = static_cast<float>(static_cast<double>(hints.elementwise_cost) * static_cast<double>(count + 4));
    g.out_spec =
        storage::params::ArraySpecDynamic(block_shape, DimBitmap::from_bools(fixed.as_span()), cost, weights, layout);
    return g;
}

}  // namespace qel::ops::reduction
