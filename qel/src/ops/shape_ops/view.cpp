// Request extents and caller-memory views for the shape views.
#include "qel/src/ops/shape_ops/view.hpp"

#include <algorithm>
#include <limits>

namespace qel::ops::shape_ops::view {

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

storage::buf::StridedBuf caller_memory(storage::buf::StridedBuf& out, const storage::buf::Strides& strides) {
    std::span<std::uint8_t> bytes = out.data_mut();
    return storage::buf::StridedBuf::writable(bytes.data(), bytes.size(), strides);
}

}  // namespace qel::ops::shape_ops::view
