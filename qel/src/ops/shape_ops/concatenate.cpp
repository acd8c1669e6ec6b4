// Construction, merged layout hints and reads into one destination of the concatenate view.
#include "qel/src/ops/shape_ops/concatenate.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/shape_limit.hpp"

namespace qel::ops::shape_ops::concatenate {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

// Inputs are found by a linear scan up to this many, by binary search beyond.
constexpr std::size_t LINEAR_SEARCH_MAX = 32;

}  // namespace

Result<Concatenate> Concatenate::create(std::vector<CoreArray> arrays, std::size_t dim) {
    if (arrays.empty()) [[unlikely]]
        return fail(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
    const storage::any::AnyMeta& first = arrays.front().storage().meta();
    const std::size_t ndim = first.shape.ndim();
    if (dim >= ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "concat dim {} out of bounds for arrays with ndim {}", dim, ndim);
    }
    DimDyn shape = first.shape;
    shape[dim] = 0;
    std::vector<std::uint64_t> ends;
    ends.reserve(arrays.size());
    for (const CoreArray& array : arrays) {
        const storage::any::AnyMeta& meta = array.storage().meta();
        bool same = meta.shape.ndim() == ndim;
        for (std::size_t d = 0; same && d < ndim; ++d) same = d == dim || meta.shape[d] == shape[d];
        if (!same) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}", shape,
                        meta.shape);
        }
        if (!(meta.dtype == first.dtype)) [[unlikely]] {
            return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}", first.dtype,
                        meta.dtype);
        }
        // A sum beyond u64 cannot be a shape; it is reported as the size overflow it implies.
        if (__builtin_add_overflow(shape[dim], meta.shape[dim], &shape[dim])) [[unlikely]] {
            shape[dim] = std::numeric_limits<std::uint64_t>::max();
            return std::unexpected(error::shape_overflow_fail(first.dtype.itemsize(), shape.extents()));
        }
        ends.push_back(shape[dim]);
    }
    QEL_TRY(error::check_shape_limit(shape.extents(), first.dtype.itemsize()));

    // Each input weighs by its share of the joined dimension.
    std::vector<params::ElementwiseHints> select;
    std::vector<double> shares;
    std::vector<params::BlockLayout> blocks;
    for (const CoreArray& array : arrays) {
        const storage::any::AnyMeta& meta = array.storage().meta();
        select.push_back(meta.spec.dynamic().elementwise_hints());
        shares.push_back(static_cast<double>(meta.shape[dim]));
        blocks.push_back(meta.spec.dynamic().block_layout());
    }
    const params::ElementwiseHintsOwned merged = params::combine_select_hints(select, shares);
    const params::BlockLayoutOwned layout = params::combine_block_layout(blocks);
    params::ArraySpecDynamic hints(layout, merged);
    return Concatenate(std::move(arrays), std::move(ends), shape, std::move(hints), dim);
}

Result<StridedBuf> Concatenate::read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                          StridedBuf* out) const {
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, shape_.extents(), out));
    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    if (view::has_empty_range(ranges)) return dest;

    // A part is one contiguous run of a row-major destination when every dimension before the joined one
    // is a single position.
    const Strides dest_strides = dest.strides();
    const bool contiguous = view::parts_contiguous(dest_strides, extents, dim_, dt.itemsize());

    const Range r = ranges[dim_];
    std::size_t k = 0;
    if (ends_.size() <= LINEAR_SEARCH_MAX) {
        while (ends_[k] <= r.start) ++k;
    } else {
        k = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), r.start) - ends_.begin());
    }
    // The box its reader declared, each input read given its part of it in its own positions: a kept block of the
    // input is dropped after the last piece of it the reader takes.
    // Copied: declaring the inputs' boxes moves the declared ones.
    std::optional<Ranges> box;
    std::uint64_t repeats = 1, takes = 1;
    if (const Ranges* declared = ctx.declared_box(*this); declared != nullptr && declared->size() == ranges.size()) {
        box.emplace(*declared);
        repeats = ctx.declared_repeats(*this);
        takes = ctx.declared_takes(*this);
    }
    storage::ReadContext::BoxScopes input_boxes(ctx);
    for (; k < ends_.size(); ++k) {
        const std::uint64_t begin = k == 0 ? 0 : ends_[k - 1];
        if (begin >= r.end) break;
        const Range part{std::max(r.start, begin), std::min(r.end, ends_[k])};
        Ranges input_ranges(ranges);
        input_ranges[dim_] = Range{part.start - begin, part.end - begin};
        if (box) {
            // A box holds the region, so its part holds the region's.
            Ranges input_box(*box);
            input_box[dim_] = Range{std::max((*box)[dim_].start, begin) - begin,
                                    std::max(std::min((*box)[dim_].end, ends_[k]), begin) - begin};
            input_boxes.declare(inputs_[k].storage().read_target(), input_box, repeats, takes);
        }
        const std::size_t offset =
            static_cast<std::size_t>(part.start - r.start) * static_cast<std::size_t>(dest_strides[dim_]);
        view::BoxExtents part_extents = extents;
        part_extents[dim_] = static_cast<std::size_t>(part.len());
        StridedBuf into = view::join_part(dest, offset, dest_strides, part_extents, dt.itemsize(), contiguous);
        QEL_TRY(inputs_[k].storage().read_data(input_ranges, ctx, &into));
    }
    return dest;
}

std::vector<storage::JoinPart> Concatenate::joined_inputs(std::size_t dim) const {
    std::vector<storage::JoinPart> parts;
    if (dim != dim_) return parts;
    parts.reserve(inputs_.size());
    for (std::size_t k = 0; k < inputs_.size(); ++k)
        parts.push_back({k == 0 ? 0 : ends_[k - 1], &inputs_[k].storage()});
    return parts;
}

}  // namespace qel::ops::shape_ops::concatenate
