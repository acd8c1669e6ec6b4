// The plan of a reduction's reads: how a kernel's value may be tiled, the tuning of the read path, and the plan of
// every tile of one read (its walk, its extents, the extents of the reads, how the runs that tiles cut are continued
// and what the reads hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/storage/block_cache.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::reduction {

// One flag per input dimension, true where the dimension is reduced.
using ReducedDims = ArrayVec<bool, NDIM_MAX>;

// What the tiles of a read may do to a kernel's value.
enum class Tiling : std::uint8_t {
    // The value is the same in any grouping of an output's elements (comparisons; integer sums and products, which
    // wrap): its tiles are free.
    any_grouping,
    // One pairwise tree per output, paused between tiles and continued in the order of its elements (cursors).
    paused_tree,
    // A paused tree that may take its lines in any order (its tree splits into small leaves): its tiles may come in
    // block order, its runs continued in the store of their pieces (TreeStore).
    paused_tree_any_line_order,
    // The value depends on the tiles (the variance): every box cuts an output's elements as the whole read does.
    fixed_groups,
};

// Whether a kernel's runs pause between the tiles that cut them.
constexpr bool pauses(Tiling tiling) {
    return tiling == Tiling::paused_tree || tiling == Tiling::paused_tree_any_line_order;
}

// The tuning of the read path: the sizes at which a read changes how it cuts and folds its tiles. The library reads
// READ_TUNING; a test may plan with another.
struct ReadTuning {
    // A read of a reduction's input is bounded by this many of its read sizes, or by the read context's least bound.
    std::uint64_t read_bytes_bound_factor = 16;
    // Tiles of the read-size heuristic below this many bytes cost more in regions and walks than in folds: a kernel
    // whose value is the same in any grouping takes whole blocks instead.
    std::uint64_t regroup_tile_min = std::uint64_t{64} << 10;
    // Where whole blocks outgrow the bound, such a kernel's tiles hold at least this many bytes along their outermost
    // dimension (within its block), whatever the read size: a tile of one row across 120 column blocks, at a read size
    // of 64 bytes, took 15x the time of the default read size's tiles.
    std::uint64_t tile_min_bytes = 4096;
    // A kernel that does not pause takes tiles of whole stored blocks, where the blocks its reads decode are known, up
    // to this many bytes of their elements (about half a core's cache), whatever the read size; a block under an
    // expression past it is cut to it. Measured on a comparison along the rows of 150,000 x 120 f64 in column blocks of
    // 320 KiB: one block a tile 150 ms, three (a few columns of each row) 370 ms, the read size's tiles 195 ms at the
    // default and 900 ms at 512 bytes.
    std::uint64_t stored_tile_bytes = std::uint64_t{1} << 20;
    // Runs that tiles of whole blocks cut into lines shorter than this many positions, or into segments shorter than
    // scatter_min_segment, are read as stretches instead: each segment pays for a walk down its tree and a look-up in
    // the store, which would cost more than the folds of such short segments.
    std::uint64_t scatter_min_line = 64;
    std::uint64_t scatter_min_segment = 16;
    std::uint64_t scatter_segment = 1024;
    // A read of whole rows larger than this leaves the cache before its rows are folded: its tiles are folded in block
    // order instead, where they can be (so are those of reads over their bound, whose blocks would be decoded again).
    std::uint64_t scatter_stripe_bytes = std::uint64_t{4} << 20;
    // Reads of several tiles over a block row the read keeps gather each of their rows from every column's block, and
    // their tiles are then copied out of them: a read larger than this (half a core's cache) is written out to memory
    // before its tiles are copied, so such reads hold as many tiles as this holds (measured: a sum over every dim of
    // 200 columns in blocks of 40,960 or 150,000 rows, 8-20% faster than at 4 MiB; one tile a read is slower again).
    std::uint64_t kept_stripe_bytes = std::uint64_t{1} << 20;
    // Blocks whose rows are narrower than a cache line (narrow_row_bytes) are spread over as many lines of a read as
    // they have rows: a read larger than this (about a core's cache) is then assembled in memory rather than in the
    // cache, so its tiles are folded in block order, each tile no larger than this, however short the segments of its
    // lines.
    std::uint64_t scatter_narrow_bytes = std::uint64_t{1} << 20;
    std::uint64_t narrow_row_bytes = 64;
    // The fewest positions of a segment of such tiles: a segment pays for a walk down its tree and a look-up in the
    // store, a cost that shorter segments do not spread over enough folds.
    std::uint64_t narrow_min_segment = 64;
    // A block's piece of a line is folded where the block is decoded where it holds a power of two of positions, at
    // least piece_min_positions (an eighth of a fold block of 4-byte states at the widest level) and at least
    // narrow_row_bytes: its fold blocks are then whole parts of it, or it a whole part of them. Other pieces are
    // copied into one tile with their neighbours.
    std::uint64_t piece_min_positions = 16;
    // The largest fold block in positions (2-byte states at the widest level): lines of a multiple of it start a
    // segment's leaves on whole blocks at every level.
    std::uint64_t line_fold_block = 256;
    // Lines of at least this many bytes are folded where they lie even where they do not start on whole blocks: the
    // block across each line's start, gathered, costs less than a copy of the line (measured: f32 lines of 1008
    // positions and f64 lines of 700 fold faster in place, f32 lines of 900 and f64 lines of 300 copied).
    std::uint64_t line_unaligned_min_bytes = 4096;
    // Lines of at least this many bytes fold in place too where they are as far apart as they are long modulo the
    // widest vector (vector_align bytes) and the run's first position lies on run_base_align bytes: the run's vectors
    // then lie on one alignment in every line, as in a copy. Measured on rows of a NumPy array: f32 lines of 528-1008
    // positions and f64 lines of 264-500 fold in 0.84-0.91x the time of a copy; shorter lines, lines whose alignment
    // moves from line to line, and f32 lines off 8 bytes (1.4x at 788) or f64 lines off 16 (1.05x at 300) are faster
    // copied.
    std::uint64_t line_aligned_min_bytes = 2048;
    std::uint64_t vector_align = 64;
    std::uint64_t run_base_align = 16;
    // Tiles over a block row the read keeps hold at least this many outputs where they hold their runs whole (a piece
    // of each block per tile, looked up and copied, serves that many), and no more than their cursors fit in
    // cursor_tile_bytes (half a core's cache) where they cut them, so that each piece folds across its outputs in the
    // cache.
    std::uint64_t kept_runs_min_outputs = 128;
    std::uint64_t cursor_tile_bytes = std::uint64_t{1} << 20;
    // The bytes of decoded blocks a read keeps for the reads that come back to them (the block cache's budget): reads
    // whose blocks are more than this are bands, each block decoded again by the next band rather than kept.
    std::uint64_t kept_blocks_bytes = storage::block_cache::DEFAULT_BUDGET;
    // The largest budget a read keeps (the read context's, ReadContext::largest_budget): past a block row of it, reads
    // are bands of it.
    std::uint64_t largest_budget = storage::block_cache::MAX_BUDGET;
    // A tile holds no more than this many bytes, whatever the read size (the read context's least bound, shared among
    // an expression's buffers): a tile is the least a read holds, beside the blocks the read keeps.
    std::uint64_t tile_bytes_max = storage::block_cache::DEFAULT_BUDGET;
};

inline constexpr ReadTuning READ_TUNING{};

// How the runs that tiles cut are continued from tile to tile: not at all (every tile holds its outputs' runs whole, or
// the kernel does not pause), in a cursor per output (tiles in the walk order), or in the store of their pieces
// (tiles in block order).
// (lanes: tiles of one position of the run each, which arrive in lane order, for_each_lane_position, each run kept in a
// lane cursor: a few states where a cursor in order keeps a leaf's fold block of them.)
enum class RunsCut : std::uint8_t { none, cursor, store, lanes };

// A run's lane cursor: the fold block of its leaves (0 where it has no whole block) and its slots, one state each.
struct LaneShape {
    std::size_t block;
    std::size_t slots;
};

// Tiles in block order that hold several whole blocks side by side along the dimension `dim` where the tiles cut the
// runs (every dimension inside it whole and laid out in the walk order, and a block's piece of a line long enough),
// `extent` positions each, read each block into a slot of its own and fold in pieces, where the blocks are decoded,
// instead of copying them into one tile.
struct PieceCut {
    std::uint8_t dim;
    std::uint64_t extent;
};

// The memory that the reads of a plan hold at once, in bytes (UINT64_MAX where a count overflows): one read of the
// input (0 for an input read in place; with pieces, the slots of a tile's blocks), the copy of a tile whose runs it
// holds as several lines (taken at the first such tile), the cursors of the runs that tiles cut, the decoded blocks
// kept, and the store of a read in block order.
struct PlanMemory {
    std::uint64_t read = 0;
    std::uint64_t copy = 0;
    std::uint64_t cursors = 0;
    // The most bytes of decoded blocks the plan counts on the read keeping for the reads that come back to them (the
    // tuning's kept_blocks_bytes, over stored blocks; 0 over none).
    std::uint64_t kept = 0;
    // With the store (RunsCut::store): a bound of the bytes of the records it holds at once (its table and the records
    // it keeps for reuse aside), for each output of a read. A record is kept for a node of the output's tree that the
    // read has folded in part, one per level of the tree at most at each place where folded positions meet unfolded
    // ones: two per line of the read (its start, and where its segments reached) and two per row of lines that earlier
    // reads finished in part (a row: the lines that differ only along the dimension of the run just outside a line).
    // Each place counts a cursor (a leaf's accumulators, a node per level), a record's header and a leaf across lines
    // gathered whole (PAIRWISE_SPLIT_THRESHOLD elements at most); the run's record (its elements after the tree's
    // whole blocks) counts as one more place.
    std::uint64_t store = 0;
};

// The ways a read is planned, one planner each (see plan_read).
enum class ReadStrategy : std::uint8_t {
    // An input read in place: tiles are views at its strides, and its reads.
    in_place,
    // Tiles cut to hold one stretch of each output's run, in the walk order, continued by cursors.
    stretches,
    // Compact storage folded tile by tile in block order, its runs continued in the store.
    block_order,
    // A broadcast's repeated reduced dimensions read once for all their repeats, its runs continued in the store.
    repeats,
    // A kernel that does not pause: its reduced dimensions cut as the whole read cuts them, unless its value is the
    // same in any grouping and it took whole blocks.
    whole_read_cuts,
    // Reads that come back to stored blocks past what a read keeps, or whose cursors pass their room, made bands:
    // tiles that hold each output's run whole (no cursor) as many rows as the bound holds, or reads grown along the
    // kept dimensions as far as the bound lets them, so that each block is decoded once per band that overlaps it.
    bands,
    // Stored blocks one position of the pairwise run wide (a table stored a column a block): each read is one
    // position of the run over as many outputs as their lane cursors fit in the budget, the positions in lane order,
    // so that each block is decoded once per such band.
    lanes,
};

// How every tile of one read of a reduction is cut and walked.
struct WalkPlan {
    // The walk order of every tile, outermost dimension first: a permutation of the input's dimensions.
    storage::params::DimOrder order;
    // The dimensions of the pairwise run, innermost first: the innermost reduced dimensions of the walk (after its
    // last kept dimension longer than 1); for an input read in place, only as far as its strides merge them into
    // one run. Empty: every output takes its elements one by one, in order.
    storage::params::DimOrder pairwise_dims;
    // The extent of a tile along each input dimension.
    DimDyn tile_extents;
    // The extent of one read of the input along each input dimension: the tile, or, where tiles were cut to hold
    // one stretch of each output's run, the box of the read-size heuristic's tiles whose stretches follow one
    // another in the walk (whole along the cut dimension), so that every block under it is read once.
    DimDyn read_extents;
    // The place in the walk order of the dimension where tiles were cut to hold one stretch of each output's run; the
    // number of dimensions where they were not.
    std::size_t cut = NDIM_MAX;
    // Not 0 where the tiles are the heuristic's, walked in block order, and cut each output's run into lines of this
    // many positions (see TreeStore).
    std::uint64_t line_len = 0;
    // How a kernel that pauses continues the runs that tiles cut, from tile to tile (see RunCuts).
    RunsCut runs_cut = RunsCut::none;
    // With the store: tiles read block by block in pieces (see PieceCut); empty: each read is one.
    std::optional<PieceCut> pieces = std::nullopt;
    // The reads cut stored blocks that the next reads come back to (bands of tall blocks), and the blocks under one
    // are several and more than a read keeps: a block under one is not kept for the next, which decodes it again.
    bool bands = false;
    // The planner that made the plan.
    ReadStrategy strategy = ReadStrategy::stretches;
    // What the reads hold (set by plan_read).
    PlanMemory memory = {};
};

// Plans the walk of a read over an input of shape `in_shape`: `in_place` holds the byte strides of an input that
// every read views in place (a NumPy array), `layout_order` the input's layout order (outermost first; ignored
// unless it lists each dimension once) and `tile_extents` the read-size heuristic's tile over the box. With
// `stretches` (a kernel whose runs pause between tiles), tiles are cut so that each holds one stretch of each
// output's elements in the walk order; otherwise they stay the heuristic's.
WalkPlan plan_walk(std::span<const std::uint64_t> in_shape, const ReducedDims& reduced_dims,
                   std::optional<std::span<const std::size_t>> in_place, std::span<const std::uint8_t> layout_order,
                   DimDyn tile_extents, bool stretches = true);

// What the plan of a read takes from its kernel: the input's element size, what tiling may do to its value, and, for
// one that pauses, the bytes of a run's cursor (Pausing::cursor_size).
struct ReadPlanKernel {
    std::uint16_t item_size;
    Tiling tiling;
    std::size_t (*cursor_size)(std::uint64_t run_len) = nullptr;
    // For one that pauses: its lane cursors (Pausing::lane_shape) and the bytes of its state.
    LaneShape (*lane_shape)(std::uint64_t run_len) = nullptr;
    std::size_t state_size = 0;
};

// The blocks of the compact storage that the reads of an expression decode, where known (every leaf's blocks alike),
// and the bytes of their elements (the widest leaf's).
struct BlocksUnder {
    std::span<const std::uint32_t> shape = {};
    std::uint16_t item_size = 0;
    // Seen through a reshape (as rows of its own, whole across): its hints do not follow them, so its tiles take
    // them instead.
    bool reshaped = false;
    // Compact storage seen through views that move all its positions (a transpose), whose hints hold its blocks: a
    // tile of whole blocks is a read of whole stored blocks, as the storage's own.
    bool viewed = false;
};

// Plans the reads of the box `region_extents` of a reduction's input (of spec `in_spec`, shape `in_shape`, viewed in
// place with these strides where set): the walk (plan_walk over the read-size heuristic's tiles of the box, as the
// kernel and the input call for), the extent of each read, none holding more than `bound` bytes, and the memory the
// reads hold.
WalkPlan plan_read(const storage::params::ArraySpec& in_spec, std::span<const std::uint64_t> in_shape,
                   const ReducedDims& reduced_dims, std::optional<std::span<const std::size_t>> in_place,
                   std::span<const std::uint64_t> region_extents, const ReadPlanKernel& kernel, std::uint64_t bound,
                   const BlocksUnder& blocks_under = {}, const ReadTuning& tuning = READ_TUNING);

// The bound of one read of an input of spec `in_spec` over a stored block row of `block_row_bytes` (0 where none is
// stored under it): read_bytes_bound_factor of its read sizes, at least `least` bytes (the read context's
// read_bound_min), and never past the read's budget (block_cache::block_row_budget), nor past what the largest budget
// leaves beside the blocks the read keeps (the tuning's kept_blocks_bytes) and `least`, whatever the read size. Over a
// block row past the largest budget (the tuning's), which the read does not keep, the budget itself: the reads are then
// bands of rows, each decoding the blocks under it once, as few as the budget lets them be.
std::uint64_t read_bytes_bound(const storage::params::ArraySpec& in_spec, std::uint64_t least,
                               std::uint64_t block_row_bytes, const ReadTuning& tuning = READ_TUNING);

// The bands of rows of an expression's read over the stored blocks `stored` (of elements of `stored_item` bytes) under
// its box `box` of an input of shape `in_shape`: along the input's outermost layout dimension `dim`, the bytes of one
// block row under the box, and, where that row is past the largest budget (never over compact storage, whose reads
// are bands of their own), `rows` rows a band, as many as the budget holds, the blocks under a band `under_rows` rows
// high, and the bytes of a block row of those. `rows` is 0 where the reads are not cut into such bands.
struct BlockRowBands {
    std::uint8_t dim = 0;
    std::uint64_t rows = 0;
    std::uint32_t under_rows = 0;
    std::uint64_t block_row_bytes = 0;
};
BlockRowBands block_row_bands(std::span<const std::uint64_t> in_shape, std::span<const std::uint64_t> box,
                              std::span<const std::uint32_t> stored, std::uint16_t stored_item,
                              std::span<const std::uint8_t> layout_order, bool compact, std::uint64_t largest_budget);

// The plan of one read of a reduction's input over the box `box_begin` + `box_extents` (reduced dimensions whole): the
// one place that decides its tiles, its reads, its bands and what the read keeps of the stored blocks under it. It
// looks at what lies under the input (the nodes it reads through, the tables they reach and at how many positions, the
// blocks those decode), raises the read context's kept block row to what the plan counts on, bounds the reads by what
// they hold, and plans them (plan_read).
struct ReductionPlan {
    WalkPlan walk;
    // The tuning the walk was planned with: the read context's budgets and the bound of a tile.
    ReadTuning tuning = READ_TUNING;
    // The byte strides of an input read in place (a view of memory, no blocks under it).
    std::optional<std::span<const std::size_t>> in_place = std::nullopt;
    // Where not 0: an expression over a block row past the largest budget is read in bands of `band_rows` rows along
    // `rows_dim`, whose parts of the blocks the read keeps while its reads take their pieces of them.
    std::uint8_t rows_dim = 0;
    std::uint64_t band_rows = 0;
    // Where not 0: the reads of an expression over several block rows of stored blocks (`block_rows` high along
    // rows_dim, beginning where `grid` has them) end where those rows do, so that a read drops the row it ends before
    // it keeps the next.
    std::uint64_t block_rows = 0;
    storage::BlockGrid grid = {};
    // Lanes whose box is one band of them (its rows within a band's, or within one cell of its blocks): the band keeps
    // the read's box, whose later pieces may come back to a block it cuts; several bands each drop theirs.
    bool lanes_in_one_band = false;
};
ReductionPlan plan_reduction(const storage::ArrayStorage& input, const ReducedDims& reduced_dims,
                             std::span<const std::uint64_t> box_begin, std::span<const std::uint64_t> box_extents,
                             const ReadPlanKernel& kernel, storage::ReadContext& ctx);

}  // namespace qel::ops::reduction
