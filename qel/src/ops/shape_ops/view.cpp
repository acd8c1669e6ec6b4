// Request extents, caller-memory views, destinations and strided copies for the shape views.
#include "qel/src/ops/shape_ops/view.hpp"

#include <algorithm>
#include <limits>

namespace qel::ops::shape_ops::view {

using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<BoxExtents> box_extents(std::span<const Range> ranges) {
    BoxExtents extents;
    for (const Range& r : ranges) {
        const std::uint64_t len = r.len();
        if (len > std::numeric_limits<std::size_t>::max()) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "box extent {} does not fit in memory", len);
        }
        extents.push(static_cast<std::size_t>(len));
    }
    return extents;
}

bool has_empty_range(std::span<const Range> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.start == r.end; });
}

StridedBuf caller_memory(StridedBuf& out, const Strides& strides) {
    std::span<std::uint8_t> bytes = out.data_mut();
    return StridedBuf::writable(bytes.data(), bytes.size(), strides);
}

StridedBuf sub_view(StridedBuf& dest, std::size_t offset, const Strides& strides) {
    std::span<std::uint8_t> bytes = dest.data_mut();
    if (offset > bytes.size()) [[unlikely]]
        storage::buf::panic_range_start(offset, bytes.size());
    return StridedBuf::writable(bytes.data() + offset, bytes.size() - offset, strides);
}

Result<StridedBuf> destination(StridedBuf* out, codec::ReadContext& ctx, std::span<const std::size_t> extents,
                               const dtype::Dtype& dtype, std::span<const std::uint8_t> order) {
    return storage::buf::materialize_out_buf(out, ctx.pool(), extents, dtype.itemsize(), dtype.alignment(), order);
}

Strides row_major_strides(std::span<const std::size_t> extents, std::size_t itemsize) {
    Strides strides;
    for (std::size_t d = 0; d < extents.size(); ++d) strides.push(0);
    std::size_t s = itemsize;
    for (std::size_t d = extents.size(); d-- > 0;) {
        strides[d] = static_cast<std::ptrdiff_t>(s);
        s *= extents[d];
    }
    return strides;
}

void copy_box(const StridedBuf& src, std::size_t src_offset, std::span<const std::ptrdiff_t> src_strides,
              StridedBuf& dest, std::size_t dest_offset, const Strides& dest_strides,
              std::span<const std::size_t> extents, const dtype::Dtype& dtype) {
    if (std::find(extents.begin(), extents.end(), 0) != extents.end()) return;
    const std::span<const std::uint8_t> from = src.data();
    if (src_offset > from.size()) [[unlikely]]
        storage::buf::panic_range_start(src_offset, from.size());
    StridedBuf into = sub_view(dest, dest_offset, dest_strides);
    into.copy_from(from.subspan(src_offset), src_strides, extents, dtype);
}

}  // namespace qel::ops::shape_ops::view
