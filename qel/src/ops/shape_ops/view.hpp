// What the shape views share: the extents of a request, views of a caller's destination, the kind byte they pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::view {

using BoxExtents = ArrayVec<std::size_t, NDIM_MAX>;

// The extents of a checked request as memory sizes; an extent beyond the address space is refused.
Result<BoxExtents> box_extents(std::span<const Range> ranges);

bool has_empty_range(std::span<const Range> ranges);

// A writable view of the caller's destination memory (a pool buffer from its start offset) seen through
// `strides`: what a view hands down to its input so that the input writes straight into the caller's memory.
storage::buf::StridedBuf caller_memory(storage::buf::StridedBuf& out, const storage::buf::Strides& strides);

// The same with the caller's own strides: what a view returns once the caller's buffer holds the box.
inline storage::buf::StridedBuf caller_memory(storage::buf::StridedBuf& out) {
    return caller_memory(out, out.strides());
}

// Views that only add or drop length-1 dimensions keep the plain-storage bit of their input's kind byte;
// a view is never compact storage itself.
constexpr std::uint8_t pass_plain_tag(std::uint8_t input_tag) {
    return static_cast<std::uint8_t>(input_tag & ~storage::params::SPEC_TAG_COMPACT);
}

}  // namespace qel::ops::shape_ops::view
