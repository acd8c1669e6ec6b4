// Construction and reads of the broadcast view, for both of its inputs.
#include "qel/src/ops/shape_ops/broadcast.hpp"

#include <limits>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/shape_limit.hpp"

namespace qel::ops::shape_ops::broadcast {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

template <class In>
Result<Broadcast<In>> Broadcast<In>::create(In input, std::span<const std::uint64_t> new_shape) {
    const std::span<const std::uint64_t> in_shape = input.shape();
    const std::size_t ndim = in_shape.size();
    if (new_shape.size() != ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "broadcast new_shape has {} dims but array has {} dims",
                    new_shape.size(), ndim);
    }
    QEL_TRY(error::check_shape_limit(new_shape, input.dtype().itemsize()));
    Stretched stretched;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (new_shape[d] == in_shape[d]) {
            stretched.push(false);
        } else if (in_shape[d] == 1) {
            stretched.push(true);
        } else [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "cannot broadcast dim {} from length {} to length {}", d,
                        in_shape[d], new_shape[d]);
        }
    }

    // A stretched dimension costs nothing to read at any extent: it weighs most and is pinned by nothing.
    const params::ArraySpecDynamic& in = input.spec().dynamic();
    params::Weights weights = in.weights;
    DimBitmap fixed_dims = in.fixed_dims;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (!stretched[d]) continue;
        QEL_ASSERT(d < weights.size() && d < fixed_dims.len(), "assertion failed: hints cover every dimension");
        weights[d] = std::numeric_limits<params::ScaleWeight>::max();
        fixed_dims.set(d, false);
    }
    params::ArraySpecDynamic hints(in.block_shape, fixed_dims, in.elementwise_cost, weights, in.layout_order);
    return Broadcast(std::move(input), DimDyn(new_shape), std::move(hints), stretched);
}

template <class In>
Result<StridedBuf> Broadcast<In>::read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                            StridedBuf* out) const {
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));

    // A stretched dimension is read at its one element, whatever (even empty) range was asked for.
    Ranges input_ranges;
    for (std::size_t d = 0; d < ranges.size(); ++d) input_ranges.push(stretched_[d] ? Range{0, 1} : ranges[d]);
    // A box a reader takes of this node in pieces takes the input's box once per repeat, and this region's read of
    // the input counts for the repeats it spans.
    view::OutputDims input_dims;
    std::uint64_t repeats = 1, takes = 1;
    const Ranges* const box = ctx.declared_box(*this);
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        input_dims.push(stretched_[d] ? view::DROPPED : static_cast<std::uint8_t>(d));
        if (stretched_[d] && box != nullptr && d < box->size() && (*box)[d].len() > 1) {
            if (__builtin_mul_overflow(repeats, (*box)[d].len(), &repeats)) repeats = UINT64_MAX;
            if (__builtin_mul_overflow(takes, std::max<std::uint64_t>(ranges[d].len(), 1), &takes)) takes = UINT64_MAX;
        }
    }
    const auto input_box = view::declare_input_box(*this, input_, input_dims, ranges.size(), repeats, takes, ctx);
    StridedBuf read = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
    QEL_ASSERT(read.ndim() == shape_.ndim(), "assertion failed: read.ndim() == ndim");
    Strides strides = read.strides();
    for (std::size_t d = 0; d < strides.size(); ++d) {
        if (stretched_[d]) strides[d] = 0;
    }
    if (out == nullptr) return std::move(read).with_strides(strides);

    const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
    out->copy_from(read.data(), strides, extents, dtype());
    return view::caller_memory(*out);
}

template class Broadcast<storage::any::ArrayStorageAny>;
template class Broadcast<insert_dim::InsertDim>;

}  // namespace qel::ops::shape_ops::broadcast
