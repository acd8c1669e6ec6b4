// Construction and re-striding reads of the permute-dimensions view.
#include "qel/src/ops/shape_ops/permute_dims.hpp"

#include <array>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::permute_dims {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<PermuteDims> PermuteDims::create(Handle input, std::span<const std::size_t> dims) {
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    const std::size_t ndim = in_shape.size();
    if (dims.size() != ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "dims length {} does not match array ndim {}", dims.size(), ndim);
    }
    std::array<bool, NDIM_MAX> seen{};
    for (std::size_t d : dims) {
        if (d >= ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "dim {} out of bounds for array of ndim {}", d, ndim);
        }
        if (seen[d]) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in dims [{}]", d, fmt::join(dims, ", "));
        }
        seen[d] = true;
    }

    DimMap forward;
    DimMap inverse;
    DimDyn shape;
    for (std::size_t j = 0; j < ndim; ++j) {
        forward.push(static_cast<std::uint8_t>(dims[j]));
        inverse.push(0);
        shape.push(in_shape[dims[j]]);
    }
    for (std::size_t j = 0; j < ndim; ++j) inverse[dims[j]] = static_cast<std::uint8_t>(j);

    // The hints follow the dimensions; the layout order keeps its physical sequence under the new numbers.
    const params::ArraySpecDynamic& in = input.meta().spec.dynamic();
    params::BlockShape block_shape;
    ArrayVec<bool, NDIM_MAX> fixed;
    params::Weights weights;
    for (std::uint8_t d : forward) {
        QEL_ASSERT(d < in.block_shape.size() && d < in.weights.size() && d < in.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        block_shape.push(in.block_shape[d]);
        fixed.push(in.fixed_dims[d]);
        weights.push(in.weights[d]);
    }
    params::DimOrder layout_order;
    for (std::uint8_t o : in.layout_order) {
        QEL_ASSERT(o < ndim, "assertion failed: layout order entry < ndim");
        layout_order.push(inverse[o]);
    }
    params::ArraySpecDynamic hints(block_shape, DimBitmap::from_bools(fixed), in.elementwise_cost, weights,
                                   layout_order);
    return PermuteDims(std::move(input), shape, std::move(hints), forward, inverse);
}

params::ArraySpec PermuteDims::spec() const {
    return params::ArraySpec(input_.meta().spec.shared(), hints_, params::SPEC_TAG_DERIVED);
}

Result<StridedBuf> PermuteDims::read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                          StridedBuf* out) const {
    if (ranges.size() != shape_.ndim()) [[unlikely]] {
        return std::unexpected(error::get_range_fail_ndim(ranges.size(), shape_.ndim()));
    }
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));

    Ranges input_ranges;
    for (std::uint8_t j : inverse_dims_) input_ranges.push(ranges[j]);

    if (out == nullptr) {
        StridedBuf read = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
        QEL_ASSERT(read.ndim() == dims_.size(), "assertion failed: read.ndim() == ndim");
        Strides strides;
        for (std::uint8_t d : dims_) strides.push(read.strides()[d]);
        return std::move(read).with_strides(strides);
    }

    Strides into_strides;
    for (std::uint8_t j : inverse_dims_) into_strides.push(out->strides()[j]);
    StridedBuf into = view::caller_memory(*out, into_strides);
    QEL_TRY(input_.read_data(input_ranges, ctx, &into));
    return view::caller_memory(*out);
}

}  // namespace qel::ops::shape_ops::permute_dims
