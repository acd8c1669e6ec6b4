// Construction, layout hints and piecewise reads of the reshape view.
#include "qel/src/ops/shape_ops/reshape.hpp"

#include <optional>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::reshape {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

using ElementStrides = ArrayVec<std::uint64_t, NDIM_MAX>;
// Per output dimension, the input dimension paired with it.
using Pairing = ArrayVec<std::optional<std::uint8_t>, NDIM_MAX>;

// Row-major strides in elements, wrapping in u64 (only compared, or used once every extent is positive).
ElementStrides element_strides(std::span<const std::uint64_t> shape) {
    ElementStrides strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(0);
    std::uint64_t s = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = s;
        s *= shape[d];
    }
    return strides;
}

// The hints' pairing: stride equality only, and an input dimension may serve several output dimensions.
Pairing construction_pairing(std::span<const std::uint64_t> in_shape, std::span<const std::uint64_t> out_shape) {
    const ElementStrides in_stride = element_strides(in_shape);
    const ElementStrides out_stride = element_strides(out_shape);
    Pairing pairing;
    std::size_t p = 0;
    for (std::size_t j = 0; j < out_shape.size(); ++j) {
        std::optional<std::uint8_t> found;
        for (std::size_t k = p; k < in_shape.size() && !found; ++k) {
            if (in_stride[k] == out_stride[j]) found = static_cast<std::uint8_t>(k);
        }
        if (found) {
            p = *found;
        } else {
            p = in_shape.size();
        }
        pairing.push(found);
    }
    return pairing;
}

params::ArraySpecDynamic derive_hints(const params::ArraySpecDynamic& in, std::span<const std::uint64_t> in_shape,
                                      std::span<const std::uint64_t> out_shape) {
    const Pairing pairing = construction_pairing(in_shape, out_shape);
    params::BlockShape block_shape;
    ArrayVec<bool, NDIM_MAX> fixed;
    params::Weights weights;
    for (std::size_t j = 0; j < out_shape.size(); ++j) {
        if (!pairing[j]) {
            block_shape.push(1);
            fixed.push(false);
            weights.push(0);
            continue;
        }
        const std::uint8_t k = *pairing[j];
        QEL_ASSERT(k < in.block_shape.size() && k < in.weights.size() && k < in.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        block_shape.push(std::max<std::uint32_t>(1, std::min(in.block_shape[k], view::saturate_u32(out_shape[j]))));
        fixed.push(in.fixed_dims[k] && in_shape[k] == out_shape[j]);
        weights.push(in.weights[k]);
    }

    // The input's order carries over only when the pairing is one-to-one over equally many dimensions.
    bool one_to_one = in_shape.size() == out_shape.size();
    ArrayVec<std::uint8_t, NDIM_MAX> output_of;
    ArrayVec<bool, NDIM_MAX> taken;
    for (std::size_t k = 0; k < in_shape.size(); ++k) {
        output_of.push(0);
        taken.push(false);
    }
    for (std::size_t j = 0; one_to_one && j < pairing.size(); ++j) {
        if (!pairing[j] || taken[*pairing[j]]) {
            one_to_one = false;
            break;
        }
        taken[*pairing[j]] = true;
        output_of[*pairing[j]] = static_cast<std::uint8_t>(j);
    }
    params::DimOrder layout_order;
    if (one_to_one) {
        for (std::uint8_t k : in.layout_order) {
            QEL_ASSERT(k < output_of.size(), "assertion failed: layout order entry < ndim");
            layout_order.push(output_of[k]);
        }
    } else {
        for (std::size_t j = 0; j < out_shape.size(); ++j) layout_order.push(static_cast<std::uint8_t>(j));
    }
    return params::ArraySpecDynamic(block_shape, DimBitmap::from_bools(fixed), in.elementwise_cost, weights,
                                    layout_order);
}

}  // namespace

Result<Reshape> Reshape::create(Handle input, std::span<const std::uint64_t> new_shape) {
    if (new_shape.size() > NDIM_MAX) [[unlikely]] return std::unexpected(error::check_dim_fail(new_shape.size()));
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    const std::uint64_t in_count = dimension::size_of(in_shape);
    std::uint64_t out_count = 1;
    bool overflow = false;
    for (std::uint64_t e : new_shape) overflow = overflow || __builtin_mul_overflow(out_count, e, &out_count);
    if (overflow || out_count != in_count) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [{}] into shape [{}]",
                    fmt::join(in_shape, ", "), fmt::join(new_shape, ", "));
    }
    params::ArraySpecDynamic hints = derive_hints(input.meta().spec.dynamic(), in_shape, new_shape);
    return Reshape(std::move(input), DimDyn(new_shape), std::move(hints));
}

Result<StridedBuf> Reshape::read_data(std::span<const Range> ranges, codec::ReadContext& ctx, StridedBuf* out) const {
    const std::span<const std::uint64_t> out_shape = shape_.extents();
    QEL_TRY(error::check_get_range(ranges, out_shape));
    QEL_TRY(storage::buf::check_out_buf(out, out_shape));
    const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    if (view::has_empty_range(ranges)) return dest;

    // The read pairing: a leading run of output dimensions, each with an input dimension of the same stride
    // and extent (input dimensions passed over have extent 1), so their ranges carry over unchanged.
    const std::span<const std::uint64_t> in_shape = input_.meta().shape.extents();
    const ElementStrides in_stride = element_strides(in_shape);
    const ElementStrides out_stride = element_strides(out_shape);
    Pairing paired_with;  // per input dimension, its output partner
    for (std::size_t k = 0; k < in_shape.size(); ++k) paired_with.push(std::nullopt);
    std::size_t paired_run = 0;
    for (std::size_t j = 0, p = 0; j < out_shape.size(); ++j) {
        std::size_t k = p;
        while (k < in_shape.size() &&
               !(in_stride[k] == out_stride[j] && out_shape[j] != 0 && in_shape[k] >= out_shape[j])) {
            ++k;
        }
        if (k == in_shape.size()) break;
        paired_with[k] = static_cast<std::uint8_t>(j);
        paired_run = j + 1;
        p = k + 1;
    }

    const Strides& dest_strides = dest.strides();
    Strides input_strides;
    for (std::size_t k = 0; k < in_shape.size(); ++k) {
        input_strides.push(paired_with[k] ? dest_strides[*paired_with[k]] : 0);
    }

    // One input read per position of the unpaired output dimensions, row-major.
    view::BoxExtents position;
    for (std::size_t j = 0; j < out_shape.size(); ++j) position.push(0);
    while (true) {
        std::uint64_t linear = 0;
        std::ptrdiff_t offset = 0;
        for (std::size_t j = paired_run; j < out_shape.size(); ++j) {
            linear += (ranges[j].start + position[j]) * out_stride[j];
            offset += static_cast<std::ptrdiff_t>(position[j]) * dest_strides[j];
        }
        Ranges input_ranges;
        for (std::size_t k = 0; k < in_shape.size(); ++k) {
            if (paired_with[k]) {
                input_ranges.push(ranges[*paired_with[k]]);
            } else {
                const std::uint64_t i = (linear / in_stride[k]) % in_shape[k];
                input_ranges.push(Range{i, i + 1});
            }
        }
        QEL_ASSERT(offset >= 0, "assertion failed: offsets inside the destination");
        StridedBuf into = view::sub_view(dest, static_cast<std::size_t>(offset), input_strides);
        QEL_TRY(input_.read_data(input_ranges, ctx, &into));

        std::size_t j = out_shape.size();
        while (j > paired_run && ++position[j - 1] == extents[j - 1]) position[--j] = 0;
        if (j == paired_run) break;
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::reshape
