// Construction and re-striding reads of the insert-dimension view.
#include "qel/src/ops/shape_ops/insert_dim.hpp"

#include <algorithm>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::insert_dim {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

// The input's hints carried through the dimension map; each new dimension is a length-1 block that
// nothing pins, weighs nothing and may sit anywhere in the layout order.
params::ArraySpecDynamic derive_hints(const params::ArraySpecDynamic& in, const InputPositions& positions,
                                      std::span<const std::size_t> new_dims) {
    params::BlockShape block_shape = in.block_shape;
    DimBitmap fixed_dims = in.fixed_dims;
    params::Weights weights = in.weights;
    params::DimOrder layout_order;
    for (std::uint8_t d : in.layout_order) {
        QEL_ASSERT(d < positions.size(), "assertion failed: layout order entry < ndim");
        layout_order.push(positions[d]);
    }
    for (std::size_t p : new_dims) {
        block_shape.insert(p, 1);
        fixed_dims.insert(p, false);
        weights.insert(p, 0);
    }
    for (std::size_t p : new_dims) params::read_layout_order_insert_dont_care_dim(layout_order, p);
    return params::ArraySpecDynamic(block_shape, fixed_dims, in.elementwise_cost, weights, layout_order);
}

}  // namespace

Result<InsertDim> InsertDim::create(Handle input, std::span<const std::size_t> gaps) {
    const std::size_t ndim = input.meta().shape.ndim();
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
            shape.push(in_shape[positions.size()]);
            positions.push(static_cast<std::uint8_t>(p));
        }
    }

    params::ArraySpecDynamic hints = derive_hints(input.meta().spec.dynamic(), positions, new_dims);
    return InsertDim(std::move(input), shape, std::move(hints), positions);
}

params::ArraySpec InsertDim::spec() const {
    const params::ArraySpecOwned& in = input_.meta().spec;
    return params::ArraySpec(in.shared(), hints_, view::pass_plain_tag(in.tag()));
}

Result<StridedBuf> InsertDim::read_data(std::span<const Range> ranges, codec::ReadContext& ctx, StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));

    // A new dimension can only be asked for [0, 1); an empty box needs nothing from the input.
    if (view::has_empty_range(ranges)) {
        const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
        const dtype::Dtype& dt = dtype();
        return storage::buf::materialize_out_buf(out, ctx.pool(), extents, dt.itemsize(), dt.alignment(),
                                                 hints_.layout_order);
    }

    Ranges input_ranges;
    for (std::uint8_t p : input_positions_) input_ranges.push(ranges[p]);

    if (out == nullptr) {
        StridedBuf read = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
        QEL_ASSERT(read.ndim() == input_positions_.size(), "assertion failed: read.ndim() == input ndim");
        Strides strides;
        for (std::size_t d = 0; d < shape_.ndim(); ++d) strides.push(0);
        for (std::size_t i = 0; i < input_positions_.size(); ++i) strides[input_positions_[i]] = read.strides()[i];
        return std::move(read).with_strides(strides);
    }

    // The input writes straight into the caller's memory through the caller's strides of the kept dimensions.
    Strides kept;
    for (std::uint8_t p : input_positions_) kept.push(out->strides()[p]);
    StridedBuf into = view::caller_memory(*out, kept);
    QEL_TRY(input_.read_data(input_ranges, ctx, &into));
    return view::caller_memory(*out);
}

}  // namespace qel::ops::shape_ops::insert_dim
