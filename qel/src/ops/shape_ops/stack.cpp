// Construction, merged layout hints and slab-wise reads of the stack view.
#include "qel/src/ops/shape_ops/stack.hpp"

#include <optional>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/shape_limit.hpp"

namespace qel::ops::shape_ops::stack {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<Stack> Stack::create(std::vector<CoreArray> arrays, std::size_t dim) {
    if (arrays.empty()) [[unlikely]]
        return fail(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays");
    const storage::any::AnyMeta& first = arrays.front().storage().meta();
    for (std::size_t i = 1; i < arrays.size(); ++i) {
        const storage::any::AnyMeta& meta = arrays[i].storage().meta();
        if (!(meta.shape == first.shape)) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}",
                        first.shape, meta.shape);
        }
        if (!(meta.dtype == first.dtype)) [[unlikely]] {
            return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}", first.dtype,
                        meta.dtype);
        }
    }
    const std::size_t ndim = first.shape.ndim();
    if (dim > ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "dim out of bounds: dim {} >= array ndim {}", dim, ndim);
    }
    if (ndim >= NDIM_MAX) [[unlikely]]
        return std::unexpected(error::check_dim_fail(ndim + 1));
    DimDyn shape = first.shape;
    shape.insert(dim, arrays.size());
    QEL_TRY(error::check_shape_limit(shape.extents(), first.dtype.itemsize()));

    // Every input supplies an equal share; the new dimension is a length-1 block that nothing pins, weighs
    // nothing and may sit anywhere in the layout order.
    std::vector<params::ElementwiseHints> select;
    std::vector<params::BlockLayout> blocks;
    for (const CoreArray& array : arrays) {
        select.push_back(array.storage().meta().spec.dynamic().elementwise_hints());
        blocks.push_back(array.storage().meta().spec.dynamic().block_layout());
    }
    const std::vector<double> shares(arrays.size(), 1.0);
    params::ElementwiseHintsOwned merged = params::combine_select_hints(select, shares);
    params::BlockLayoutOwned layout = params::combine_block_layout(blocks);
    layout.block_shape.insert(dim, 1);
    layout.fixed_dims.insert(dim, false);
    merged.weights.insert(dim, 0);
    for (std::uint8_t& e : merged.layout_order) {
        if (e >= dim) ++e;
    }
    params::read_layout_order_insert_dont_care_dim(merged.layout_order, dim);
    params::ArraySpecDynamic hints(layout, merged);
    return Stack(std::move(arrays), shape, std::move(hints), dim);
}

Result<StridedBuf> Stack::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, shape_.extents(), out));
    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    if (view::has_empty_range(ranges)) return dest;

    Ranges input_ranges(ranges);
    input_ranges.remove(dim_);
    view::BoxExtents slab_extents = extents;
    slab_extents.remove(dim_);
    const Strides dest_strides = dest.strides();
    Strides slab_strides = dest_strides;
    slab_strides.remove(dim_);

    // A slab is one contiguous run of a row-major destination when every dimension before the stacked one is
    // a single position; it is then handed over as exactly that run.
    const bool contiguous = view::parts_contiguous(dest_strides, extents, dim_, dt.itemsize());

    // The box its reader declared, as each input sees it (the stacked dimension dropped): a kept block of an input
    // is dropped after the last piece of it the reader takes.
    const Ranges* const box = ctx.declared_box(*this);
    std::optional<Ranges> input_box;
    std::uint64_t repeats = 1, takes = 1;
    if (box != nullptr && box->size() == ranges.size()) {
        input_box.emplace(*box);
        input_box->remove(dim_);
        repeats = ctx.declared_repeats(*this);
        takes = ctx.declared_takes(*this);
    }
    const Range r = ranges[dim_];
    for (std::uint64_t i = 0; i < r.len(); ++i) {
        const std::size_t offset = static_cast<std::size_t>(i) * static_cast<std::size_t>(dest_strides[dim_]);
        StridedBuf into = view::join_part(dest, offset, slab_strides, slab_extents, dt.itemsize(), contiguous);
        std::optional<storage::ReadContext::BoxScope> slab_box;
        if (input_box) {
            slab_box.emplace(ctx, inputs_[r.start + i].storage().read_target(), *input_box, repeats, takes);
        }
        QEL_TRY(inputs_[r.start + i].storage().read_data(input_ranges, ctx, &into));
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::stack
