// Byte-shuffle filter: the plane mapping against a naive model, round trips, the block/element loop split.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "qel/src/error.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

namespace bs = qel::codec::filter::byte_shuffle;
using Bytes = std::vector<std::byte>;

// Digits are read in pairs and spaces between pairs are skipped, so the examples below can be
// written as spaced bytes.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(std::byte(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Each draw of the generator is cut down to its low 8 bits. The same seed and length give the same
// bytes again.
Bytes random_bytes(std::size_t len, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

// Byte b of element i goes to plane b at position i. With s = 4 and n = 3, byte 1 of element 2
// moves from index 9 to 1 * 3 + 2 = 5. The length must be a multiple of s, since bytes of a
// partial element would be left as zeros.
Bytes naive_encode(const Bytes& src, std::size_t s) {
    const std::size_t n = src.size() / s;
    Bytes out(src.size());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t b = 0; b < s; ++b) out[b * n + i] = src[i * s + b];
    return out;
}

// Runs a filter direction on copies placed `offset` bytes into larger buffers, so that unaligned starts are
// exercised, and checks that nothing outside the destination run is touched.
template <class F>
Bytes run_at(F&& direction, const Bytes& src, std::size_t offset) {
    // The whole output starts as A5, including the `offset` bytes before the destination and the
    // one byte after it, so these can serve as guards.
    Bytes in(src.size() + offset), out(src.size() + offset + 1, std::byte{0xA5});
    std::copy(src.begin(), src.end(), in.begin() + std::ptrdiff_t(offset));
    // The destination span is cut to the source length, which leaves the guard byte outside it.
    direction(std::span<const std::byte>(in).subspan(offset), std::span<std::byte>(out).subspan(offset, src.size()));
    for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(out[i], std::byte{0xA5});
    EXPECT_EQ(out.back(), std::byte{0xA5});
    return Bytes(out.begin() + std::ptrdiff_t(offset), out.end() - 1);
}

using qel_test::panic_message;

TEST(ByteShuffle, WorkedExamples) {
    struct Row {
        std::size_t s;
        const char* src;
        const char* encoded;
    };
    // The second row holds the floats 1.0 and 2.0 in little-endian order; their zero low bytes
    // gather at the front and the bytes that differ end up together at the back.
    const Row rows[] = {
        {4, "00 01 02 03 10 11 12 13 20 21 22 23", "00 10 20 01 11 21 02 12 22 03 13 23"},
        {4, "00 00 80 3f 00 00 00 40", "00 00 00 00 80 00 3f 40"},
        {2, "02 01 04 03 06 05", "02 04 06 01 03 05"},
        {3, "01 02 03 04 05 06", "01 04 02 05 03 06"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.src);
        const Bytes src = hex(row.src), encoded = hex(row.encoded);
        Bytes out(src.size());
        bs::encode(src, out, row.s);
        EXPECT_EQ(out, encoded);
        bs::decode(encoded, out, row.s);
        EXPECT_EQ(out, src);
    }
}

// Every element size class (copy, the four specialised sizes, generic ones), counts around the block steps
// of every size, and unaligned buffers.
TEST(ByteShuffle, MatchesPlaneMappingAndRoundTrips) {
    const std::size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 32, 64};
    const std::size_t counts[] = {0,  1,  2,  7,  15,  16,  17,  31,  32,  33,  47,
                                  48, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000};
    for (std::size_t s : sizes) {
        for (std::size_t n : counts) {
            for (std::size_t offset : {0, 1, 3}) {
                SCOPED_TRACE(testing::Message() << "s=" << s << " n=" << n << " offset=" << offset);
                // The seed leaves out the offset, so the same data is run at each alignment and
                // only the buffer position changes.
                const Bytes src = random_bytes(s * n, s * 1000 + n);
                const Bytes expected = naive_encode(src, s);
                const Bytes encoded = run_at([&](auto in, auto out) { bs::encode(in, out, s); }, src, offset);
                ASSERT_EQ(encoded, expected);
                const Bytes decoded = run_at([&](auto in, auto out) { bs::decode(in, out, s); }, encoded, offset);
                ASSERT_EQ(decoded, src);
            }
        }
    }
}

// A part of a run decoded on its own: every element size class, parts around the block steps, at the run's start,
// middle and end, and nothing outside the part's destination touched.
TEST(ByteShuffle, DecodesAPartOfARun) {
    const std::size_t sizes[] = {1, 2, 3, 4, 8, 12, 16, 17};
    for (const qel::SimdLevel level : qel::util::simd::ALL_LEVELS) {
        // A level the processor lacks must be skipped, because its kernels could use instructions
        // that cannot run here.
        if (!qel::util::simd::level_supported(level)) continue;
        SCOPED_TRACE(qel::util::simd::level_name(level));
        for (std::size_t s : sizes) {
            for (std::size_t n : {std::size_t{1}, std::size_t{97}, std::size_t{1000}}) {
                const Bytes src = random_bytes(s * n, s * 7 + n);
                const Bytes encoded = naive_encode(src, s);
                // Starting at n leaves room only for the empty part. For n = 1 some of these
                // starts coincide, which only repeats cases.
                for (std::size_t first : {std::size_t{0}, std::size_t{1}, n / 3, n - 1, n}) {
                    for (std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{600}, n}) {
                        // Testing first > n before subtracting keeps n - first from wrapping
                        // around, as these are unsigned.
                        if (first > n || m > n - first) continue;
                        SCOPED_TRACE(testing::Message() << "s=" << s << " n=" << n << " first=" << first << " m=" << m);
                        // The expected result is elements first to first + m - 1 in their
                        // original, unshuffled layout.
                        const Bytes part(src.begin() + std::ptrdiff_t(first * s),
                                         src.begin() + std::ptrdiff_t((first + m) * s));
                        // run_at is used here for its guarded, misaligned destination. The lambda
                        // ignores the input it is given and reads the whole encoded run, because
                        // the bytes of a part are spread over all s planes.
                        const Bytes got =
                            run_at([&](auto, auto out) { bs::decode_range(encoded, out, s, first, level); }, part, 1);
                        ASSERT_EQ(got, part);
                    }
                }
            }
        }
    }
    // The 16-byte run holds 4 elements of 4 bytes and the output asks for 2. Starting at element 3
    // would need element 4, one past the end.
    Bytes out(8);
    EXPECT_EQ(panic_message([&] { bs::decode_range(random_bytes(16, 1), out, 4, 3); }),
              "assertion failed: the part lies inside the run");
}

TEST(ByteShuffle, LargestElementSize) {
    const std::size_t s = 65535;
    // A count of 0 checks the empty run, and a count of 1 must come out unchanged, as each plane
    // is then a single byte.
    for (std::size_t n : {0, 1, 3}) {
        const Bytes src = random_bytes(s * n, n);
        Bytes encoded(src.size()), decoded(src.size());
        bs::encode(src, encoded, s);
        EXPECT_EQ(encoded, naive_encode(src, s));
        bs::decode(encoded, decoded, s);
        EXPECT_EQ(decoded, src);
    }
}

// The block loop covers whole steps and writes only their elements; the element loop started where the
// block loop stopped writes exactly the rest.
template <std::size_t N>
void check_split(const bs::Kernels& kernels) {
    const std::size_t step = kernels.block_step[bs::block_index<N>()];
    // The counts sit below, at and just above a step, then after several steps. 3 * step - 1
    // leaves step - 1 elements over, the most the element loop has to finish.
    for (std::size_t n : {std::size_t{0}, step - 1, step, step + 1, 3 * step - 1, 3 * step + 5}) {
        SCOPED_TRACE(testing::Message() << "N=" << N << " n=" << n);
        const Bytes src = random_bytes(N * n, n);
        const Bytes expected = naive_encode(src, N);
        const std::byte fill{0xA5};

        // The fill marks the positions the block loop has not written.
        Bytes encoded(src.size(), fill);
        const std::size_t done = kernels.encode_block[bs::block_index<N>()](src.data(), encoded.data(), n);
        // The return value is the number of elements handled, rounded down to whole steps: with a
        // step of 128 and n = 383 it is 256.
        EXPECT_EQ(done, n / step * step);
        for (std::size_t b = 0; b < N; ++b) {
            for (std::size_t i = 0; i < n; ++i) {
                // When encoding, the unwritten elements leave a gap at the end of each of the N
                // planes, so every plane is checked on its own.
                ASSERT_EQ(encoded[b * n + i], i < done ? expected[b * n + i] : fill) << "b=" << b << " i=" << i;
            }
        }
        // The element loop continues at `done` in the same buffer, so any position that both loops
        // miss would still hold the fill.
        kernels.encode_elements(src.data(), encoded.data(), N, n, done);
        EXPECT_EQ(encoded, expected);

        Bytes decoded(src.size(), fill);
        EXPECT_EQ(kernels.decode_block[bs::block_index<N>()](expected.data(), decoded.data(), n, n), done);
        // When decoding, whole elements are written in order, so the untouched bytes form one
        // stretch starting at done * N.
        for (std::size_t i = 0; i < n * N; ++i) ASSERT_EQ(decoded[i], i < done * N ? src[i] : fill) << "i=" << i;
        kernels.decode_elements(expected.data(), decoded.data(), N, n, n, done);
        EXPECT_EQ(decoded, src);
    }
}

// Block-loop steps per level: max(256 / N, vector bytes) for N = 2, 4, 8, 16.
TEST(SimdByteShuffle, BlockLoopAndElementLoopSplit) {
    struct Row {
        qel::SimdLevel level;
        std::size_t steps[4];
    };
    // For N = 8, 256 / 8 = 32 is below the 64 bytes of an AVX-512 vector, so the step rises to 64.
    // For N = 2 the 128 already exceeds each vector width, so it is the same at every level.
    const Row rows[] = {
        {qel::SimdLevel::Baseline, {128, 64, 32, 16}},
        {qel::SimdLevel::Sse42, {128, 64, 32, 16}},
        {qel::SimdLevel::Avx2, {128, 64, 32, 32}},
        {qel::SimdLevel::Avx512, {128, 64, 64, 64}},
    };
    for (const Row& row : rows) {
        if (!qel::util::simd::level_supported(row.level)) continue;
        SCOPED_TRACE(qel::util::simd::level_name(row.level));
        const bs::Kernels& kernels = bs::kernels_for(row.level);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(kernels.block_step[k], row.steps[k]) << "k=" << k;
        check_split<2>(kernels);
        check_split<4>(kernels);
        check_split<8>(kernels);
        check_split<16>(kernels);
    }
}

TEST(ByteShuffle, BrokenPreconditionsAreFatal) {
    Bytes six(6), seven(7);
    struct Row {
        std::span<const std::byte> src;
        std::span<std::byte> dst;
        std::size_t s;
        const char* message;
    };
    // The third row has an element larger than half the run that does not divide it. The last row
    // expects the element size message, so that check has to come before any remainder by s is
    // taken.
    const Row rows[] = {
        {six, seven, 2, "assertion failed: source and destination have equal lengths"},
        {seven, seven, 2, "assertion failed: length is a whole number of elements"},
        {six, six, 4, "assertion failed: length is a whole number of elements"},
        {six, six, 0, "assertion failed: element size is at least 1"},
    };
    // Both directions must reject each row with the same message.
    for (const Row& row : rows) {
        EXPECT_EQ(panic_message([&] { bs::encode(row.src, row.dst, row.s); }), row.message);
        EXPECT_EQ(panic_message([&] { bs::decode(row.src, row.dst, row.s); }), row.message);
    }
}

}  // namespace
