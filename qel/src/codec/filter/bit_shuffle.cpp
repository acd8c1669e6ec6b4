// Bit-shuffle filter: byte transposition, then the word loops and row moves, and their per-level builds.
#include "qel/src/codec/filter/bit_shuffle.hpp"

#include <cstring>
#include <initializer_list>

#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "qel/src/codec/filter/shuffle_loops.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::codec::filter::bit_shuffle {

namespace {

// The word loops below are the one source of every level's build (see byte_shuffle.cpp). A step handles K
// words in a local tile of eight rows of K bytes: the bytes of the words are first spread over the rows
// (a byte transposition the compiler vectorises), then the 8 x 8 bit transpose of each word is done across
// the rows with byte-wise shifts, which is transpose8x8 computed for K words at once.

// Exchanges the bits of row a selected by `mask << shift` with the bits of row b selected by `mask`.
template <std::size_t K, unsigned Shift, u8 Mask>
[[gnu::always_inline]] inline void swap_bits(u8 (&rows)[8][K], std::size_t a, std::size_t b) {
    for (std::size_t i = 0; i < K; ++i) {
        const u8 t = ((rows[a][i] >> Shift) ^ rows[b][i]) & Mask;
        rows[b][i] ^= t;
        rows[a][i] ^= u8(t << Shift);
    }
}

// Row k, bit i of lane w becomes row i, bit k of lane w: the 8 x 8 bit transpose of every lane.
template <std::size_t K>
[[gnu::always_inline]] inline void transpose_rows(u8 (&rows)[8][K]) {
    for (std::size_t k = 0; k < 8; k += 2) swap_bits<K, 1, 0x55>(rows, k, k + 1);
    for (std::size_t k : {0, 1, 4, 5}) swap_bits<K, 2, 0x33>(rows, k, k + 2);
    for (std::size_t k = 0; k < 4; ++k) swap_bits<K, 4, 0x0F>(rows, k, k + 4);
}

template <std::size_t K>
[[gnu::always_inline]] inline void trans_bit_byte_body(const u8* in, u8* out, std::size_t words) {
    std::size_t w0 = 0;
    for (; w0 + K <= words; w0 += K) {
        u8 rows[8][K];
        const u8* s = in + 8 * w0;
        for (std::size_t i = 0; i < K; ++i) {
            for (std::size_t k = 0; k < 8; ++k) rows[k][i] = s[8 * i + k];
        }
        transpose_rows<K>(rows);
        for (std::size_t k = 0; k < 8; ++k) std::memcpy(out + k * words + w0, rows[k], K);
    }
    for (; w0 < words; ++w0) {
        std::uint64_t x;
        std::memcpy(&x, in + 8 * w0, 8);
        x = transpose8x8(x);
        for (std::size_t k = 0; k < 8; ++k) out[k * words + w0] = u8(x >> (8 * k));
    }
}

template <std::size_t K>
[[gnu::always_inline]] inline void untrans_bit_byte_body(const u8* in, u8* out, std::size_t words) {
    std::size_t w0 = 0;
    for (; w0 + K <= words; w0 += K) {
        u8 rows[8][K];
        for (std::size_t k = 0; k < 8; ++k) std::memcpy(rows[k], in + k * words + w0, K);
        transpose_rows<K>(rows);
        u8* d = out + 8 * w0;
        for (std::size_t i = 0; i < K; ++i) {
            for (std::size_t k = 0; k < 8; ++k) d[8 * i + k] = rows[k][i];
        }
    }
    for (; w0 < words; ++w0) {
        std::uint64_t x = 0;
        for (std::size_t k = 0; k < 8; ++k) x |= std::uint64_t(in[k * words + w0]) << (8 * k);
        x = transpose8x8(x);
        std::memcpy(out + 8 * w0, &x, 8);
    }
}

// Each level's build: the word loops instantiated inside entries compiled for the level
// (util/simd_builds.hpp), a step being two of the level's vectors of words.
template <SimdLevel L>
constexpr std::size_t STEP_WORDS = 2 * simd::native_vector_bytes(L);

struct TransBitByte {
    template <SimdLevel L>
    static void run(const std::byte* in, std::byte* out, std::size_t words) {
        trans_bit_byte_body<STEP_WORDS<L>>(bytes(in), bytes(out), words);
    }
};

struct UntransBitByte {
    template <SimdLevel L>
    static void run(const std::byte* in, std::byte* out, std::size_t words) {
        untrans_bit_byte_body<STEP_WORDS<L>>(bytes(in), bytes(out), words);
    }
};

using WordSig = void(const std::byte*, std::byte*, std::size_t);
using TransBitByteBuilds = simd::LevelBuilds<TransBitByte, WordSig>;
using UntransBitByteBuilds = simd::LevelBuilds<UntransBitByte, WordSig>;

constexpr Kernels kernels_of(SimdLevel level) {
    return Kernels{TransBitByteBuilds::table[level], UntransBitByteBuilds::table[level]};
}

// In level-code order.
constexpr Kernels KERNELS[simd::LEVEL_COUNT] = {kernels_of(simd::ALL_LEVELS[0]), kernels_of(simd::ALL_LEVELS[1]),
                                                kernels_of(simd::ALL_LEVELS[2]), kernels_of(simd::ALL_LEVELS[3])};

// Checks the arguments of a bit step and gives back the transformed byte count m * c.
std::size_t check_step(std::size_t in_len, std::size_t out_len, std::size_t m, std::size_t c) {
    QEL_ASSERT(m % 8 == 0, "assertion failed: element count is a multiple of 8");
    QEL_ASSERT(c >= 1, "assertion failed: element size is at least 1");
    QEL_ASSERT(m <= in_len / c, "assertion failed: input holds every element");
    QEL_ASSERT(out_len >= m * c, "assertion failed: output holds every element");
    return m * c;
}

// The transformed part of a run: the bytes of its first m elements in the source, the destination and the
// scratch rows.
struct Head {
    std::span<const std::byte> src;
    std::span<std::byte> dst;
    std::span<std::byte> rows;
    std::size_t m;
};

Head head_of(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
             std::span<std::byte> scratch) {
    QEL_ASSERT(src.size() == dst.size(), "assertion failed: source and destination have equal lengths");
    QEL_ASSERT(itemsize >= 1, "assertion failed: element size is at least 1");
    const std::size_t m = src.size() / itemsize / 8 * 8;
    const std::size_t head = m * itemsize;
    QEL_ASSERT(scratch.size() >= head, "assertion failed: scratch buffer holds the transformed bytes");
    return {src.first(head), dst.first(head), scratch.first(head), m};
}

void copy_tail(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t head) {
    if (head < src.size()) std::memcpy(dst.data() + head, src.data() + head, src.size() - head);
}

}  // namespace

const Kernels& kernels_for(SimdLevel level) { return KERNELS[simd::level_code(level)]; }

std::size_t scratch_size(std::size_t len, std::size_t itemsize) {
    QEL_ASSERT(itemsize >= 1, "assertion failed: element size is at least 1");
    return len / itemsize / 8 * 8 * itemsize;
}

void trans_bit_byte(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c,
                    SimdLevel level) {
    const std::size_t len = check_step(in.size(), out.size(), m, c);
    kernels_for(level).trans_bit_byte(in.data(), out.data(), len / 8);
}

void untrans_bit_byte(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c,
                      SimdLevel level) {
    const std::size_t len = check_step(in.size(), out.size(), m, c);
    kernels_for(level).untrans_bit_byte(in.data(), out.data(), len / 8);
}

// Bit row outer, byte position inner: the reads walk the input in order.
void trans_bitrow_eight(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c) {
    check_step(in.size(), out.size(), m, c);
    const std::size_t g = m / 8;
    if (g == 0) return;
    for (std::size_t r = 0; r < 8; ++r) {
        for (std::size_t j = 0; j < c; ++j) std::memcpy(&out[(j * 8 + r) * g], &in[(r * c + j) * g], g);
    }
}

// Byte position outer, bit row inner: the reads walk the input in order.
void untrans_bitrow_eight(std::span<const std::byte> in, std::span<std::byte> out, std::size_t m, std::size_t c) {
    check_step(in.size(), out.size(), m, c);
    const std::size_t g = m / 8;
    if (g == 0) return;
    for (std::size_t j = 0; j < c; ++j) {
        for (std::size_t r = 0; r < 8; ++r) std::memcpy(&out[(r * c + j) * g], &in[(j * 8 + r) * g], g);
    }
}

void encode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            std::span<std::byte> scratch, SimdLevel level) {
    const Head h = head_of(src, dst, itemsize, scratch);
    // dst serves as working storage between the steps.
    byte_shuffle::encode(h.src, h.dst, itemsize, level);
    trans_bit_byte(h.dst, h.rows, h.m, itemsize, level);
    trans_bitrow_eight(h.rows, h.dst, h.m, itemsize);
    copy_tail(src, dst, h.src.size());
}

void decode(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
            std::span<std::byte> scratch, SimdLevel level) {
    const Head h = head_of(src, dst, itemsize, scratch);
    untrans_bitrow_eight(h.src, h.dst, h.m, itemsize);
    untrans_bit_byte(h.dst, h.rows, h.m, itemsize, level);
    byte_shuffle::decode(h.rows, h.dst, itemsize, level);
    copy_tail(src, dst, h.src.size());
}

namespace {

// The scratch rows come from the caller's pool; the buffer goes back when the call ends or unwinds.
util::buf_pool::PoolBuf scratch_from(util::buf_pool::BufferPool& pool, std::size_t len, std::size_t itemsize) {
    return pool.get(scratch_size(len, itemsize), dtype::Alignment::of(16));
}

std::span<std::byte> scratch_span(const util::buf_pool::PoolBuf& buf) {
    return {reinterpret_cast<std::byte*>(buf.data()), buf.capacity()};
}

}  // namespace

void BitShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                              util::buf_pool::BufferPool& pool) const {
    QEL_ASSERT(src.size() == dst.size(), "assertion failed: source and destination have equal lengths");
    const auto scratch = scratch_from(pool, src.size(), dtype.itemsize());
    bit_shuffle::encode(src, dst, dtype.itemsize(), scratch_span(scratch), simd_level());
}

void BitShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                              util::buf_pool::BufferPool& pool) const {
    QEL_ASSERT(src.size() == dst.size(), "assertion failed: source and destination have equal lengths");
    const auto scratch = scratch_from(pool, src.size(), dtype.itemsize());
    bit_shuffle::decode(src, dst, dtype.itemsize(), scratch_span(scratch), simd_level());
}

}  // namespace qel::codec::filter::bit_shuffle
