// Construction and re-striding reads of the remove-dimension view.
#include "qel/src/ops/shape_ops/remove_dim.hpp"

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::remove_dim {

namespace params = storage::params;
using storage::buf::StridedBuf;

// Presents an array without some of its length-1 dimensions, leaving the elements in place.
// Construction marks the dimensions to remove, then numbers the remaining ones in their old order,
// keeping maps in both directions. The input-to-output map, with a marker for removed dimensions,
// is what the hints and the reads use to match the smaller box to the input's dimensions.
Result<RemoveDim> RemoveDim::create(Handle input, std::span<const std::size_t> dims) {
    QEL_ASSERT(dims.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    const std::size_t ndim = in_shape.size();
    ArrayVec<bool, NDIM_MAX> removed;
    for (std::size_t d = 0; d < ndim; ++d) removed.push(false);
    for (std::size_t d : dims) {
        if (d >= ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation,
                        "dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})", d, ndim, ndim);
        }
        // The flags are indexed by d, so this test relies on the bound check above it.
        if (removed[d]) [[unlikely]]
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {}", d);
        removed[d] = true;
        // Extent 0 is refused as well as larger ones: dropping any extent but 1 would change the
        // element count.
        if (in_shape[d] != 1) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation,
                        "cannot remove dim {} with size {} (only size-1 dims can be removed)", d, in_shape[d]);
        }
    }
    KeptDims kept;
    view::OutputDims output_dims;
    DimDyn shape;
    // For shape [1, 3, 1, 4] and dims {2, 0}, the output shape is [3, 4], the kept dimensions are
    // {1, 3} and the output map is {DROPPED, 0, DROPPED, 1}. The order of the request has no
    // effect.
    for (std::size_t d = 0; d < ndim; ++d) {
        if (removed[d]) {
            output_dims.push(view::DROPPED);
            continue;
        }
        // The size before the push below is this dimension's output index; swapping the two lines
        // would shift every index by one.
        output_dims.push(static_cast<std::uint8_t>(kept.size()));
        kept.push(static_cast<std::uint8_t>(d));
        shape.push(in_shape[d]);
    }
    params::ArraySpecDynamic hints = view::restrided_hints(input.meta().spec.dynamic(), output_dims, shape.ndim());
    return RemoveDim(std::move(input), shape, std::move(hints), kept, output_dims);
}

Result<StridedBuf> RemoveDim::read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                        StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));
    // The count is that of the remaining dimensions. When all were removed, the view has ndim 0
    // and accepts just an empty list of ranges.
    if (ranges.size() != shape_.ndim()) [[unlikely]] {
        return std::unexpected(error::get_range_fail_ndim(ranges.size(), shape_.ndim()));
    }

    // A removed dimension has extent 1 and is read at its one position.
    const auto box = view::declare_input_box(*this, input_, output_dims_, shape_.ndim(), 1, 1, ctx);
    return view::restrided_read(input_, output_dims_, shape_.ndim(), ranges, ctx, out);
}

}  // namespace qel::ops::shape_ops::remove_dim
