// Construction and re-striding reads of the remove-dimension view.
#include "qel/src/ops/shape_ops/remove_dim.hpp"

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::remove_dim {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

// The kept dimensions' hints, packed in order; layout-order entries of removed dimensions drop out and the
// others are renumbered.
params::ArraySpecDynamic derive_hints(const params::ArraySpecDynamic& in, const ArrayVec<bool, NDIM_MAX>& removed,
                                      const KeptDims& kept) {
    params::BlockShape block_shape;
    ArrayVec<bool, NDIM_MAX> fixed;
    params::Weights weights;
    for (std::uint8_t d : kept) {
        QEL_ASSERT(d < in.block_shape.size() && d < in.weights.size() && d < in.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        block_shape.push(in.block_shape[d]);
        fixed.push(in.fixed_dims[d]);
        weights.push(in.weights[d]);
    }
    params::DimOrder layout_order;
    for (std::uint8_t e : in.layout_order) {
        QEL_ASSERT(e < removed.size(), "assertion failed: layout order entry < ndim");
        if (removed[e]) continue;
        std::uint8_t below = 0;
        for (std::uint8_t d = 0; d < e; ++d) below += removed[d] ? 1 : 0;
        layout_order.push(static_cast<std::uint8_t>(e - below));
    }
    return params::ArraySpecDynamic(block_shape, DimBitmap::from_bools(fixed), in.elementwise_cost, weights,
                                    layout_order);
}

}  // namespace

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
        if (removed[d]) [[unlikely]]
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {}", d);
        removed[d] = true;
        if (in_shape[d] != 1) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation,
                        "cannot remove dim {} with size {} (only size-1 dims can be removed)", d, in_shape[d]);
        }
    }
    KeptDims kept;
    DimDyn shape;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (removed[d]) continue;
        kept.push(static_cast<std::uint8_t>(d));
        shape.push(in_shape[d]);
    }
    params::ArraySpecDynamic hints = derive_hints(input.meta().spec.dynamic(), removed, kept);
    return RemoveDim(std::move(input), shape, std::move(hints), kept);
}

params::ArraySpec RemoveDim::spec() const {
    const params::ArraySpecOwned& in = input_.meta().spec;
    return params::ArraySpec(in.shared(), hints_, view::pass_plain_tag(in.tag()));
}

Result<StridedBuf> RemoveDim::read_data(std::span<const Range> ranges, codec::ReadContext& ctx, StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));
    if (ranges.size() != shape_.ndim()) [[unlikely]] {
        return std::unexpected(error::get_range_fail_ndim(ranges.size(), shape_.ndim()));
    }

    // A removed dimension has extent 1 and is read at its one position.
    const std::size_t in_ndim = input_.meta().shape.ndim();
    Ranges input_ranges;
    for (std::size_t d = 0; d < in_ndim; ++d) input_ranges.push(Range{0, 1});
    for (std::size_t k = 0; k < kept_dims_.size(); ++k) input_ranges[kept_dims_[k]] = ranges[k];

    if (out == nullptr) {
        StridedBuf read = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
        QEL_ASSERT(read.ndim() == in_ndim, "assertion failed: read.ndim() == input ndim");
        Strides strides;
        for (std::uint8_t d : kept_dims_) strides.push(read.strides()[d]);
        return std::move(read).with_strides(strides);
    }

    Strides into_strides;
    for (std::size_t d = 0; d < in_ndim; ++d) into_strides.push(0);
    for (std::size_t k = 0; k < kept_dims_.size(); ++k) into_strides[kept_dims_[k]] = out->strides()[k];
    StridedBuf into = view::caller_memory(*out, into_strides);
    QEL_TRY(input_.read_data(input_ranges, ctx, &into));
    return view::caller_memory(*out);
}

}  // namespace qel::ops::shape_ops::remove_dim
