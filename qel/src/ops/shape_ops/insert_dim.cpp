// Construction and re-striding reads of the insert-dimension view.
#include "qel/src/ops/shape_ops/insert_dim.hpp"

#include <algorithm>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::insert_dim {

namespace params = storage::params;
using storage::buf::StridedBuf;

// Presents an array with extra length-1 dimensions while its elements stay where they are.
// Construction turns the requested gaps into output positions and records, per input dimension,
// the output dimension that shows it. That one map then serves both the layout hints and the
// reads, which pass the requested box to the input and give its result back with strides for the
// larger shape.
Result<InsertDim> InsertDim::create(Handle input, std::span<const std::size_t> gaps) {
    const std::size_t ndim = input.meta().shape.ndim();
    // Tested before the gaps are copied into a list of capacity NDIM_MAX. Subtracting on the right
    // keeps a huge gap count from wrapping the sum.
    if (gaps.size() > NDIM_MAX - ndim) [[unlikely]]
        return std::unexpected(error::check_dim_fail(ndim + gaps.size()));
    for (std::size_t g : gaps) {
        if (g > ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation,
                        "dim {} out of bounds for array of ndim {} (gap indices must be in 0..={})", g, ndim, ndim);
        }
    }

    // The k-th smallest gap g becomes output dimension g + k; the input dimensions fill the others in order.
    ArrayVec<std::size_t, NDIM_MAX> new_dims(gaps);
    std::sort(new_dims.begin(), new_dims.end());
    // Adding k makes repeated gaps distinct and strictly rising: for input shape [3, 4] and gaps
    // {2, 0, 0}, the sorted {0, 0, 2} becomes {0, 1, 4}, giving shape [1, 1, 3, 4, 1] and
    // positions {2, 3}.
    for (std::size_t k = 0; k < new_dims.size(); ++k) new_dims[k] += k;

    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    DimDyn shape;
    InputPositions positions;
    std::size_t next_new = 0;
    for (std::size_t p = 0; p < ndim + new_dims.size(); ++p) {
        if (next_new < new_dims.size() && new_dims[next_new] == p) {
            shape.push(1);
            ++next_new;
        } else {
            // The number of positions recorded so far is also the index of the next input
            // dimension, so the extent must be looked up before the push below.
            shape.push(in_shape[positions.size()]);
            positions.push(static_cast<std::uint8_t>(p));
        }
    }

    // Must precede the move of the input, whose spec it reads.
    params::ArraySpecDynamic hints = view::restrided_hints(input.meta().spec.dynamic(), positions, shape.ndim());
    return InsertDim(std::move(input), shape, std::move(hints), positions);
}

Result<StridedBuf> InsertDim::read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                        StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));
    // Ranges of new dimensions have no input dimension to check them, so the whole box is checked
    // here.
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));

    // A new dimension can only be asked for [0, 1); an empty box needs nothing from the input.
    if (view::has_empty_range(ranges)) {
        const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
        return view::destination(out, ctx, extents, dtype(), hints_.layout_order);
    }

    const auto box = view::declare_input_box(*this, input_, input_positions_, shape_.ndim(), 1, 1, ctx);
    return view::restrided_read(input_, input_positions_, shape_.ndim(), ranges, ctx, out);
}

}  // namespace qel::ops::shape_ops::insert_dim
