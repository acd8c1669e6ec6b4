// What the shape views share: the extents of a request, views of a caller's destination, destinations,
// strided copies between buffers, and the kind byte they pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/codec/read_context.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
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

// A writable view of a destination's memory from `offset` bytes on, to its end, seen through `strides`: the
// place where an input writes one part of a box. An offset beyond the memory is a broken invariant.
storage::buf::StridedBuf sub_view(storage::buf::StridedBuf& dest, std::size_t offset,
                                  const storage::buf::Strides& strides);

// The destination of a read of `extents` elements of `dtype` (R7): the caller's buffer, else a pool buffer
// laid out in `order`.
Result<storage::buf::StridedBuf> destination(storage::buf::StridedBuf* out, codec::ReadContext& ctx,
                                             std::span<const std::size_t> extents, const dtype::Dtype& dtype,
                                             std::span<const std::uint8_t> order);

// Byte strides of a row-major box of `extents` elements of `itemsize` bytes.
storage::buf::Strides row_major_strides(std::span<const std::size_t> extents, std::size_t itemsize);

// Copies a box of `extents` from `src` (from `src_offset` bytes on, through `src_strides`) into `dest` (from
// `dest_offset` bytes on, through `dest_strides`) with the copy kernel of the dtype's itemsize and alignment.
// Nothing is copied when an extent is 0.
void copy_box(const storage::buf::StridedBuf& src, std::size_t src_offset, std::span<const std::ptrdiff_t> src_strides,
              storage::buf::StridedBuf& dest, std::size_t dest_offset, const storage::buf::Strides& dest_strides,
              std::span<const std::size_t> extents, const dtype::Dtype& dtype);

// Views that only add or drop length-1 dimensions keep the plain-storage bit of their input's kind byte;
// a view is never compact storage itself.
constexpr std::uint8_t pass_plain_tag(std::uint8_t input_tag) {
    return static_cast<std::uint8_t>(input_tag & ~storage::params::SPEC_TAG_COMPACT);
}

// The block extent of a dimension whose extent changes: a u64 extent capped at the largest u32.
constexpr std::uint32_t saturate_u32(std::uint64_t x) {
    return x > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(x);
}

}  // namespace qel::ops::shape_ops::view
