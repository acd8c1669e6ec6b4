// Resolution of slice requests, and the pass-through, strided and piecewise reads of the slice view.
#include "qel/src/ops/shape_ops/slice.hpp"

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::slice {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

// A bound counted from the end when negative; wide enough for any i64 bound and u64 extent.
Result<std::uint64_t> resolve_bound(std::optional<std::int64_t> bound, std::uint64_t extent, std::uint64_t absent,
                                    const char* which) {
    // The caller's fallback comes back unchecked; resolve passes 0 or the extent, both in range.
    if (!bound) return absent;
    const __int128 v = *bound;
    // With extent 10, -3 gives 7, while -11 gives -1 and fails below. Bounds are not clamped; one
    // equal to the extent is accepted, so an empty slice at the very end can be stated.
    const __int128 r = v < 0 ? v + static_cast<__int128>(extent) : v;
    if (r < 0 || r > static_cast<__int128>(extent)) [[unlikely]] {
        return fail(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for dim with size {}", which, *bound,
                    extent);
    }
    return static_cast<std::uint64_t>(r);
}

}  // namespace

Result<DimSlice> DimSlice::resolve(const SliceItem& item, std::uint64_t extent) {
    const std::uint64_t start = QEL_TRY(resolve_bound(item.start, extent, 0, "start"));
    const std::uint64_t end = QEL_TRY(resolve_bound(item.end, extent, extent, "end"));
    if (end < start) [[unlikely]]
        return fail(ErrorKind::InvalidIndex, "slice start {} must be <= end {}", start, end);
    // Rejected before the cast: a negative step would turn into a huge unsigned one, and extent()
    // divides by the step.
    if (item.step <= 0) [[unlikely]] {
        return fail(ErrorKind::InvalidIndex, "slice step {} is not supported (must be >= 1)", item.step);
    }
    return DimSlice{start, end, static_cast<std::uint64_t>(item.step)};
}

Result<Slice> Slice::create(Handle input, const SliceSpec& spec) {
    // A span into the input's own metadata, so each use of it has to come before the input is
    // moved into the view at the end.
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    if (spec.items.size() != in_shape.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidIndex, "slice has {} items but array has {} dims", spec.items.size(),
                    in_shape.size());
    }
    DimSlices dims;
    DimDyn shape;
    bool unit_steps = true;
    for (std::size_t d = 0; d < in_shape.size(); ++d) {
        const DimSlice s = QEL_TRY(DimSlice::resolve(spec.items[d], in_shape[d]));
        dims.push(s);
        shape.push(s.extent());
        // Stays true for a slice that only narrows, since read_data then needs just an offset per
        // dimension.
        unit_steps = unit_steps && s.step == 1;
    }

    // A narrowed dimension's block never exceeds its new extent; an unchanged one keeps its block.
    params::ArraySpecDynamic hints = input.meta().spec.dynamic();
    for (std::size_t d = 0; d < in_shape.size(); ++d) {
        if (shape[d] == in_shape[d]) continue;
        QEL_ASSERT(d < hints.block_shape.size(), "assertion failed: hints cover every dimension");
        std::uint32_t& block = hints.block_shape[d];
        // A block of 64 over a dimension cut to 10 positions becomes 10; over an empty one it
        // becomes 1, not 0.
        if (block > shape[d]) block = std::max<std::uint32_t>(1, view::saturate_u32(shape[d]));
    }
    hints = params::ArraySpecDynamic(hints.block_shape, hints.fixed_dims, hints.elementwise_cost, hints.weights,
                                     hints.layout_order);
    return Slice(std::move(input), dims, shape, std::move(hints), unit_steps);
}

// Takes one of three routes: unit steps shift the box and pass it on, a leaf input read without a
// destination gets its strides multiplied, and everything else is gathered into a destination
// piece by piece.
Result<StridedBuf> Slice::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));
    const std::size_t ndim = ranges.size();
    // The reader's box as the input sees it: the positions it covers (every step-th of them taken).
    const auto box = view::declare_mapped_box(*this, input_, ndim, ctx, [&](const Ranges& declared) {
        Ranges in;
        for (std::size_t d = 0; d < declared.size(); ++d) {
            const DimSlice& sl = dims_[d];
            const Range r = declared[d];
            // With start 2 and step 3, positions [1, 4) show inputs 5, 8 and 11, so the box is [5,
            // 12): it ends just past the last position taken, not a full step later. An empty
            // range is handled apart because end - 1 would wrap at 0.
            in.push(r.len() == 0 ? Range{sl.start, sl.start}
                                 : Range{sl.start + r.start * sl.step, sl.start + (r.end - 1) * sl.step + 1});
        }
        return in;
    });

    if (unit_steps_) {
        Ranges input_ranges;
        for (std::size_t d = 0; d < ndim; ++d) {
            input_ranges.push(Range{ranges[d].start + dims_[d].start, ranges[d].end + dims_[d].start});
        }
        return input_.read_data(input_ranges, ctx, out);
    }

    const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
    const bool empty = view::has_empty_range(ranges);

    // Plain memory addresses every element of a covering box through its strides: multiplying them by the
    // steps picks the wanted positions without a copy.
    if (out == nullptr && (input_.meta().spec.tag() & params::SPEC_TAG_LEAF) != 0 && !empty) {
        Ranges input_ranges;
        for (std::size_t d = 0; d < ndim; ++d) {
            const DimSlice& s = dims_[d];
            // The box begins exactly at the first wanted position, so the strides alone need
            // changing afterwards, not the start of the data. The end - 1 relies on empty boxes
            // having been excluded above.
            input_ranges.push(Range{s.start + ranges[d].start * s.step, s.start + (ranges[d].end - 1) * s.step + 1});
        }
        StridedBuf read = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
        QEL_ASSERT(read.ndim() == ndim, "assertion failed: read.ndim() == ndim");
        Strides strides = read.strides();
        // A dimension of one position never moves along its stride (whose product could overflow).
        for (std::size_t d = 0; d < ndim; ++d) {
            // Strides count bytes: 8-byte elements next to each other, taken with step 3, lie 24
            // bytes apart.
            if (extents[d] > 1) strides[d] *= static_cast<std::ptrdiff_t>(dims_[d].step);
        }
        return std::move(read).with_strides(strides);
    }

    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    // Has to precede the walk: a stepped dimension of extent 0 would have its counter go to 1 and
    // miss the limit of 0, so the loop would not end there.
    if (empty) return dest;

    // One input read per position of the stepped dimensions; unit-step dimensions are read whole each time.
    const Strides dest_strides = dest.strides();
    view::BoxExtents walk;
    view::BoxExtents position;
    for (std::size_t d = 0; d < ndim; ++d) {
        // A limit of 1 makes the counter of a unit-step dimension carry at once, leaving its
        // position at 0; that dimension therefore adds nothing to the offset.
        walk.push(dims_[d].step == 1 ? 1 : extents[d]);
        position.push(0);
    }
    while (true) {
        Ranges input_ranges;
        std::ptrdiff_t offset = 0;
        for (std::size_t d = 0; d < ndim; ++d) {
            const DimSlice& s = dims_[d];
            if (s.step == 1) {
                input_ranges.push(Range{ranges[d].start + s.start, ranges[d].end + s.start});
            } else {
                // The position counts from the start of the requested range, while the destination
                // offset below uses it alone, because the destination holds just the requested
                // box.
                const std::uint64_t at = s.start + (ranges[d].start + position[d]) * s.step;
                input_ranges.push(Range{at, at + 1});
                offset += static_cast<std::ptrdiff_t>(position[d]) * dest_strides[d];
            }
        }
        QEL_ASSERT(offset >= 0, "assertion failed: offsets inside the destination");
        StridedBuf into = view::sub_view(dest, static_cast<std::size_t>(offset), dest_strides);
        QEL_TRY(input_.read_data(input_ranges, ctx, &into));
        // Counts up with the last dimension fastest, resetting each counter that reaches its limit
        // and carrying to the one before. With limits 2, 1, 3, position (0, 0, 2) is followed by
        // (1, 0, 0), six reads in all; d reaches 0 once the first counter wraps too.
        std::size_t d = ndim;
        while (d > 0 && ++position[d - 1] == walk[d - 1]) position[--d] = 0;
        if (d == 0) break;
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::slice
