// Construction and read-then-copy reads of the flip view.
#include "qel/src/ops/shape_ops/flip.hpp"

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::flip {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<Flip> Flip::create(Handle input, std::span<const std::size_t> dims) {
    const std::size_t ndim = input.meta().shape.ndim();
    Flipped flipped;
    for (std::size_t d = 0; d < ndim; ++d) flipped.push(false);
    for (std::size_t d : dims) {
        if (d >= ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "flip dim {} is out of bounds for array with ndim {}", d,
                        ndim);
        }
        if (flipped[d]) [[unlikely]]
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in flip", d);
        flipped[d] = true;
    }
    return Flip(std::move(input), flipped);
}

params::ArraySpec Flip::spec() const {
    const params::ArraySpecOwned& in = input_.meta().spec;
    return params::ArraySpec(in.shared(), in.dynamic(), params::SPEC_TAG_DERIVED);
}

Result<StridedBuf> Flip::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const std::span<const std::uint64_t> extents_in = shape();
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, extents_in, out));

    // Element j of a reversed dimension's box is input element E - 1 - (start + j).
    Ranges input_ranges;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const std::uint64_t e = extents_in[d];
        input_ranges.push(flipped_[d] ? Range{e - ranges[d].end, e - ranges[d].start} : ranges[d]);
    }
    const auto box = view::declare_mapped_box(*this, input_, ranges.size(), ctx, [&](const Ranges& b) {
        Ranges in;
        for (std::size_t d = 0; d < b.size(); ++d) {
            in.push(flipped_[d] ? Range{extents_in[d] - b[d].end, extents_in[d] - b[d].start} : b[d]);
        }
        return in;
    });
    const StridedBuf source = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, input_.meta().spec.dynamic().layout_order));
    if (view::has_empty_range(ranges)) return dest;
    QEL_ASSERT(source.ndim() == ranges.size(), "assertion failed: source.ndim() == ndim");

    // One kernel call copies the whole box, reading the reversed dimensions backwards from their last
    // element; that needs every such start inside the source.
    const Strides& src_strides = source.strides();
    const Strides dest_strides = dest.strides();
    std::ptrdiff_t last = 0;
    Strides backwards;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        backwards.push(flipped_[d] ? -src_strides[d] : src_strides[d]);
        if (flipped_[d]) last += static_cast<std::ptrdiff_t>(extents[d] - 1) * src_strides[d];
    }
    bool all_forward = true;
    for (std::size_t d = 0; d < extents.size(); ++d) all_forward = all_forward && src_strides[d] >= 0;
    if (all_forward) {
        view::copy_box(source, static_cast<std::size_t>(last), backwards, dest, 0, dest_strides, extents, dt);
        return dest;
    }

    // Otherwise one kernel call per position of the reversed dimensions copies the block of the dimensions
    // kept in order, row-major.
    view::BoxExtents inner;
    view::BoxExtents outer;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        inner.push(flipped_[d] ? 1 : extents[d]);
        outer.push(flipped_[d] ? extents[d] : 1);
    }
    view::BoxExtents position;
    for (std::size_t d = 0; d < extents.size(); ++d) position.push(0);
    while (true) {
        std::ptrdiff_t src_offset = 0;
        std::ptrdiff_t dest_offset = 0;
        for (std::size_t d = 0; d < extents.size(); ++d) {
            if (!flipped_[d]) continue;
            src_offset += static_cast<std::ptrdiff_t>(position[d]) * src_strides[d];
            dest_offset += static_cast<std::ptrdiff_t>(extents[d] - 1 - position[d]) * dest_strides[d];
        }
        QEL_ASSERT(src_offset >= 0 && dest_offset >= 0, "assertion failed: offsets inside the buffers");
        view::copy_box(source, static_cast<std::size_t>(src_offset), src_strides, dest,
                       static_cast<std::size_t>(dest_offset), dest_strides, inner, dt);
        std::size_t d = extents.size();
        while (d > 0 && ++position[d - 1] == outer[d - 1]) position[--d] = 0;
        if (d == 0) break;
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::flip
