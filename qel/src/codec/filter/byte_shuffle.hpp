// Byte-shuffle filter: regroups a run of equally sized elements into one byte plane per byte position.
#pragma once

#include <cstddef>
#include <span>

#include "qel/src/codec/filter.hpp"
#include "qel/src/util/simd.hpp"

namespace qel::codec::filter::byte_shuffle {

// The filter of kind ByteShuffle: byte planes of the dtype's itemsize. Takes nothing from the pool.
class ByteShuffleFilter final : public FilterImpl {
public:
    void encode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                util::buf_pool::BufferPool& pool) const override;
    void decode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                util::buf_pool::BufferPool& pool) const override;
};

// Every routine runs the builds of a vector level, by default the process's (read once per call); every level
// writes the same bytes.

// With n = src.size() / itemsize elements: dst[b * n + i] = src[i * itemsize + b]. src and dst have the same
// length, a whole number of elements, and do not overlap; itemsize is at least 1. A broken precondition is a
// fatal stop.
void encode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            SimdLevel level = simd_level());
// The inverse: dst[i * itemsize + b] = src[b * n + i].
void decode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            SimdLevel level = simd_level());
// The elements first .. first + m - 1 of the run that `src` holds (n elements), m = dst.size() / itemsize:
// dst[(i - first) * itemsize + b] = src[b * n + i]. A part of a block is decoded without the whole block's bytes.
void decode_range(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize, std::size_t first,
                  SimdLevel level = simd_level());

// Element sizes 2, 4, 8 and 16: a vector block loop over the leading whole steps of elements, then the
// per-element loop for the rest.
template <std::size_t N>
void encode_impl(std::span<const std::byte> src, std::span<std::byte> dst, SimdLevel level = simd_level());
template <std::size_t N>
void decode_impl(std::span<const std::byte> src, std::span<std::byte> dst, SimdLevel level = simd_level());

// Every other element size: the per-element loop over all elements.
void encode_impl_generic(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                         SimdLevel level = simd_level());
void decode_impl_generic(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                         SimdLevel level = simd_level());

// The per-element loops over the elements first .. n - 1 (n = src.size() / itemsize), writing exactly those
// elements' bytes in every plane of full length n.
void encode_impl_generic_inline(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                                std::size_t first, SimdLevel level = simd_level());
void decode_impl_generic_inline(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                                std::size_t first, SimdLevel level = simd_level());

// One vector level's build of the loops above. Every build writes the same bytes; builds differ only in the
// step of the block loops.
struct Kernels {
    // Block loops for element size 2 << k (index k = 0..3, see block_index): transform the elements 0 .. P - 1
    // of a run of n elements, P being n rounded down to a whole number of steps, and give back P.
    using BlockLoop = std::size_t (*)(const std::byte* src, std::byte* dst, std::size_t n);
    // Decoding reads planes `stride` elements apart: the run's length, or more where dst holds a part of the run
    // (src then points at the part's first element in plane 0).
    using DecodeBlockLoop = std::size_t (*)(const std::byte* src, std::byte* dst, std::size_t stride, std::size_t n);
    // Per-element loops over the elements first .. n - 1 of a run of n elements of `itemsize` bytes.
    using ElementLoop = void (*)(const std::byte* src, std::byte* dst, std::size_t itemsize, std::size_t n,
                                 std::size_t first);
    using DecodeElementLoop = void (*)(const std::byte* src, std::byte* dst, std::size_t itemsize, std::size_t stride,
                                       std::size_t n, std::size_t first);

    BlockLoop encode_block[4];
    DecodeBlockLoop decode_block[4];
    ElementLoop encode_elements;
    DecodeElementLoop decode_elements;
    // Elements per block-loop step, for element size 2 << k.
    std::size_t block_step[4];
};

// Index into Kernels' per-size arrays of the specialised element size N.
template <std::size_t N>
constexpr std::size_t block_index() {
    static_assert(N == 2 || N == 4 || N == 8 || N == 16, "no block loop for this element size");
    return N == 2 ? 0 : N == 4 ? 1 : N == 8 ? 2 : 3;
}

// The build of a vector level (the level's code indexes the builds). The filter runs the build of the
// process's level; tests run every build the processor supports.
const Kernels& kernels_for(SimdLevel level);

}  // namespace qel::codec::filter::byte_shuffle
