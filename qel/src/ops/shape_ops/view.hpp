// What the shape views share: the checks and extents of a request, views of a caller's destination,
// destinations, strided copies between buffers, the kind byte they pass on, and the steps that views of one
// kind (repeating, re-striding, joining) take alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::view {

using BoxExtents = ArrayVec<std::size_t, NDIM_MAX>;

// The extents of a checked request as memory sizes; an extent beyond the address space is refused.
Result<BoxExtents> box_extents(std::span<const Range> ranges);

bool has_empty_range(std::span<const Range> ranges);

// What a read starts with: the ranges checked against `shape`, then the caller's destination, then the box's
// extents.
Result<BoxExtents> checked_box(std::span<const Range> ranges, std::span<const std::uint64_t> shape,
                               const storage::buf::StridedBuf* out);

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
Result<storage::buf::StridedBuf> destination(storage::buf::StridedBuf* out, storage::ReadContext& ctx,
                                             std::span<const std::size_t> extents, const dtype::Dtype& dtype,
                                             std::span<const std::uint8_t> order);

// Copies a box of `extents` from `src` (from `src_offset` bytes on, through `src_strides`) into `dest` (from
// `dest_offset` bytes on, through `dest_strides`) with the copy kernel of the dtype's itemsize and alignment.
// Nothing is copied when an extent is 0.
void copy_box(const storage::buf::StridedBuf& src, std::size_t src_offset, std::span<const std::ptrdiff_t> src_strides,
              storage::buf::StridedBuf& dest, std::size_t dest_offset, const storage::buf::Strides& dest_strides,
              std::span<const std::size_t> extents, const dtype::Dtype& dtype);

// One dimension of a box seen as two, outer then inner: the strides of each buffer and the extents.
struct DimSplit {
    std::array<std::ptrdiff_t, 2> src_strides;
    std::array<std::ptrdiff_t, 2> dest_strides;
    std::array<std::size_t, 2> extents;
};

// `copy_box` with dimension `dim` of the box split as `split` (a stride-0 source dimension repeats elements or
// whole tiles); the other dimensions keep their strides and extents. The copy takes one dimension more than the
// box.
void copy_split_box(const storage::buf::StridedBuf& src, std::size_t src_offset,
                    const storage::buf::Strides& src_strides, storage::buf::StridedBuf& dest, std::size_t dest_offset,
                    const storage::buf::Strides& dest_strides, std::span<const std::size_t> extents, std::size_t dim,
                    const DimSplit& split, const dtype::Dtype& dtype);

// The shape of a view that shows dimension `dim` of `in_shape`, of extent n, as n * repeats positions; the view
// `op` names is refused unless the input has fewer than 8 dimensions (a read splits one in two), `dim` is one
// of them, and the grown extent and the array's byte size are within range.
Result<DimDyn> grown_shape(std::string_view op, std::span<const std::uint64_t> in_shape, const dtype::Dtype& dtype,
                           std::uint64_t repeats, std::size_t dim);

// Per input dimension of a view that only renumbers its input's dimensions, or adds or drops length-1 ones:
// the output dimension that shows it, or DROPPED (read at its one position).
using OutputDims = ArrayVec<std::uint8_t, NDIM_MAX>;
inline constexpr std::uint8_t DROPPED = UINT8_MAX;

// The hints of such a view of `ndim` dimensions: a kept dimension carries its block, pin and weight over; an
// added one is a length-1 block that nothing pins, weighs nothing and may sit anywhere in the layout order;
// the layout order keeps its physical sequence under the new numbers.
storage::params::ArraySpecDynamic restrided_hints(const storage::params::ArraySpecDynamic& in,
                                                  std::span<const std::uint8_t> output_dims, std::size_t ndim);

// The box a reader declared on `node` (ReadContext::BoxScope), as the view's input sees it, declared on the input's
// read target for as long as the result lives (none where no box of `node`'s `ndim` dimensions is declared): input
// dimension d shows `node`'s dimension output_dims[d], or DROPPED (read at its one position), and the input's box is
// taken `repeats` times for each time the reader takes `node`'s (a broadcast's stretched dimensions), of which the read
// being made counts for `takes` (the repeats its region spans).
std::optional<storage::ReadContext::BoxScope> declare_input_box(const storage::ArrayStorage& node,
                                                                const storage::ArrayStorage& input,
                                                                std::span<const std::uint8_t> output_dims,
                                                                std::size_t ndim, std::uint64_t repeats,
                                                                std::uint64_t takes, storage::ReadContext& ctx);

// The box a reader declared on `node` (none where no box of its `ndim` dimensions is declared), mapped to the positions
// of its input by `to_input` (Ranges from Ranges), declared on the input's read target with `node`'s repeats and takes
// for as long as the result lives: a view that moves positions (a flip, a roll, a slice) lets its input drop a kept
// block after the last piece of it the reader takes. Not inlined: the boxes stay off the frame of the view's read,
// which every level of a chain of views keeps while it reads the level below.
template <class ToInput>
[[gnu::noinline]] std::optional<storage::ReadContext::BoxScope> declare_mapped_box(const storage::ArrayStorage& node,
                                                                                   const storage::ArrayStorage& input,
                                                                                   std::size_t ndim,
                                                                                   storage::ReadContext& ctx,
                                                                                   const ToInput& to_input) {
    const dimension::Ranges* box = ctx.declared_box(node);
    if (box == nullptr || box->size() != ndim) return std::nullopt;
    const dimension::Ranges input_box = to_input(*box);
    return std::optional<storage::ReadContext::BoxScope>(std::in_place, ctx, input.read_target(), input_box,
                                                         ctx.declared_repeats(node), ctx.declared_takes(node));
}

// A read of such a view of `ndim` dimensions, never a copy: the input's result re-strided (an added dimension
// at stride 0), or the input writing straight into the caller's memory through the caller's strides.
Result<storage::buf::StridedBuf> restrided_read(const storage::any::ArrayStorageAny& input,
                                                std::span<const std::uint8_t> output_dims, std::size_t ndim,
                                                std::span<const Range> ranges, storage::ReadContext& ctx,
                                                storage::buf::StridedBuf* out);

// Swaps the `len` bytes at `x` with those at `y` (runs that do not overlap) through `tmp`, a chunk at a time.
void swap_bytes(std::byte* x, std::byte* y, std::size_t len, std::span<std::byte> tmp);

// Whether each part that a join cuts along `dim` is one contiguous run of a destination with `strides`: the
// destination is row-major and every dimension before `dim` is a single position.
bool parts_contiguous(const storage::buf::Strides& strides, std::span<const std::size_t> extents, std::size_t dim,
                      std::size_t itemsize);

// Where an input writes its part of a join: `dest` from `offset` bytes on through `strides`, or, for a
// contiguous part, exactly its run, row-major over the part's `extents`.
storage::buf::StridedBuf join_part(storage::buf::StridedBuf& dest, std::size_t offset,
                                   const storage::buf::Strides& strides, std::span<const std::size_t> extents,
                                   std::size_t itemsize, bool contiguous);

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
