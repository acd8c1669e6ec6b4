// Bit-shuffle filter: regroups the bits of a run of equally sized elements into one bit plane per bit position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/codec/filter.hpp"
#include "qel/src/util/simd.hpp"

namespace qel::codec::filter::bit_shuffle {

// The filter of kind BitShuffle: bit planes of the largest multiple of 8 whole elements of the dtype's
// itemsize, the rest copied. Takes one scratch buffer of the transformed bytes from the pool per call.
class BitShuffleFilter final : public FilterImpl {
public:
    void encode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                util::buf_pool::BufferPool& pool) const override;
    void decode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                util::buf_pool::BufferPool& pool) const override;
};

// The routines that move bits run the builds of a vector level, by default the process's (read once per
// call); every level writes the same bytes.

// Bytes of scratch memory that encode and decode need for a run of `len` bytes of `itemsize`-byte elements:
// the bytes of the largest multiple of 8 whole elements.
std::size_t scratch_size(std::size_t len, std::size_t itemsize);

// With m the largest multiple of 8 not above the number of whole elements: bit p of element e (e < m) goes to
// bit (p * m + e) of dst, counting bits from the least significant bit of byte 0 upwards; the bytes after the
// first m elements are copied unchanged. src and dst have the same length and do not overlap; itemsize is at
// least 1; scratch holds at least scratch_size(src.size(), itemsize) bytes, whose contents do not matter. A
// broken precondition is a fatal stop.
void encode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            std::span<std::byte> scratch, SimdLevel level = simd_level());
// The inverse of encode, under the same preconditions.
void decode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            std::span<std::byte> scratch, SimdLevel level = simd_level());

// The bit steps, on the m * c transformed bytes of m elements (m a multiple of 8) of c bytes; W = m * c / 8
// words of 8 bytes, g = m / 8 bytes per bit row.
// Transposes the bits of every 8-byte word and spreads its bytes over eight rows: out[k * W + w] = byte k of
// transpose8x8(word w of in).
void trans_bit_byte(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c,
                    SimdLevel level = simd_level());
// The inverse of trans_bit_byte.
void untrans_bit_byte(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c,
                      SimdLevel level = simd_level());
// Moves bit rows into plane order: the g bytes at in[(r * c + j) * g] go to out[(j * 8 + r) * g].
void trans_bitrow_eight(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c);
// The inverse row move.
void untrans_bitrow_eight(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c);

// The 8 x 8 bit transpose of a word whose byte k is row k: bit 8k + i moves to bit 8i + k. Its own inverse.
constexpr std::uint64_t transpose8x8(std::uint64_t x) {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

// One vector level's build of the word loops (the row moves are plain block copies at every level). Every
// build writes the same bytes.
struct Kernels {
    // Over `words` 8-byte words, rows of `words` bytes.
    using WordLoop = void (*)(const std::byte* in, std::byte* out, std::size_t words);

    WordLoop trans_bit_byte;
    WordLoop untrans_bit_byte;
};

// The build of a vector level. The filter runs the build of the process's level; tests run every build the
// processor supports.
const Kernels& kernels_for(SimdLevel level);

}  // namespace qel::codec::filter::bit_shuffle
