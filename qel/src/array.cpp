// The compaction driver, compaction into memory, and the region-wise read into a caller's buffer.
#include "qel/src/array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "qel/src/checks.hpp"
#include "qel/src/storage/compact.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "qel/src/util/aligned_vec.hpp"
#include "qel/src/util/cancel.hpp"
#include "qel/src/util/nd_copy.hpp"
#include "qel/src/util/scale.hpp"

namespace qel::array {

namespace {

using storage::any::ArrayStorageAny;
using storage::buf::StridedBuf;
using storage::buf::Strides;
using util::iter::Indices;
using Extents = ArrayVec<std::size_t, NDIM_MAX>;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Elements per block: the product of the block shape (1 for none), which block lengths hold in 32 bits.
Result<std::uint32_t> block_element_count(std::span<const std::uint32_t> block_shape) {
    std::uint64_t product = 1;
    bool overflow = false;
    for (std::uint32_t e : block_shape) overflow |= __builtin_mul_overflow(product, std::uint64_t{e}, &product);
    if (overflow || product > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "block shape [{}] exceeds {} elements per block",
                    fmt::join(block_shape, ", "), std::numeric_limits<std::uint32_t>::max());
    }
    return static_cast<std::uint32_t>(product);
}

std::span<std::byte> bytes_of(util::aligned_vec::AlignedVec& v) {
    return {reinterpret_cast<std::byte*>(v.data()), v.size()};
}

// The fewest bytes of a read-out's regions of a costly node.
constexpr std::uint64_t COSTLY_REGION_MIN_BYTES = std::uint64_t{64} << 10;
// The most bytes of states a costly node's region holds beside its outputs (a variance's moments): states that stay
// in the processor's caches while the tiles fold into them, rather than a copy of a large part of the result.
constexpr std::uint64_t REGION_STATES_MAX_BYTES = std::uint64_t{4} << 20;

// The cells a read-out visits one after another, and within each the regions of `read_shape` (adjusted here).
// Where regions would take a piece of a block along some dimension of the box, each is kept inside one block along
// every dimension (taking more of the block where it gives up other blocks, as far as the block reaches), and the
// cells are the blocks: a block's pieces are then read one after another. Elsewhere the cells are the regions.
Indices block_cells(DimDyn& read_shape, std::span<const std::uint32_t> block_shape,
                    std::span<const dimension::Range> ranges) {
    const std::size_t ndim = ranges.size();
    Indices cells;
    for (std::size_t d = 0; d < ndim; ++d) cells.push(std::max<std::uint64_t>(read_shape[d], 1));
    if (block_shape.size() < ndim) return cells;
    bool pieces = false;
    for (std::size_t d = 0; d < ndim; ++d) pieces |= read_shape[d] < block_shape[d] && read_shape[d] < ranges[d].len();
    if (!pieces) return cells;
    std::uint64_t given_up = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        const std::uint64_t b = std::max<std::uint32_t>(block_shape[d], 1);
        if (read_shape[d] > b) {
            given_up = std::min<std::uint64_t>(given_up * (read_shape[d] / b), std::uint64_t{1} << 32);
            read_shape[d] = b;
        }
    }
    for (std::size_t d = 0; d < ndim && given_up > 1; ++d) {
        const std::uint64_t b = std::max<std::uint32_t>(block_shape[d], 1);
        if (read_shape[d] >= b || read_shape[d] == 0) continue;
        const std::uint64_t grown = std::min(b, read_shape[d] * given_up);
        given_up /= std::max<std::uint64_t>(grown / read_shape[d], 1);
        read_shape[d] = grown;
    }
    for (std::size_t d = 0; d < ndim; ++d) {
        read_shape[d] = std::max<std::uint64_t>(read_shape[d], 1);
        cells[d] = std::max<std::uint32_t>(block_shape[d], 1);
    }
    return cells;
}

// `read_shape` grown into a band of `bound` bytes of `itemsize`: along the last dimensions of `box` first, each to the
// whole box before the one before it, by whole multiples.
DimDyn bands(DimDyn read_shape, std::span<const std::uint64_t> box, std::uint16_t itemsize, std::uint64_t bound) {
    DimDyn step;
    storage::params::DimOrder walk;
    for (std::size_t d = 0; d < read_shape.size(); ++d) {
        read_shape[d] = std::max<std::uint64_t>(read_shape[d], 1);
        step.push(read_shape[d]);
        walk.push(static_cast<std::uint8_t>(d));
    }
    storage::params::grow_band(read_shape.as_span(), walk.as_span(), box, step.as_span(), itemsize, bound);
    return read_shape;
}

// Whether `node` is compact storage whose blocks under the box `ranges` lie wholly inside it, and each is a run of
// the row-major destination `dst`: from the first dimension whose block extent reaches 2, the box spans whole blocks.
bool whole_blocks_in_place(const storage::ArrayStorage& node, std::span<const dimension::Range> ranges,
                           const StridedBuf& dst) {
    const storage::params::ArraySpec spec = node.spec();
    if ((spec.tag() & storage::params::SPEC_TAG_COMPACT) == 0 || node.read_is_costly()) return false;
    const std::span<const std::uint64_t> shape = node.shape();
    const std::span<const std::uint32_t> block = spec.block_shape().as_span();
    if (block.size() < ranges.size()) return false;
    Extents extents;
    bool tall = false;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const std::uint64_t b = std::max<std::uint32_t>(block[d], 1);
        if (ranges[d].start % b != 0 || (ranges[d].end % b != 0 && ranges[d].end != shape[d])) return false;
        if (tall && ranges[d].len() != std::min<std::uint64_t>(b, shape[d])) return false;
        tall = tall || b >= 2;
        extents.push(ranges[d].len());
    }
    return storage::buf::is_row_major(dst.strides(), extents, node.dtype().itemsize());
}

// The same of the node that a read of `handle`'s box reads whole into the destination (through views that read their
// input's box at once and move it there in place, such as a roll over its whole dimension).
bool whole_blocks_in_place_under(const ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                 const StridedBuf& dst) {
    const storage::ArrayStorage* node = &handle.read_target();
    dimension::Ranges box(ranges);
    while (const storage::ArrayStorage* input = node->whole_box_input(box)) node = &input->read_target();
    return whole_blocks_in_place(*node, box, dst);
}

}  // namespace

Result<CompactionRun> CompactionRun::prepare(const ArrayStorageAny& source, storage::params::ArrayParams& params) {
    const storage::any::AnyMeta& meta = source.meta();
    const std::span<const std::uint64_t> shape = meta.shape.extents();
    const Dtype& dtype = meta.dtype;
    const storage::params::ArraySpec source_spec = meta.spec.as_spec();
    const std::size_t ndim = shape.size();

    params.override_from_storage(source);
    QEL_TRY(params.tune(shape, dtype));
    const storage::params::BlockShape& block_shape = *params.block_shape();
    QEL_ASSERT(block_shape.size() == ndim, "assertion failed: one block extent per dimension");

    const std::uint32_t block_size = QEL_TRY(block_element_count(block_shape));
    Indices grid;
    bool empty = false;
    for (std::size_t d = 0; d < ndim; ++d) {
        grid.push(ceil_div(shape[d], block_shape[d]));
        empty |= grid[d] == 0;
    }
    std::uint64_t block_count = 0;
    if (!empty) {
        block_count = 1;
        bool overflow = false;
        for (std::uint64_t n : grid) overflow |= __builtin_mul_overflow(block_count, n, &block_count);
        if (overflow) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "block grid {} has more than {} blocks", grid,
                        std::numeric_limits<std::uint64_t>::max());
        }
    }

    codec::Encoder encoder = QEL_TRY(codec::Encoder::create(params.encoder().value_or(codec::EncoderParams()), dtype));
    const std::uint32_t block_bytes = QEL_TRY(storage::block::block_byte_size(dtype.itemsize(), block_size));

    // The read region, in blocks: the source's own block shape as a starting point, scaled toward the
    // source's read size. The caller's read size goes into the result's spec only.
    const storage::params::BlockShape& source_blocks = source_spec.block_shape();
    QEL_ASSERT(source_blocks.size() >= ndim, "assertion failed: the source spec has one block extent per dimension");
    Indices region;
    for (std::size_t d = 0; d < ndim; ++d) region.push(std::max<std::uint32_t>(source_blocks[d] / block_shape[d], 1));
    const storage::params::ReadSize read_size = source_spec.read_size();
    const std::uint64_t min_blocks = std::max<std::uint64_t>(read_size.min / block_bytes, 1);
    const std::uint64_t max_blocks = std::max<std::uint64_t>(read_size.max / block_bytes, 1);
    const storage::params::ArraySpecDynamic& hints = source_spec.dynamic();
    util::scale_read_shape(std::span<std::uint64_t>(region.data(), ndim), grid, grid, min_blocks, max_blocks,
                           hints.weights, hints.scale_order);

    // The region buffer is sized by the largest region; refuse one that no allocation could hold.
    std::size_t region_bytes = dtype.itemsize();
    bool overflow = false;
    Extents largest;
    for (std::size_t d = 0; d < ndim; ++d) {
        std::uint64_t q;
        if (__builtin_mul_overflow(region[d], std::uint64_t{block_shape[d]}, &q)) q = shape[d];
        largest.push(std::min(q, shape[d]));
        overflow |= __builtin_mul_overflow(region_bytes, largest[d], &region_bytes);
    }
    const std::size_t align = std::max<std::size_t>(64, dtype.alignment().get());
    if (block_count != 0 && (overflow || region_bytes > util::aligned_vec::raw::max_alloc_len(align))) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "buffer size overflows for extents [{}] with itemsize {}",
                    fmt::join(largest, ", "), dtype.itemsize());
    }

    CompactionRun run(source, std::move(encoder));
    run.block_shape_ = block_shape;
    run.grid_ = grid;
    run.region_blocks_ = region;
    run.block_size_ = block_size;
    run.block_bytes_ = block_bytes;
    run.block_count_ = block_count;
    return run;
}

codec::DecoderCodecConfig CompactionRun::decoder_config() const {
    return codec::DecoderCodecConfig{encoder_.filters(), encoder_.dtype()};
}

namespace {

// The stored rows that hold block row `row`, or null.
const StoredRows* stored_at(std::span<const StoredRows> stored, std::uint64_t row) {
    auto after = std::upper_bound(stored.begin(), stored.end(), row,
                                  [](std::uint64_t r, const StoredRows& s) { return r < s.first_row; });
    if (after == stored.begin()) return nullptr;
    const StoredRows& run = *(after - 1);
    return row - run.first_row < run.rows ? &run : nullptr;
}

// Hands block `index` of a grid of `row_blocks` blocks a block row to the sink as `run` stores it.
// A frame that does not declare the block's bytes is not that block: refused, as decoding it would be.
Result<void> write_stored(const StoredRows& run, std::uint64_t index, std::uint64_t row_blocks,
                          storage::block::BlockTableBuilder& sink) {
    const storage::block::BlockTableRef table = run.table.as_ref();
    const std::uint64_t own = index - run.first_row * row_blocks;
    const std::span<const std::byte> frame = QEL_TRY(table.block_frame(own));
    QEL_TRY(codec::check_frame_size(frame, std::size_t{table.codec->dtype.itemsize()} * table.block_size));
    return sink.write_compressed_block(index, frame);
}

}  // namespace

Result<void> CompactionRun::write_blocks(storage::ReadContext& ctx, storage::block::BlockTableBuilder& sink,
                                         std::span<const StoredRows> stored) {
    if (block_count_ == 0) return {};
    const std::span<const std::uint64_t> shape = source_->meta().shape.extents();
    const Dtype& dtype = encoder_.dtype();
    const std::size_t itemsize = dtype.itemsize();
    const std::size_t ndim = shape.size();
    const std::size_t bound = codec::Encoder::encode_bound(block_bytes_);

    // The block buffer holds a block that is not one run of the source's bytes (an edge block, or a block
    // across rows of the source); the output buffer a compressed block for a sink that gives no room. Both
    // are made when first needed.
    const auto align = util::aligned_vec::RuntimeAlign::make(std::max<std::size_t>(64, dtype.alignment().get()));
    util::aligned_vec::AlignedVec block_buf(align);
    util::aligned_vec::AlignedVec output_buf(align);
    const util::nd_copy::NdCopyFn copy = util::nd_copy::NdCopier::select_fn(dtype);

    Indices zeros, region_extent, region_grid, grid_strides;
    Extents block_extents;
    for (std::size_t d = 0; d < ndim; ++d) {
        zeros.push(0);
        // At most the grid times the block extent, which covers the shape: no overflow.
        region_extent.push(region_blocks_[d] * block_shape_[d]);
        region_grid.push(ceil_div(shape[d], region_extent[d]));
        grid_strides.push(0);
        block_extents.push(block_shape_[d]);
    }
    std::uint64_t g = 1;
    for (std::size_t d = ndim; d-- > 0;) {
        grid_strides[d] = g;
        g *= grid_[d];
    }
    const Strides block_strides = storage::buf::row_major_strides(block_extents, itemsize);

    // Every region belongs to one read: what its nodes keep for repeats serves the later regions.
    const storage::ReadContext::ReadScope read(ctx);
    using util::iter::nd::NdIter;
    for (auto region = NdIter<>::new_with_begin(zeros, region_grid, {}); !region.done(); region.advance()) {
        const Indices& j = region.index();
        dimension::Ranges ranges;
        Extents z;
        Indices blocks_in_region;
        std::uint64_t first_block = 0;
        for (std::size_t d = 0; d < ndim; ++d) {
            const std::uint64_t lo = j[d] * region_extent[d];
            z.push(std::min(region_extent[d], shape[d] - lo));
            ranges.push({lo, lo + z[d]});
            blocks_in_region.push(ceil_div(z[d], block_shape_[d]));
            first_block += j[d] * region_blocks_[d] * grid_strides[d];
        }
        // The block rows of the region that are not stored (a source of at least one dimension has stored rows):
        // only those rows are read, from the first of them to the last. None: the region is not read at all.
        const std::uint64_t first_row = stored.empty() ? 0 : j[0] * region_blocks_[0];
        std::uint64_t read_from = 0;
        std::uint64_t read_to = 0;
        bool unstored = stored.empty();
        for (std::uint64_t r = 0; !stored.empty() && r < blocks_in_region[0]; ++r) {
            if (stored_at(stored, first_row + r) != nullptr) continue;
            if (!unstored) read_from = r;
            unstored = true;
            read_to = r + 1;
        }
        if (!unstored) {
            for (auto it = NdIter<>::new_with_begin(zeros, blocks_in_region, {}); !it.done(); it.advance()) {
                QEL_TRY(util::cancel::poll());
                const Indices& k = it.index();
                std::uint64_t index = first_block;
                for (std::size_t d = 0; d < ndim; ++d) index += k[d] * grid_strides[d];
                QEL_TRY(write_stored(*stored_at(stored, first_row + k[0]), index, grid_strides[0], sink));
            }
            continue;
        }
        if (!stored.empty()) {
            const std::uint64_t lo = ranges[0].start;
            ranges[0] = {lo + read_from * block_shape_[0], std::min(ranges[0].end, lo + read_to * block_shape_[0])};
        }
        // Read without a destination: a plain source lends its own memory and any other source fills a
        // buffer of its own, so the region's values are not copied once more before the blocks take them.
        const StridedBuf view = QEL_TRY(source_->storage().read_data(ranges, ctx, nullptr));
        const Strides& strides = view.strides();
        const std::span<const std::uint8_t> view_bytes = view.data();
        const auto* origin = reinterpret_cast<const std::byte*>(view_bytes.data());
        // A whole block is one run of the region's bytes, in row-major order, when the strides of every
        // dimension it spans are those of the block itself: then it is encoded where it lies.
        bool runs = true;
        {
            std::size_t inner = itemsize;
            for (std::size_t d = ndim; d-- > 0;) {
                if (block_shape_[d] != 1 && strides[d] != static_cast<std::ptrdiff_t>(inner)) runs = false;
                inner *= block_shape_[d];
            }
        }

        for (auto it = NdIter<>::new_with_begin(zeros, blocks_in_region, {}); !it.done(); it.advance()) {
            QEL_TRY(util::cancel::poll());
            const Indices& k = it.index();
            if (const StoredRows* run = stored.empty() ? nullptr : stored_at(stored, first_row + k[0])) {
                std::uint64_t index = first_block;
                for (std::size_t d = 0; d < ndim; ++d) index += k[d] * grid_strides[d];
                QEL_TRY(write_stored(*run, index, grid_strides[0], sink));
                continue;
            }
            std::uint64_t index = first_block;
            std::ptrdiff_t offset = 0;
            Extents clipped;
            bool edge = false;
            for (std::size_t d = 0; d < ndim; ++d) {
                index += k[d] * grid_strides[d];
                // The read starts at block row `read_from` of the region.
                const std::uint64_t from = d == 0 ? read_from : 0;
                offset += static_cast<std::ptrdiff_t>((k[d] - from) * block_shape_[d]) * strides[d];
                clipped.push(std::min<std::uint64_t>(block_shape_[d], z[d] - k[d] * block_shape_[d]));
                edge |= clipped[d] != block_shape_[d];
            }
            std::span<const std::byte> input;
            if (runs && !edge) {
                input = {origin + offset, block_bytes_};
            } else {
                block_buf.resize_uninit(block_bytes_);
                const std::span<std::byte> block = bytes_of(block_buf);
                // Edge blocks are stored at the full block shape, zero beyond the array.
                if (edge) std::memset(block.data(), 0, block.size());
                const std::size_t past = offset > 0 ? static_cast<std::size_t>(offset) : 0;
                copy(util::nd_copy::NdCopier{origin + offset, view_bytes.size() - std::min(past, view_bytes.size()),
                                             block.data(), block.size(), clipped, strides, block_strides, dtype});
                input = block;
            }
            const std::span<std::byte> room = sink.block_room(bound);
            if (!room.empty()) {
                const std::size_t n = QEL_TRY(encoder_.encode(input, room));
                QEL_TRY(sink.commit_block(index, n));
                continue;
            }
            output_buf.resize_uninit(bound);
            const std::span<std::byte> output = bytes_of(output_buf);
            const std::size_t n = QEL_TRY(encoder_.encode(input, output));
            QEL_TRY(sink.write_compressed_block(index, output.first(n)));
        }
    }
    return {};
}

Result<storage::block::OwnedBlockTableBuilder> builder_init(std::uint64_t block_count,
                                                            std::span<const std::uint32_t> block_shape,
                                                            codec::DecoderCodecConfig codec) {
    const std::uint32_t block_size = QEL_TRY(block_element_count(block_shape));
    return storage::block::OwnedBlockTableBuilder::start(block_count, block_size, std::move(codec));
}

Result<Array<>> compact_with(const Array<>& array, storage::params::ArrayParams& params, storage::ReadContext& ctx) {
    const ArrayStorageAny& source = array.storage();
    storage::block::OwnedBlockTableBuilder sink = QEL_TRY(compact_into_builder_dyn(source, params, ctx, builder_init));
    storage::block::OwnedBlockTableBuilder::Parts parts = std::move(sink).finalize();
    auto table = QEL_TRY(storage::block::BlockTable<storage::block::Owned>::create(
        std::move(parts.backend), parts.block_count, parts.block_size, std::move(parts.codec)));
    storage::compact::Compact node =
        QEL_TRY(storage::compact::Compact::create(std::move(table), source.meta().shape, params));
    // The node's spec is tuned again from the completed parameters; it must land on the grid just written.
    QEL_ASSERT(node.spec().block_shape() == *params.block_shape(),
               "assertion failed: the compact node's block shape is the compaction's");
    return Array<>(ArrayStorageAny::create(std::move(node)));
}

Result<StridedBuf> to_ndarray_buf_slow_dyn(const ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                           storage::ReadContext& ctx, StridedBuf* out) {
    const storage::any::AnyMeta& meta = handle.meta();
    const std::span<const std::uint64_t> shape = meta.shape.extents();
    const Dtype& dtype = meta.dtype;
    const std::uint16_t itemsize = dtype.itemsize();
    QEL_TRY(error::check_get_range(ranges, shape));
    QEL_TRY(storage::buf::check_out_buf(out, shape));
    const std::size_t ndim = shape.size();

    Extents extents;
    Indices box;
    bool empty = false;
    for (const dimension::Range& r : ranges) {
        extents.push(r.len());
        box.push(r.len());
        empty |= r.len() == 0;
    }
    StridedBuf dst = QEL_TRY(storage::buf::materialize_out_buf(out, ctx.pool(), extents, itemsize, dtype.alignment(),
                                                               meta.spec.dynamic().layout_order));
    if (empty) return dst;
    // Sub-views reach to the end of the destination: it must hold the whole box, at non-negative strides.
    QEL_TRY(storage::compact::check_dst_covers(dst, extents, itemsize));

    // A costly node (a reduction) plans its own reads of its inputs within their bounds, into the destination: regions
    // of a read size far under its cost would each pay for a plan and a walk over a few outputs.
    storage::params::ReadSize region_bytes = meta.spec.as_spec().read_size();
    if (meta.read_is_costly) {
        region_bytes.min = std::max(region_bytes.min, COSTLY_REGION_MIN_BYTES);
        region_bytes.max = std::max(region_bytes.max, COSTLY_REGION_MIN_BYTES);
    }
    DimDyn read_shape = meta.spec.as_spec().read_shape_heuristic<DimDyn>(box, shape, itemsize, region_bytes);
    // A costly node's regions that cut its blocks cut the blocks of its inputs under them (a reduction's blocks are its
    // input's along the kept dimensions), and every input block under a region stays decoded for the regions that take
    // its other pieces: a reduction across the columns of tall blocks would keep them all. Its regions take whole
    // blocks instead, where such a region stays within the least read bound.
    if (meta.read_is_costly) {
        if (std::optional<DimDyn> whole = storage::params::whole_blocks(read_shape, meta.spec.block_shape().as_span(),
                                                                        shape, itemsize, ctx.read_bound_min())) {
            read_shape = *whole;
        } else {
            // Blocks past the bound: regions as large as it lets them, so that the blocks under them are decoded
            // once per region rather than once per region of the read size. The bound holds what a region's read
            // holds: a variance's states beside its outputs, themselves at most REGION_STATES_MAX_BYTES (the
            // blocks under the regions stay decoded from one region to the next).
            const std::uint64_t held =
                std::clamp<std::uint64_t>(handle.storage().held_per_element(), itemsize, UINT16_MAX);
            std::uint64_t bound = ctx.read_bound_min();
            if (held > itemsize) bound = std::min(bound, REGION_STATES_MAX_BYTES / (held - itemsize) * held);
            read_shape = bands(read_shape, box, static_cast<std::uint16_t>(held), bound);
        }
    }
    // A reshape of compact storage maps a region of a few of its rows to a few rows of every block of a band of its
    // input (a flattened table of tall blocks: a piece of every column's block per region), so regions of its read
    // size would each decode the band again or keep it all. Its reads land in the destination through no buffer of
    // their own: it is read as one region, which decodes each block once (and stops between blocks when asked to).
    // A box of compact storage that its whole blocks tile, each a run of the destination (a column stored apart), is
    // read likewise: its blocks are decoded straight into the destination, where regions of the read size would cut
    // them and keep each decoded beside it. So is such a box under a roll of its whole dimension.
    const storage::ArrayStorage* reshaped = handle.read_target().reshaped_input();
    if ((reshaped != nullptr && (reshaped->spec().tag() & storage::params::SPEC_TAG_COMPACT) != 0) ||
        whole_blocks_in_place_under(handle, ranges, dst)) {
        const storage::ReadContext::ReadScope read(ctx);
        QEL_TRY(handle.read_data(ranges, ctx, &dst));
        return dst;
    }
    // A box that one region holds is that region: no other region comes back to its blocks or asks its nodes again.
    // Its box is still declared, so that a block it takes a piece of is not kept.
    bool one_region = true;
    for (std::size_t d = 0; d < ndim; ++d) one_region = one_region && box[d] <= read_shape[d];
    if (one_region) {
        const storage::ReadContext::BoxScope read_box(ctx, handle.read_target(), ranges);
        QEL_TRY(handle.read_data(ranges, ctx, &dst));
        return dst;
    }
    // Regions that take a piece of a block are kept inside one block, and visited block by block: the pieces of a
    // block then follow one another, and the block, decoded once, serves them all from the read's kept blocks.
    // Other regions hold whole blocks, visited in the heuristic's cells.
    const Indices cell_shape = block_cells(read_shape, meta.spec.block_shape().as_span(), ranges);
    // The cells are cut where the stored blocks under the node begin (a flip's or a roll's lie off its own grid), so
    // that no region takes pieces of two blocks where one would do: a cell ends at the next cut past its start.
    const storage::ArrayStorage& target = handle.read_target();
    ArrayVec<storage::BlockGrid, NDIM_MAX> grids;
    for (std::size_t d = 0; d < ndim; ++d) grids.push(target.block_grid(d));
    const auto cell_end = [&](std::size_t d, std::uint64_t at) {
        return std::min(ranges[d].end,
                        storage::core_trait::next_block_cut(grids[d], cell_shape[d], ranges[d].start, at));
    };
    const std::span<std::uint8_t> bytes = dst.data_mut();
    const Strides& strides = dst.strides();
    // Every region belongs to one read: what its nodes keep for repeats serves the later regions.
    const storage::ReadContext::ReadScope read(ctx);
    // The box the regions take pieces of: a block is dropped after the last region that takes a piece of it.
    const storage::ReadContext::BoxScope read_box(ctx, target, ranges);
    using util::iter::nd::NdIter;
    // The cells lo..hi in row-major order, each cut into regions of `read_shape` from its start.
    Indices lo, hi, region_first, region_end;
    for (std::size_t d = 0; d < ndim; ++d) {
        lo.push(ranges[d].start);
        hi.push(cell_end(d, ranges[d].start));
    }
    while (true) {
        region_first.clear();
        region_end.clear();
        for (std::size_t d = 0; d < ndim; ++d) {
            region_first.push(0);
            region_end.push(ceil_div(hi[d] - lo[d], read_shape[d]));
        }
        for (auto piece = NdIter<>::new_with_begin(region_first, region_end, {}); !piece.done(); piece.advance()) {
            QEL_TRY(util::cancel::poll());
            dimension::Ranges region;
            std::size_t offset = 0;
            for (std::size_t d = 0; d < ndim; ++d) {
                const std::uint64_t start = lo[d] + piece.index()[d] * read_shape[d];
                const std::uint64_t end = std::min(hi[d], start + std::min(read_shape[d], hi[d] - start));
                region.push({start, end});
                offset += (start - ranges[d].start) * static_cast<std::size_t>(strides[d]);
            }
            StridedBuf sub = StridedBuf::writable(bytes.data() + offset, bytes.size() - offset, strides);
            QEL_TRY(handle.read_data(region, ctx, &sub));
        }
        std::size_t d = ndim;
        while (d > 0 && hi[d - 1] == ranges[d - 1].end) {
            --d;
            lo[d] = ranges[d].start;
            hi[d] = cell_end(d, lo[d]);
        }
        if (d == 0) break;
        --d;
        lo[d] = hi[d];
        hi[d] = cell_end(d, lo[d]);
    }
    return dst;
}

}  // namespace qel::array
