// The plain leaf node: construction with a layout order taken from the strides, in-place views and copies.
#include "qel/src/storage/plain.hpp"

#include <algorithm>

#include "qel/src/checks.hpp"

namespace qel::storage::plain {

// Wraps memory that already holds an array as a leaf node and answers region reads from it. The
// strides passed to create serve twice: they fix the layout order stored in the spec's hints, and
// read_data uses them to turn a region's start indices into an address. Without a destination a
// read returns a view at that address; with one it copies the region and returns a view of the
// destination.
params::DimOrder layout_order_from_strides(std::span<const std::uint64_t> shape, std::span<const std::size_t> strides) {
    QEL_ASSERT(shape.size() <= NDIM_MAX && strides.size() == shape.size(),
               "assertion failed: one stride per dimension, at most 8");
    const std::size_t ndim = shape.size();
    // Strided dimensions by decreasing stride; the insertion sort keeps equal strides in index order.
    params::DimOrder order;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (shape[d] < 2 || strides[d] == 0) continue;
        std::size_t pos = order.size();
        while (pos > 0 && strides[order[pos - 1]] < strides[d]) --pos;
        // Shape {3, 4, 5} with strides {8, 0, 24} gives [0], then [2, 0] here; the next loop puts
        // dimension 1 in front: [1, 2, 0].
        order.insert(pos, static_cast<std::uint8_t>(d));
    }
    // Broadcast dimensions cost no memory to walk: outermost, in index order.
    std::size_t front = 0;
    for (std::size_t d = 0; d < ndim; ++d) {
        if (shape[d] >= 2 && strides[d] == 0) order.insert(front++, static_cast<std::uint8_t>(d));
    }
    for (std::size_t d = 0; d < ndim; ++d) {
        if (shape[d] < 2) params::read_layout_order_insert_dont_care_dim(order, d);
    }
    return order;
}

Result<Plain> Plain::create(std::unique_ptr<PlainOwner> owner, const void* data, std::span<const std::uint64_t> shape,
                            std::span<const std::size_t> strides, dtype::Dtype dtype, params::ArrayParams p) {
    QEL_TRY(error::check_ndim(shape.size()));
    const DimDyn dims(shape);
    if (strides.size() != shape.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "Strides length {} does not match number of dimensions {}",
                    strides.size(), shape.size());
    }
    // Both lengths are checked by now, so the strides fit the fixed capacity of 8.
    const Strides byte_strides(strides);

    p.leaf_defaults(shape.size());
    params::ArraySpecOwned spec = QEL_TRY(p.into_spec(shape, dtype, params::SPEC_TAG_LEAF));

    params::ArraySpecDynamic& hints = spec.dynamic_mut();
    hints.layout_order = layout_order_from_strides(shape, strides);
    // Needs the layout order set just above, which it takes as input.
    hints.scale_order = params::scale_order_from_weights(hints.weights, hints.layout_order);
    return Plain(std::move(owner), static_cast<const std::uint8_t*>(data), dims, byte_strides, std::move(dtype),
                 std::move(spec));
}

Result<buf::StridedBuf> Plain::read_data(std::span<const dimension::Range> ranges, storage::ReadContext&,
                                         buf::StridedBuf* out) const {
    // The subtractions and address sums below rely on one range per dimension, with start <= end
    // inside the extent.
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));
    QEL_TRY(buf::check_out_buf(out, shape_.extents()));
    const std::size_t ndim = ranges.size();

    ArrayVec<std::size_t, NDIM_MAX> extents;
    buf::Strides strides;
    for (std::size_t d = 0; d < ndim; ++d) {
        extents.push(static_cast<std::size_t>(ranges[d].end - ranges[d].start));
        strides.push(static_cast<std::ptrdiff_t>(strides_[d]));
    }

    // Addresses in unsigned words: the terms stay inside the array, and no signed sum can overflow.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data_);
    std::size_t span = 0;
    // With an empty region, extent - 1 would wrap around; the span stays 0 and the start stays at
    // the array's first element.
    if (std::ranges::find(extents, std::size_t{0}) == extents.end()) {
        span = dtype_.itemsize();
        for (std::size_t d = 0; d < ndim; ++d) {
            // Shape {3, 4} of 4-byte items, strides {16, 4}, region [1, 3) x [1, 3): span 4 + 16 +
            // 4 = 24, start offset 16 + 4 = 20.
            span += (extents[d] - 1) * strides_[d];
            start += static_cast<std::uintptr_t>(ranges[d].start) * strides_[d];
        }
    }
    const auto* region = reinterpret_cast<const std::uint8_t*>(start);

    if (out == nullptr) return buf::StridedBuf::read_only(region, span, strides);

    out->copy_from({region, span}, strides, extents, dtype_);
    const std::span<std::uint8_t> dst = out->data_mut();
    return buf::StridedBuf::writable(dst.data(), dst.size(), out->strides());
}

}  // namespace qel::storage::plain
