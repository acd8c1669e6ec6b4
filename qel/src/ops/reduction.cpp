// The reduction driver, the tile fold step, state finalisation and the checks of reduction nodes: written once,
// without element types.
#include "qel/src/ops/reduction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/ops/pairwise_tree.hpp"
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

using BlockGrids = ArrayVec<storage::BlockGrid, NDIM_MAX>;

// Visits the blocks of the box begin..end cut at the multiples of `block` (counted from 0, or from where `grids` has
// the blocks begin, where given), each clipped to the box, in row-major order of the block grid:
// visit(block begin, block extents), until a visit returns false. An empty box visits none.
template <class F>
void for_each_block(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                    std::span<const std::uint64_t> block, F&& visit, std::span<const storage::BlockGrid> grids = {}) {
    const std::size_t ndim = begin.size();
    const auto block_end = [&](std::size_t d, std::uint64_t at) {
        QEL_ASSERT(block[d] != 0, "assertion failed: block extent != 0");
        return std::min(end[d], storage::core_trait::next_block_cut(d < grids.size() ? grids[d] : storage::BlockGrid{},
                                                                    block[d], begin[d], at));
    };
    Indices lo, size;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (begin[d] == end[d]) return;
        lo.push(begin[d]);
        size.push(block_end(d, begin[d]) - begin[d]);
    }
    while (true) {
        if (!visit(std::as_const(lo), std::as_const(size))) return;
        std::size_t d = ndim;
        while (d > 0 && lo[d - 1] + size[d - 1] == end[d - 1]) {
            --d;
            lo[d] = begin[d];
            size[d] = block_end(d, begin[d]) - begin[d];
        }
        if (d == 0) return;
        --d;
        lo[d] += size[d];
        size[d] = block_end(d, lo[d]) - lo[d];
    }
}

// for_each_block with the grid walked in `order` (outermost first) instead of the index order.
template <class F>
void for_each_block_in(std::span<const std::uint8_t> order, std::span<const std::uint64_t> begin,
                       std::span<const std::uint64_t> end, std::span<const std::uint64_t> block, F&& visit,
                       std::span<const storage::BlockGrid> grids = {}) {
    Indices b, e, k;
    BlockGrids g;
    for (std::uint8_t d : order) {
        b.push(begin[d]);
        e.push(end[d]);
        k.push(block[d]);
        if (!grids.empty()) g.push(grids[d]);
    }
    Indices tile_begin = b, tile_size = b;
    for_each_block(
        b, e, k,
        [&](const Indices& pb, const Indices& ps) {
            for (std::size_t j = 0; j < order.size(); ++j) {
                tile_begin[order[j]] = pb[j];
                tile_size[order[j]] = ps[j];
            }
            return visit(std::as_const(tile_begin), std::as_const(tile_size));
        },
        g.as_span());
}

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
    // With lanes: the fold block of the run's leaves, and the step between the slots of the lane cursors.
    std::size_t lane_block = 0;
    std::ptrdiff_t lane_slot_stride = 0;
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
    if (plan.runs_cut == RunsCut::lanes) {
        // Each slot of the lane cursors one state per output of a tile, the outputs row-major: a position of the run
        // streams into one slot.
        const LaneShape shape = node.pausing.lane_shape(run.run_len);
        std::size_t bytes = node.state_size;
        for (std::size_t i = ndim; i-- > 0;) {
            if (node.reduced_dims[i]) continue;
            run.cursor_strides[i] = static_cast<std::ptrdiff_t>(bytes);
            bytes *= static_cast<std::size_t>(plan.tile_extents[i]);  // the plan counted them
        }
        run.lane_block = shape.block;
        run.lane_slot_stride = static_cast<std::ptrdiff_t>(bytes);
        bytes *= shape.slots;
        QEL_ASSERT(bytes == plan.memory.cursors, "assertion failed: the lane cursors take what the plan counted");
        const auto align = dtype::Alignment::from_u64(node.state_align);
        QEL_ASSERT(align.has_value(), "assertion failed: state alignment is a power of two");
        run.buffer.emplace(ctx.pool().get(bytes, *align));
        run.cursors = {run.buffer->data(), bytes};
        run.cuts.emplace(RunCuts{run.run_len, run.run_strides.as_span(), static_cast<std::uint16_t>(node.state_size),
                                 static_cast<std::uint16_t>(node.state_align)});
        run.cuts->lane_slot_stride = run.lane_slot_stride;
        return {};
    }
    // The plan leaves a run that folds in order into its state without a cursor.
    run.in_order = plan.memory.cursors == 0;
    if (run.in_order) return {};
    if (plan.memory.cursors >= SIZE_MAX) [[unlikely]] {  // saturated: the count overflows
        return fail(ErrorKind::InvalidArgument, "reduction cursor buffer size overflows");
    }
    const std::size_t cursor_size = node.pausing.cursor_size(run.run_len);
    std::size_t bytes = cursor_size;
    for (std::size_t i = ndim; i-- > 0;) {
        if (node.reduced_dims[i]) continue;
        run.cursor_strides[i] = static_cast<std::ptrdiff_t>(bytes);
        bytes *= static_cast<std::size_t>(plan.tile_extents[i]);  // the plan counted them
    }
    QEL_ASSERT(bytes == plan.memory.cursors, "assertion failed: the cursors take what the plan counted");
    const auto align = dtype::Alignment::from_u64(node.pausing.cursor_align);
    QEL_ASSERT(align.has_value(), "assertion failed: cursor alignment is a power of two");
    run.buffer.emplace(ctx.pool().get(bytes, *align));
    run.cursors = {run.buffer->data(), bytes};
    run.cuts.emplace(RunCuts{run.run_len, run.run_strides.as_span(), static_cast<std::uint16_t>(cursor_size),
                             static_cast<std::uint16_t>(node.pausing.cursor_align)});
    return {};
}

// The box of a reduction's input under a read of its outputs `ranges`: the ranges on kept dimensions, reduced
// dimensions whole.
struct InputBox {
    Indices begin, end, extents;
};

// Inlined: a call of its own costs a small read more than the loop.
[[gnu::always_inline]] inline InputBox input_box(std::span<const std::uint64_t> in_shape,
                                                 const ReducedDims& reduced_dims, std::span<const Range> ranges) {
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
    const ReductionPlan& planned;
    const InputBox& box;
    storage::ReadContext& ctx;
    std::uint16_t item_size;
    // Byte step of the state per input dimension (0 on reduced ones), and of the reduced-space offset (0 on kept ones).
    StrideList state_strides;
    StrideList offset_strides;
    std::span<std::uint8_t> states;
    DenseRuns* dense;
    const RunCursors& run;
    const WalkPlan& plan = planned.walk;
    const ReadTuning& tuning = planned.tuning;
    std::optional<util::buf_pool::PoolBuf> piece_slots = {};
    std::optional<Error> error = {};
    // The reads are cut into tiles (they hold several).
    bool units = false;
    // The read's whole box, and the band of its rows (ReductionPlan::band_rows) whose blocks the read keeps as far as
    // it holds them (ReadContext::BoxScope); the next band decodes them again.
    const dimension::Ranges* whole_box = nullptr;
    Range band_now = {0, 0};
    // Per input dimension, where the tiles are cut (see read_box).
    BlockGrids grids = {};

    // Reads every tile of the box: each outer block (a tile of the kept dimensions, reduced dimensions whole) cut
    // into reads along the reduced dimensions, each read into its tiles. Along the kept dimensions the tiles are cut
    // from where the input's stored blocks begin (a flip's or a roll's are off its own grid), so that a tile cut at
    // the blocks takes a piece of one of them rather than of two; a run along a reduced dimension is cut as its fold
    // plans it.
    Result<void> read_box() {
        const std::span<const std::uint64_t> in_shape = node.input.shape();
        Indices outer_block;
        for (std::size_t i = 0; i < in_shape.size(); ++i) {
            outer_block.push(node.reduced_dims[i] ? std::max<std::uint64_t>(in_shape[i], 1) : plan.tile_extents[i]);
            grids.push(node.reduced_dims[i] ? storage::BlockGrid{} : node.input.read_target().block_grid(i));
        }
        const DimDyn& read_extents = plan.read_extents;
        units = !std::ranges::equal(read_extents, plan.tile_extents);
        if (plan.runs_cut == RunsCut::lanes) return read_lanes(outer_block);
        for_each_block(
            box.begin, box.end, outer_block,
            [&](const Indices& block_begin, const Indices& block_size) {
                Indices block_end;
                bool one_read = true;
                for (std::size_t i = 0; i < in_shape.size(); ++i) {
                    block_end.push(block_begin[i] + block_size[i]);
                    one_read =
                        one_read && storage::core_trait::next_block_cut(grids[i], read_extents[i], block_begin[i],
                                                                        block_begin[i]) >= block_end[i];
                }
                // A block that one read holds (every tile of a short-read input) is that read, without a walk of its
                // own.
                if (one_read) return read_and_fold(block_begin, block_size);
                for_each_block_in(
                    plan.order, block_begin, block_end, read_extents,
                    [this](const Indices& b, const Indices& e) { return read_and_fold(b, e); }, grids.as_span());
                return !error;
            },
            grids.as_span());
        if (error) return std::unexpected(std::move(*error));
        return {};
    }

private:
    bool stop(Error e) {
        error.emplace(std::move(e));
        return false;
    }

    // Every outer block (a band of outputs) read one position of the run at a time, the positions in lane order, each
    // read one tile. Where the box holds several bands, the blocks under a band are dropped after its last read of
    // them; one band keeps the read's box, whose later pieces may come back to a block it cuts.
    Result<void> read_lanes(const Indices& outer_block) {
        const std::uint8_t r = plan.pairwise_dims[0];
        const std::size_t ndim = outer_block.size();
        for_each_block(
            box.begin, box.end, outer_block,
            [&](const Indices& block_begin, const Indices& block_size) {
                std::optional<storage::ReadContext::BoxScope> in_band;
                if (!planned.lanes_in_one_band) {
                    Ranges band;
                    for (std::size_t i = 0; i < ndim; ++i)
                        band.push(Range{block_begin[i], block_begin[i] + block_size[i]});
                    in_band.emplace(ctx, node.input.read_target(), band);
                }
                Indices begin = block_begin, size = block_size;
                size[r] = 1;
                return for_each_lane_position(block_size[r], run.lane_block, node.pausing.splits,
                                              [&](std::uint64_t pos) {
                                                  begin[r] = block_begin[r] + pos;
                                                  return read_and_fold(begin, size);
                                              });
            },
            grids.as_span());
        if (error) return std::unexpected(std::move(*error));
        return {};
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
            cut->tuning = &tuning;
            args.cut = &*cut;
        }
        node.reduce_tile(args);
        return true;
    }

    // Folds the read `read` of read_begin + read_size as one tile, in stretches of at most POLL_BYTES each where
    // it is larger and its outermost dimension in the walk (past those of one element) is a kept one: a read can be a
    // whole band (every column's rows over the bound), and its fold must stop soon on a stop asked for, as the read's
    // decodes do. Each stretch is the same tile over fewer of those outputs, each output's run whole in it, so the
    // stretches give the bits of the whole; runs that a cursor carries over tiles are folded as planned.
    bool fold_in_stretches(const StridedBuf& read, const Indices& read_begin, const Indices& read_size) {
        std::uint64_t bytes = item_size;
        for (const std::uint64_t e : read_size) bytes *= e;  // no overflow: a read's bytes are counted
        std::optional<std::uint8_t> along;
        for (const std::uint8_t d : plan.order) {
            if (read_size[d] <= 1) continue;
            if (!node.reduced_dims[d]) along = d;
            break;
        }
        if (run.cuts || bytes <= util::cancel::POLL_BYTES || !along)
            return fold_tile(read, read_begin, read_begin, read_size);
        const std::uint8_t d = *along;
        const std::uint64_t step = std::max<std::uint64_t>(util::cancel::POLL_BYTES / (bytes / read_size[d]), 1);
        Indices begin = read_begin, size = read_size;
        for (std::uint64_t at = 0; at < read_size[d]; at += step) {
            begin[d] = read_begin[d] + at;
            size[d] = std::min(step, read_size[d] - at);
            if (!fold_tile(read, read_begin, begin, size)) return false;
        }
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

    // Reads the box `ranges` of the input. An expression reads each of its operands' boxes in a region of its own, so
    // that a read across two block rows of the stored blocks under it would have its first operand keep the blocks of
    // the row it ends, which the other operands still take pieces of, beside those of the row it begins: past what the
    // read keeps for one block row, the new row's blocks were then decoded without being kept, and decoded again by
    // the operands after it (`sum(c * c)` over 150,000 x 120 in column blocks: 1,080 decodes of 480 blocks). Such a
    // read is made in parts that end where the block rows do, into one buffer (`parts`), so that the row it ends is
    // dropped before the next is kept; its tiles and their folds are those of the read at once.
    Result<StridedBuf> read_input(const Ranges& ranges, std::optional<util::buf_pool::PoolBuf>& parts) {
        if (planned.block_rows != 0) {
            const std::uint8_t d = planned.rows_dim;
            const std::uint64_t rows = planned.block_rows, start = ranges[d].start, end = ranges[d].end;
            const auto row_end = [&](std::uint64_t at) {
                return std::min(end, storage::core_trait::next_block_cut(planned.grid, rows, start, at));
            };
            if (row_end(start) < end) {
                SizeList extents;
                std::size_t bytes = item_size;
                for (const Range& r : ranges) {
                    extents.push(static_cast<std::size_t>(r.len()));
                    bytes *= static_cast<std::size_t>(r.len());  // no overflow: a read's bytes are counted
                }
                parts.emplace(ctx.pool().get(bytes, node.input.dtype().alignment()));
                const storage::buf::Strides strides = storage::buf::row_major_strides(extents.as_span(), item_size);
                for (std::uint64_t at = start; at < end;) {
                    const std::uint64_t next = row_end(at);
                    Ranges part = ranges;
                    part[d] = Range{at, next};
                    const std::size_t offset =
                        static_cast<std::size_t>(at - start) * static_cast<std::size_t>(strides[d]);
                    StridedBuf out = StridedBuf::writable(parts->data() + offset, bytes - offset, strides);
                    const StridedBuf got = QEL_TRY(node.input.read_data(part, ctx, &out));
                    QEL_ASSERT(got.data().data() == parts->data() + offset,
                               "assertion failed: a read with `out` views it");
                    at = next;
                }
                return StridedBuf::read_only(parts->data(), bytes, strides);
            }
        }
        return node.input.read_data(ranges, ctx, nullptr);
    }

    // Reads the box read_begin + read_size and folds its tiles.
    bool read_and_fold(const Indices& read_begin, const Indices& read_size) {
        // The band the read lies in: the current one, or the next, from the read's first row.
        std::optional<storage::ReadContext::BoxScope> in_band;
        if (planned.band_rows != 0) {
            const std::uint8_t d = planned.rows_dim;
            const std::uint64_t b = read_begin[d], e = b + read_size[d];
            Range& now = band_now;
            if (b < now.start || e > now.end) {
                now = Range{b, std::min(std::max(e, b + planned.band_rows), (*whole_box)[d].end)};
            }
            Ranges band = *whole_box;
            band[d] = now;
            in_band.emplace(ctx, node.input.read_target(), band);
        }
        if (bool folded = false; plan.pieces && !units && read_pieces(read_begin, read_size, folded)) return folded;
        const std::size_t ndim = read_size.size();
        Ranges read_ranges;
        for (std::size_t i = 0; i < ndim; ++i) read_ranges.push(Range{read_begin[i], read_begin[i] + read_size[i]});
        std::optional<storage::ReadContext::BoxScope> band;
        if (plan.bands) band.emplace(ctx, node.input.read_target(), read_ranges);
        std::optional<util::buf_pool::PoolBuf> parts;
        Result<StridedBuf> read = read_input(read_ranges, parts);
        if (!read) return stop(std::move(read).error());
        if (!units) return fold_in_stretches(*read, read_begin, read_size);
        Indices read_end;
        for (std::size_t i = 0; i < ndim; ++i) read_end.push(read_begin[i] + read_size[i]);
        for_each_block_in(
            plan.order, read_begin, read_end, plan.tile_extents,
            [&](const Indices& tile_begin, const Indices& tile_size) {
                return fold_tile(*read, read_begin, tile_begin, tile_size);
            },
            grids.as_span());
        return !error;
    }
};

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
    const ReductionPlan planned = plan_reduction(
        input, reduced_dims, box.begin, box.extents,
        ReadPlanKernel{item_size, node.tiling, node.pausing.cursor_size, node.pausing.lane_shape, node.state_size},
        ctx);
    const WalkPlan& plan = planned.walk;
    const std::optional<std::span<const std::size_t>>& in_place = planned.in_place;
    for (std::size_t i = 0; i < ndim; ++i) {
        QEL_ASSERT(plan.tile_extents[i] != 0 || box.extents[i] == 0, "assertion failed: read shape extent != 0");
    }

    // The box the tiles take pieces of, with those of the later pieces of the whole read where its reader asks for
    // it in pieces: a block is dropped after the last tile that takes a piece of it. An input read in place has no
    // blocks under it.
    std::optional<dimension::Ranges> in_ranges;
    std::optional<storage::ReadContext::BoxScope> read_box;
    if (!in_place) {
        bool in_read_box = node.read_box != nullptr && node.read_box->size() == ranges.size();
        for (std::size_t j = 0; in_read_box && j < ranges.size(); ++j) {
            in_read_box = (*node.read_box)[j].start <= ranges[j].start && ranges[j].end <= (*node.read_box)[j].end;
        }
        const InputBox whole =
            input_box(in_shape, reduced_dims, in_read_box ? std::span<const Range>(*node.read_box) : ranges);
        dimension::Ranges& whole_ranges = in_ranges.emplace();
        for (std::size_t i = 0; i < ndim; ++i) whole_ranges.push({whole.begin[i], whole.end[i]});
        read_box.emplace(ctx, input.read_target(), whole_ranges);
    }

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
    if (pauses(node.tiling)) QEL_TRY(place_cursors(run, node, plan, in_shape, ctx));

    // 7. Every tile read and folded.
    TileReader reader{
        node, planned, box, ctx, item_size, state_strides, offset_strides, place.states, dense ? &*dense : nullptr,
        run};
    if (in_ranges) reader.whole_box = &*in_ranges;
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
// that do not start on whole blocks (but those that keep one alignment, see ReadTuning::line_aligned_min_bytes), are
// copied instead, since a leaf across them would fold element by element, or gather a block across each line's start.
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
    const ReadTuning& tuning = *cut.tuning;
    const bool aligned =
        line_bytes >= tuning.line_aligned_min_bytes && run_base % tuning.run_base_align == 0 &&
        static_cast<std::uint64_t>(across - static_cast<std::ptrdiff_t>(line_bytes)) % tuning.vector_align == 0;
    if (line % tuning.line_fold_block != 0 && line_bytes < tuning.line_unaligned_min_bytes && !aligned) {
        return std::nullopt;
    }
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

// One position of `outputs` paused runs, the first's element at `src`, its state at `states` and its cursor at
// seg.cursor, the next ones these many bytes on: folded across the outputs at once (seg is left for one run again).
void fold_position_across(RunSegment& seg, FoldFn fold, std::span<const std::uint8_t> src,
                          std::span<std::uint8_t> states, std::size_t outputs, std::ptrdiff_t src_stride,
                          std::ptrdiff_t state_stride, std::ptrdiff_t cursor_stride) {
    seg.outputs = outputs;
    seg.output_src_stride = src_stride;
    seg.output_state_stride = state_stride;
    seg.output_cursor_stride = cursor_stride;
    fold(FoldInnerLoopArgs{src, states, 1, src_stride, 0, 0, 1, &seg}, FoldInnerLoopFlags{true, true, false});
    seg.outputs = 1;
}

// A tile of one short stretch of each of many outputs' runs (two dimensions: one steps the outputs, the other the
// positions of their runs, forwards): folded position by position, each position across every output at once, where
// a segment call per output would cost more than its few elements. Each cursor still takes its positions in order.
// False where the tile is not such a tile.
bool fold_short_stretches_across(const ReduceTileArgs& args, const TileCut& cut, const TileWalk& w,
                                 const StrideList& run_strides, const StrideList& cursor_strides, RunSegment& seg,
                                 FoldFn fold) {
    constexpr std::size_t SHORT_STRETCH = 32, MANY_OUTPUTS = 8;
    std::size_t dims[2], found = 0;
    for (std::size_t k = 0; k < w.shape.size(); ++k) {
        if (w.shape[k] <= 1) continue;
        if (found == 2) return false;
        dims[found++] = k;
    }
    if (found != 2) return false;
    const auto steps_outputs = [&](std::size_t k) { return run_strides[k] == 0 && cursor_strides[k] != 0; };
    const auto steps_positions = [&](std::size_t k) {
        return run_strides[k] == 1 && cursor_strides[k] == 0 && w.state_strides[k] == 0;
    };
    std::size_t o = dims[0], p = dims[1];
    if (!steps_outputs(o)) std::swap(o, p);
    if (!steps_outputs(o) || !steps_positions(p)) return false;
    if (w.shape[p] >= SHORT_STRETCH || w.shape[o] < MANY_OUTPUTS) return false;
    seg.cursor = cut.cursors.data();
    for (std::size_t k = 0; k < w.shape[p]; ++k) {
        seg.run_pos = cut.run_pos + k * static_cast<std::uint64_t>(run_strides[p]);
        const std::size_t skip = k * static_cast<std::size_t>(w.tile_strides[p]);
        fold_position_across(seg, fold, bytes_from(w.src, skip), args.states, w.shape[o], w.tile_strides[o],
                             w.state_strides[o], cursor_strides[o]);
    }
    return true;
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
    if (cut.cuts.lane_slot_stride != 0) {
        // One position of the run: each line steps outputs, whose lane cursors it continues at once.
        seg.lane_slot_stride = cut.cuts.lane_slot_stride;
        seg.run_pos = cut.run_pos;
        it.walk([&](const LineOffsets<4>& offsets, std::size_t n, const LineStrides<4>& strides) {
            QEL_ASSERT(n == 1 || strides[2] == 0, "assertion failed: a lane tile is one position of its runs");
            seg.cursor = cursors + offsets[3];
            fold_position_across(seg, fold, bytes_from(w.src, offsets[0]), bytes_from(args.states, offsets[1]), n,
                                 strides[0], strides[1], strides[3]);
        });
        return;
    }
    if (cursors != nullptr && fold_short_stretches_across(args, cut, w, run_strides, cursor_strides, seg, fold)) return;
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
        if (cursors != nullptr && strides[2] == 0) {
            fold_position_across(seg, fold, a.src, a.states, n, strides[0], strides[1], strides[3]);
            return;
        }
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

bool reads_again_across_pieces(std::span<const std::uint64_t> in_shape, std::span<const std::uint8_t> layout_order,
                               const ReducedDims& reduced, std::span<const Range> piece, std::span<const Range> box) {
    const std::size_t n = in_shape.size();
    // The input's dimensions outermost first: its layout order where it lists each once, else the index order.
    storage::params::DimOrder order;
    if (layout_order.size() == n) {
        for (std::uint8_t d : layout_order) order.push(d);
    } else {
        for (std::size_t d = 0; d < n; ++d) order.push(static_cast<std::uint8_t>(d));
    }
    std::array<std::size_t, NDIM_MAX> out_dim{};
    for (std::size_t d = 0, o = 0; d < n; ++d) out_dim[d] = reduced[d] ? SIZE_MAX : o++;
    bool walked = false;  // a reduced dimension longer than 1 lies outside the one at hand
    for (std::uint8_t d : order) {
        if (d >= n) return true;
        if (reduced[d]) {
            walked = walked || in_shape[d] > 1;
        } else if (walked) {
            const std::size_t o = out_dim[d];
            if (o >= piece.size() || o >= box.size() || piece[o].len() != box[o].len()) return true;
        }
    }
    return false;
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
