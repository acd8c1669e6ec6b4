// Byte-shuffle filter: the portable loop bodies, their per-level builds and the size dispatch.
#include "qel/src/codec/filter/byte_shuffle.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qel/src/codec/filter/shuffle_loops.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"

namespace qel::codec::filter::byte_shuffle {

namespace {

// A step reads at least 256 source bytes and fills at least one whole vector of every plane.
constexpr std::size_t block_step(std::size_t element_size, std::size_t vector_bytes) {
    return std::max(256 / element_size, vector_bytes);
}

// The loop bodies below are the one source of every level's build: each build instantiates them inside an
// entry compiled for its level, with that level's vector width, and the compiler vectorises them there.
// Each step goes through a small local tile: the planes are N separate store (or load) streams whose
// distance is only known at run time, and the tile spares the vectoriser the aliasing checks between them
// that otherwise make it give up.

template <std::size_t N, std::size_t VectorBytes>
[[gnu::always_inline]] inline std::size_t encode_block_body(const u8* src, u8* dst, std::size_t n) {
    constexpr std::size_t step = block_step(N, VectorBytes);
    const std::size_t done = n / step * step;
    for (std::size_t i0 = 0; i0 < done; i0 += step) {
        u8 tile[N][step];
        const u8* s = src + i0 * N;
        for (std::size_t i = 0; i < step; ++i) {
            for (std::size_t b = 0; b < N; ++b) tile[b][i] = s[i * N + b];
        }
        for (std::size_t b = 0; b < N; ++b) std::memcpy(dst + b * n + i0, tile[b], step);
    }
    return done;
}

template <std::size_t N, std::size_t VectorBytes>
[[gnu::always_inline]] inline std::size_t decode_block_body(const u8* src, u8* dst, std::size_t stride, std::size_t n) {
    constexpr std::size_t step = block_step(N, VectorBytes);
    const std::size_t done = n / step * step;
    for (std::size_t i0 = 0; i0 < done; i0 += step) {
        u8 tile[N][step];
        for (std::size_t b = 0; b < N; ++b) std::memcpy(tile[b], src + b * stride + i0, step);
        u8* d = dst + i0 * N;
        for (std::size_t i = 0; i < step; ++i) {
            for (std::size_t b = 0; b < N; ++b) d[i * N + b] = tile[b][i];
        }
    }
    return done;
}

// Plane by plane: the destination is written in order, the source read with stride s.
[[gnu::always_inline]] inline void encode_elements_body(const u8* src, u8* dst, std::size_t s, std::size_t n,
                                                        std::size_t first) {
    for (std::size_t b = 0; b < s; ++b) {
        u8* plane = dst + b * n;
        for (std::size_t i = first; i < n; ++i) plane[i] = src[i * s + b];
    }
}

// Element by element: the destination is written in order, the source read with stride `stride`.
[[gnu::always_inline]] inline void decode_elements_body(const u8* src, u8* dst, std::size_t s, std::size_t stride,
                                                        std::size_t n, std::size_t first) {
    for (std::size_t i = first; i < n; ++i) {
        u8* element = dst + i * s;
        for (std::size_t b = 0; b < s; ++b) element[b] = src[b * stride + i];
    }
}

// Each level's build: the bodies instantiated inside entries compiled for the level (util/simd_builds.hpp),
// with the level's vector width.
template <std::size_t N>
struct EncodeBlock {
    template <SimdLevel L>
    static std::size_t run(const std::byte* src, std::byte* dst, std::size_t n) {
        return encode_block_body<N, simd::native_vector_bytes(L)>(bytes(src), bytes(dst), n);
    }
};

template <std::size_t N>
struct DecodeBlock {
    template <SimdLevel L>
    static std::size_t run(const std::byte* src, std::byte* dst, std::size_t stride, std::size_t n) {
        return decode_block_body<N, simd::native_vector_bytes(L)>(bytes(src), bytes(dst), stride, n);
    }
};

struct EncodeElements {
    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* dst, std::size_t s, std::size_t n, std::size_t first) {
        encode_elements_body(bytes(src), bytes(dst), s, n, first);
    }
};

struct DecodeElements {
    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* dst, std::size_t s, std::size_t stride, std::size_t n,
                    std::size_t first) {
        decode_elements_body(bytes(src), bytes(dst), s, stride, n, first);
    }
};

using BlockSig = std::size_t(const std::byte*, std::byte*, std::size_t);
using ElementSig = void(const std::byte*, std::byte*, std::size_t, std::size_t, std::size_t);
using DecodeBlockSig = std::size_t(const std::byte*, std::byte*, std::size_t, std::size_t);
using DecodeElementSig = void(const std::byte*, std::byte*, std::size_t, std::size_t, std::size_t, std::size_t);

template <std::size_t N>
using EncodeBlockBuilds = simd::LevelBuilds<EncodeBlock<N>, BlockSig>;
template <std::size_t N>
using DecodeBlockBuilds = simd::LevelBuilds<DecodeBlock<N>, DecodeBlockSig>;
using EncodeElementsBuilds = simd::LevelBuilds<EncodeElements, ElementSig>;
using DecodeElementsBuilds = simd::LevelBuilds<DecodeElements, DecodeElementSig>;

constexpr Kernels kernels_of(SimdLevel level) {
    const std::size_t w = simd::native_vector_bytes(level);
    return Kernels{
        {EncodeBlockBuilds<2>::table[level], EncodeBlockBuilds<4>::table[level], EncodeBlockBuilds<8>::table[level],
         EncodeBlockBuilds<16>::table[level]},
        {DecodeBlockBuilds<2>::table[level], DecodeBlockBuilds<4>::table[level], DecodeBlockBuilds<8>::table[level],
         DecodeBlockBuilds<16>::table[level]},
        EncodeElementsBuilds::table[level],
        DecodeElementsBuilds::table[level],
        {block_step(2, w), block_step(4, w), block_step(8, w), block_step(16, w)},
    };
}

// In level-code order.
constexpr Kernels KERNELS[simd::LEVEL_COUNT] = {kernels_of(simd::ALL_LEVELS[0]), kernels_of(simd::ALL_LEVELS[1]),
                                                kernels_of(simd::ALL_LEVELS[2]), kernels_of(simd::ALL_LEVELS[3])};

void check_run(std::size_t src_len, std::size_t dst_len, std::size_t itemsize) {
    QEL_ASSERT(src_len == dst_len, "assertion failed: source and destination have equal lengths");
    QEL_ASSERT(itemsize >= 1, "assertion failed: element size is at least 1");
    QEL_ASSERT(src_len % itemsize == 0, "assertion failed: length is a whole number of elements");
}

void check_destination(std::size_t dst_len, std::size_t n, std::size_t itemsize) {
    QEL_ASSERT(dst_len >= n * itemsize, "assertion failed: destination holds every element");
}

void copy(std::span<const std::byte> src, std::span<std::byte> dst) {
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
}

}  // namespace

const Kernels& kernels_for(SimdLevel level) { return KERNELS[simd::level_code(level)]; }

namespace {

// Encoding: elements of size N, the block loop over the leading whole steps, then the per-element loop for the rest.
template <std::size_t N>
void encode_sized(const Kernels& k, std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t n = src.size() / N;
    check_destination(dst.size(), n, N);
    const std::size_t done = k.encode_block[block_index<N>()](src.data(), dst.data(), n);
    k.encode_elements(src.data(), dst.data(), N, n, done);
}

// Decoding: the elements of `dst` from the planes of `src`, `stride` elements long (the run's length: `dst` may hold
// a part of the run, whose planes `src` points into).
template <std::size_t N>
void decode_sized(const Kernels& k, const std::byte* src, std::span<std::byte> dst, std::size_t stride) {
    const std::size_t n = dst.size() / N;
    const std::size_t done = k.decode_block[block_index<N>()](src, dst.data(), stride, n);
    k.decode_elements(src, dst.data(), N, stride, n, done);
}

// The part of a run of `stride` elements of `itemsize` bytes that `dst` holds, its first element's planes at `src`,
// by element size.
void decode_part(const Kernels& k, const std::byte* src, std::span<std::byte> dst, std::size_t itemsize,
                 std::size_t stride) {
    switch (itemsize) {
        case 1:
            if (!dst.empty()) std::memcpy(dst.data(), src, dst.size());
            return;
        case 2:
            return decode_sized<2>(k, src, dst, stride);
        case 4:
            return decode_sized<4>(k, src, dst, stride);
        case 8:
            return decode_sized<8>(k, src, dst, stride);
        case 16:
            return decode_sized<16>(k, src, dst, stride);
        default:
            return k.decode_elements(src, dst.data(), itemsize, stride, dst.size() / itemsize, 0);
    }
}

}  // namespace

template <std::size_t N>
void encode_impl(std::span<const std::byte> src, std::span<std::byte> dst, SimdLevel level) {
    encode_sized<N>(kernels_for(level), src, dst);
}

template <std::size_t N>
void decode_impl(std::span<const std::byte> src, std::span<std::byte> dst, SimdLevel level) {
    const std::size_t n = src.size() / N;
    check_destination(dst.size(), n, N);
    decode_sized<N>(kernels_for(level), src.data(), dst.first(n * N), n);
}

template void encode_impl<2>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void encode_impl<4>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void encode_impl<8>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void encode_impl<16>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void decode_impl<2>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void decode_impl<4>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void decode_impl<8>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);
template void decode_impl<16>(std::span<const std::byte>, std::span<std::byte>, SimdLevel);

void encode_impl_generic_inline(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                                std::size_t first, SimdLevel level) {
    const std::size_t n = src.size() / itemsize;
    check_destination(dst.size(), n, itemsize);
    kernels_for(level).encode_elements(src.data(), dst.data(), itemsize, n, first);
}

void decode_impl_generic_inline(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                                std::size_t first, SimdLevel level) {
    const std::size_t n = src.size() / itemsize;
    check_destination(dst.size(), n, itemsize);
    kernels_for(level).decode_elements(src.data(), dst.data(), itemsize, n, n, first);
}

void encode_impl_generic(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                         SimdLevel level) {
    encode_impl_generic_inline(src, dst, itemsize, 0, level);
}

void decode_impl_generic(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                         SimdLevel level) {
    decode_impl_generic_inline(src, dst, itemsize, 0, level);
}

void encode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize, SimdLevel level) {
    check_run(src.size(), dst.size(), itemsize);
    const Kernels& k = kernels_for(level);
    switch (itemsize) {
        case 1:
            return copy(src, dst);
        case 2:
            return encode_sized<2>(k, src, dst);
        case 4:
            return encode_sized<4>(k, src, dst);
        case 8:
            return encode_sized<8>(k, src, dst);
        case 16:
            return encode_sized<16>(k, src, dst);
        default:
            return k.encode_elements(src.data(), dst.data(), itemsize, src.size() / itemsize, 0);
    }
}

void decode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize, SimdLevel level) {
    check_run(src.size(), dst.size(), itemsize);
    decode_part(kernels_for(level), src.data(), dst, itemsize, src.size() / itemsize);
}

void decode_range(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize, std::size_t first,
                  SimdLevel level) {
    QEL_ASSERT(itemsize >= 1, "assertion failed: element size is at least 1");
    const std::size_t n = src.size() / itemsize, count = dst.size() / itemsize;
    QEL_ASSERT(src.size() % itemsize == 0 && dst.size() % itemsize == 0,
               "assertion failed: lengths are whole numbers of elements");
    QEL_ASSERT(first <= n && count <= n - first, "assertion failed: the part lies inside the run");
    decode_part(kernels_for(level), src.data() + first, dst, itemsize, n);
}

void ByteShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                               util::buf_pool::BufferPool&) const {
    byte_shuffle::encode(src, dst, dtype.itemsize());
}

void ByteShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                               util::buf_pool::BufferPool&) const {
    byte_shuffle::decode(src, dst, dtype.itemsize());
}

}  // namespace qel::codec::filter::byte_shuffle
