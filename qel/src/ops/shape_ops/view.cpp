// Request checks and extents, caller-memory views, destinations, strided copies, and the shared steps of the
// repeating, re-striding and joining views.
#include "qel/src/ops/shape_ops/view.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "qel/src/checks.hpp"
#include "qel/src/shape_limit.hpp"

namespace qel::ops::shape_ops::view {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

// Expects ranges that were already checked, as `checked_box` does before it calls this: `len()` is
// taken at face value here.
Result<BoxExtents> box_extents(std::span<const Range> ranges) {
    BoxExtents extents;
    for (const Range& r : ranges) {
        const std::uint64_t len = r.len();
        // Matters where `size_t` is narrower than 64 bits: the cast below would drop the high bits
        // and yield a small extent that looks valid.
        if (len > std::numeric_limits<std::size_t>::max()) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "box extent {} does not fit in memory", len);
        }
        extents.push(static_cast<std::size_t>(len));
    }
    return extents;
}

// One empty range empties the whole box, whatever the others span; a request with no ranges (0
// dimensions) yields false, since it still has one element. `Tile::read_data` asks this before it
// computes `a % n`: a dimension of extent 0 admits only empty ranges, so the modulo never sees n =
// 0.
bool has_empty_range(std::span<const Range> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.start == r.end; });
}

Result<BoxExtents> checked_box(std::span<const Range> ranges, std::span<const std::uint64_t> shape,
                               const StridedBuf* out) {
    // The ranges go first, so the extents at the end come from ranges known to lie inside `shape`.
    QEL_TRY(error::check_get_range(ranges, shape));
    QEL_TRY(storage::buf::check_out_buf(out, shape));
    return box_extents(ranges);
}

// The result refers to the bytes of `out` and must not outlive them. The strides are taken as
// given, so they have to stay inside those bytes for the extents the caller will use.
StridedBuf caller_memory(StridedBuf& out, const Strides& strides) {
    std::span<std::uint8_t> bytes = out.data_mut();
    return StridedBuf::writable(bytes.data(), bytes.size(), strides);
}

StridedBuf sub_view(StridedBuf& dest, std::size_t offset, const Strides& strides) {
    std::span<std::uint8_t> bytes = dest.data_mut();
    // An offset equal to the size passes and gives a view of no bytes; one beyond it would make
    // the subtraction below wrap to a huge length.
    if (offset > bytes.size()) [[unlikely]]
        storage::buf::panic_range_start(offset, bytes.size());
    return StridedBuf::writable(bytes.data() + offset, bytes.size() - offset, strides);
}

Result<StridedBuf> destination(StridedBuf* out, storage::ReadContext& ctx, std::span<const std::size_t> extents,
                               const dtype::Dtype& dtype, std::span<const std::uint8_t> order) {
    return storage::buf::materialize_out_buf(out, ctx.pool(), extents, dtype.itemsize(), dtype.alignment(), order);
}

void copy_box(const StridedBuf& src, std::size_t src_offset, std::span<const std::ptrdiff_t> src_strides,
              StridedBuf& dest, std::size_t dest_offset, const Strides& dest_strides,
              std::span<const std::size_t> extents, const dtype::Dtype& dtype) {
    // Returning before the offset checks matters: an empty box may come with an offset past the
    // end of either buffer, which would otherwise panic.
    if (std::find(extents.begin(), extents.end(), 0) != extents.end()) return;
    const std::span<const std::uint8_t> from = src.data();
    if (src_offset > from.size()) [[unlikely]]
        storage::buf::panic_range_start(src_offset, from.size());
    StridedBuf into = sub_view(dest, dest_offset, dest_strides);
    into.copy_from(from.subspan(src_offset), src_strides, extents, dtype);
}

// For a tile of extent 4 with 8-byte items, repeated three times in a dense one-dimensional
// destination, the split is source strides {0, 8}, destination strides {32, 8} and extents {3, 4}.
// The outer step stays on the same source tile while the destination moves on by 32 bytes.
void copy_split_box(const StridedBuf& src, std::size_t src_offset, const Strides& src_strides, StridedBuf& dest,
                    std::size_t dest_offset, const Strides& dest_strides, std::span<const std::size_t> extents,
                    std::size_t dim, const DimSplit& split, const dtype::Dtype& dtype) {
    // The split box needs one slot more than the view has dimensions; `grown_shape` refuses inputs
    // of NDIM_MAX dimensions so that this holds during reads.
    QEL_ASSERT(extents.size() + 1 <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    Strides src_split;
    Strides dest_split;
    BoxExtents split_extents;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        // The split replaces the entry of `dim` altogether, so `extents[dim]` is ignored;
        // `Tile::read_data` passes the full request length there, partial tiles included.
        if (d == dim) {
            for (int k = 0; k < 2; ++k) {
                src_split.push(split.src_strides[k]);
                dest_split.push(split.dest_strides[k]);
                split_extents.push(split.extents[k]);
            }
        } else {
            src_split.push(src_strides[d]);
            dest_split.push(dest_strides[d]);
            split_extents.push(extents[d]);
        }
    }
    copy_box(src, src_offset, src_split, dest, dest_offset, dest_split, split_extents, dtype);
}

Result<DimDyn> grown_shape(std::string_view op, std::span<const std::uint64_t> in_shape, const dtype::Dtype& dtype,
                           std::uint64_t repeats, std::size_t dim) {
    const std::size_t ndim = in_shape.size();
    if (ndim >= NDIM_MAX) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation,
                    "{} requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally during reads)", op,
                    NDIM_MAX, ndim);
    }
    if (dim >= ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "{} dim {} is out of bounds for array with ndim {}", op, dim,
                    ndim);
    }
    const std::uint64_t n = in_shape[dim];
    std::uint64_t extent = 0;
    // A zero extent or zero repeats passes and gives extent 0. An extent of 2^33 repeated 2^31
    // times makes 2^64, one more than a u64 holds, and is refused.
    if (__builtin_mul_overflow(n, repeats, &extent)) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "{} overflow: shape[{}] ({}) * repeats ({}) exceeds u64", op, dim,
                    n, repeats);
    }
    DimDyn shape(in_shape);
    shape[dim] = extent;
    // The grown extent can fit a u64 while the product of all extents and the itemsize does not,
    // hence a second check on the whole shape.
    QEL_TRY(error::check_shape_limit(shape.extents(), dtype.itemsize()));
    return shape;
}

params::ArraySpecDynamic restrided_hints(const params::ArraySpecDynamic& in, std::span<const std::uint8_t> output_dims,
                                         std::size_t ndim) {
    // The inverse of `output_dims`: for each output dimension, the input dimension behind it. With
    // `output_dims` {DROPPED, 0, 2} and `ndim` 3 it becomes {1, none, 2}, so output dimension 1 is
    // an added one.
    ArrayVec<std::optional<std::uint8_t>, NDIM_MAX> input_dim;
    for (std::size_t j = 0; j < ndim; ++j) input_dim.push(std::nullopt);
    for (std::size_t d = 0; d < output_dims.size(); ++d) {
        if (output_dims[d] != DROPPED) input_dim[output_dims[d]] = static_cast<std::uint8_t>(d);
    }
    params::BlockShape block_shape;
    ArrayVec<bool, NDIM_MAX> fixed;
    params::Weights weights;
    for (const std::optional<std::uint8_t>& d : input_dim) {
        if (!d) {
            block_shape.push(1);
            fixed.push(false);
            weights.push(0);
            continue;
        }
        QEL_ASSERT(*d < in.block_shape.size() && *d < in.weights.size() && *d < in.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        block_shape.push(in.block_shape[*d]);
        fixed.push(in.fixed_dims[*d]);
        weights.push(in.weights[*d]);
    }
    params::DimOrder layout_order;
    // Walks the old order and renumbers it. In the example above, order {2, 0, 1} becomes {2, 0}:
    // input dimension 0 is dropped, and output dimension 1 is still absent.
    for (std::uint8_t e : in.layout_order) {
        QEL_ASSERT(e < output_dims.size(), "assertion failed: layout order entry < ndim");
        if (output_dims[e] != DROPPED) layout_order.push(output_dims[e]);
    }
    // Added dimensions go in only after the kept ones are placed, so that the order ends up naming
    // each output dimension once.
    for (std::size_t j = 0; j < ndim; ++j) {
        if (!input_dim[j]) params::read_layout_order_insert_dont_care_dim(layout_order, j);
    }
    return params::ArraySpecDynamic(block_shape, DimBitmap::from_bools(fixed), in.elementwise_cost, weights,
                                    layout_order);
}

std::optional<storage::ReadContext::BoxScope> declare_input_box(const storage::ArrayStorage& node,
                                                                const storage::ArrayStorage& input,
                                                                std::span<const std::uint8_t> output_dims,
                                                                std::size_t ndim, std::uint64_t repeats,
                                                                std::uint64_t takes, storage::ReadContext& ctx) {
    const Ranges* box = ctx.declared_box(node);
    if (box == nullptr || box->size() != ndim) return std::nullopt;
    Ranges input_box;
    for (std::uint8_t j : output_dims) input_box.push(j == DROPPED ? Range{0, 1} : (*box)[j]);
    std::uint64_t times = ctx.declared_repeats(node), now = ctx.declared_takes(node);
    // Counts saturate at the u64 maximum instead of wrapping to a small number, which would
    // understate how often the box is taken. A factor of 0 counts as 1, so it cannot erase the
    // reader's own count.
    if (__builtin_mul_overflow(times, std::max<std::uint64_t>(repeats, 1), &times)) times = UINT64_MAX;
    if (__builtin_mul_overflow(now, std::max<std::uint64_t>(takes, 1), &now)) now = UINT64_MAX;
    return std::optional<storage::ReadContext::BoxScope>(std::in_place, ctx, input.read_target(), input_box, times,
                                                         now);
}

Result<StridedBuf> restrided_read(const storage::any::ArrayStorageAny& input, std::span<const std::uint8_t> output_dims,
                                  std::size_t ndim, std::span<const Range> ranges, storage::ReadContext& ctx,
                                  StridedBuf* out) {
    // Neither `ranges` nor `out` is checked here; both must already match the view's `ndim`
    // dimensions.
    Ranges input_ranges;
    for (std::uint8_t j : output_dims) input_ranges.push(j == DROPPED ? Range{0, 1} : ranges[j]);

    if (out == nullptr) {
        StridedBuf read = QEL_TRY(input.read_data(input_ranges, ctx, nullptr));
        QEL_ASSERT(read.ndim() == output_dims.size(), "assertion failed: read.ndim() == input ndim");
        Strides strides;
        // Stride 0 is what an added dimension keeps: its positions all show the same bytes. A
        // dropped dimension's stride is discarded, since only its position 0 was read.
        for (std::size_t j = 0; j < ndim; ++j) strides.push(0);
        for (std::size_t d = 0; d < output_dims.size(); ++d) {
            if (output_dims[d] != DROPPED) strides[output_dims[d]] = read.strides()[d];
        }
        return std::move(read).with_strides(strides);
    }

    Strides into_strides;
    for (std::uint8_t j : output_dims) into_strides.push(j == DROPPED ? 0 : out->strides()[j]);
    StridedBuf into = caller_memory(*out, into_strides);
    // The returned buffer is not needed, because `into` covers the same memory as `out`; only a
    // failure matters.
    QEL_TRY(input.read_data(input_ranges, ctx, &into));
    return caller_memory(*out);
}

bool parts_contiguous(const Strides& strides, std::span<const std::size_t> extents, std::size_t dim,
                      std::size_t itemsize) {
    // With extents {2, 6}, 4-byte items and `dim` 1, the strides {24, 4} are row-major, yet a part
    // three wide leaves gaps between its rows; with {1, 6} it is one run.
    bool contiguous = strides == storage::buf::row_major_strides(extents, itemsize);
    for (std::size_t d = 0; d < dim; ++d) contiguous = contiguous && extents[d] == 1;
    return contiguous;
}

StridedBuf join_part(StridedBuf& dest, std::size_t offset, const Strides& strides, std::span<const std::size_t> extents,
                     std::size_t itemsize, bool contiguous) {
    if (!contiguous) return sub_view(dest, offset, strides);
    // The strides are recomputed for the part: three of six positions in a {1, 6} box of 4-byte
    // items give {12, 4}, not the destination's {24, 4}.
    const Strides run_strides = storage::buf::row_major_strides(extents, itemsize);
    std::size_t bytes = itemsize;
    for (std::size_t e : extents) bytes *= e;
    StridedBuf run = sub_view(dest, offset, run_strides);
    const std::span<std::uint8_t> mem = run.data_mut();
    QEL_ASSERT(bytes <= mem.size(), "assertion failed: the part lies inside the destination");
    // Trimmed to the part's own byte count, whereas `sub_view` reaches to the end of the
    // destination.
    return StridedBuf::writable(mem.data(), bytes, run_strides);
}

// `tmp` must not be empty, or the loop makes no progress. With 10 bytes and a `tmp` of 4, the
// chunks are 4, 4 and 2.
void swap_bytes(std::byte* x, std::byte* y, std::size_t len, std::span<std::byte> tmp) {
    for (std::size_t done = 0; done < len;) {
        const std::size_t step = std::min(tmp.size(), len - done);
        std::memcpy(tmp.data(), x + done, step);
        std::memcpy(x + done, y + done, step);
        std::memcpy(y + done, tmp.data(), step);
        done += step;
    }
}

}  // namespace qel::ops::shape_ops::view
