// Copies of n-dimensional strided regions of fixed-size elements, and fills of contiguous runs with one element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dtype.hpp"

namespace qel::util::nd_copy {

// Element words in which the width-specialised copies move elements; nothing is converted.
struct u32x2 {
    std::uint32_t lo, hi;
};
struct u64x2 {
    std::uint64_t lo, hi;
};

struct NdCopier;

// A copy entry point; one serves every copy of elements with the same itemsize and alignment.
using NdCopyFn = void (*)(const NdCopier&);

// One copy request. Element (i0, ..., in-1) is read at src + sum(ik * src_strides[k]) and written at
// dst + sum(ik * dst_strides[k]); strides may be 0 or negative. The caller guarantees that every addressed
// element lies inside both buffers and that source and destination do not overlap; the byte lengths are
// carried along unchecked.
struct NdCopier {
    const std::byte* src;
    std::size_t src_len;
    std::byte* dst;
    std::size_t dst_len;
    std::span<const std::size_t> shape;
    std::span<const std::ptrdiff_t> src_strides;
    std::span<const std::ptrdiff_t> dst_strides;
    const Dtype& dtype;

    // The entry point for a dtype, by its (itemsize, alignment) pair.
    static NdCopyFn select_fn(const Dtype& dtype);

    // Moves elements as words W (u8, u16, u32, u64, u32x2, u64x2).
    template <class W>
    static void scalar_fn(const NdCopier& copier);

    // Moves elements as dtype.itemsize() raw bytes.
    static void copy_untyped(const NdCopier& copier);
};

extern template void NdCopier::scalar_fn<std::uint8_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<std::uint16_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<std::uint32_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<std::uint64_t>(const NdCopier&);
extern template void NdCopier::scalar_fn<u32x2>(const NdCopier&);
extern template void NdCopier::scalar_fn<u64x2>(const NdCopier&);

// Writes n copies of the itemsize bytes at value one after another from dst.
void fill_contiguous(const std::byte* value, std::byte* dst, std::size_t n, std::size_t itemsize);

}  // namespace qel::util::nd_copy
