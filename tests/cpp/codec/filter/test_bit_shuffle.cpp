// Bit-shuffle filter: output against a bit-by-bit model, round trips, the word loops and worked examples.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qel/src/codec/filter/bit_shuffle.hpp"
#include "qel/src/error.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

namespace bits = qel::codec::filter::bit_shuffle;
using Bytes = std::vector<std::byte>;

// Spaces are skipped wherever a byte would start, and each byte then takes exactly two digits, so
// "01 0a" gives the bytes 1 and 10. An empty text gives an empty vector.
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

// The generator is seeded by the caller, so a failing case sees the same bytes on every run.
Bytes random_bytes(std::size_t len, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

// Bits are numbered from the least significant end of each byte, so q = 10 is bit 2 of byte 1.
bool get_bit(const Bytes& v, std::size_t q) { return (std::to_integer<unsigned>(v[q / 8]) >> (q % 8)) & 1; }
// This only ORs, so the target bits must be zero beforehand; model_encode clears them for that
// reason.
void set_bit(Bytes& v, std::size_t q) { v[q / 8] |= std::byte(1u << (q % 8)); }

// The model: bit p of element e (e < m) lands at bit p * m + e; everything after the m elements is copied.
Bytes model_encode(const Bytes& src, std::size_t c) {
    // Whole elements, rounded down to a multiple of 8 so that each bit plane fills whole bytes.
    // With 18 bytes and c = 2 there are 9 elements, m is 8, and the last 2 bytes stay as copied.
    const std::size_t m = src.size() / c / 8 * 8;
    Bytes out(src.begin(), src.end());
    // Only the first m * c bytes are cleared; the tail keeps the bytes copied from the source.
    std::fill(out.begin(), out.begin() + std::ptrdiff_t(m * c), std::byte{0});
    // For c = 2 and m = 8, the top bit of element 7 is p = 15, which lands at bit 15 * 8 + 7 =
    // 127, the top bit of byte 15.
    for (std::size_t e = 0; e < m; ++e)
        for (std::size_t p = 0; p < 8 * c; ++p)
            if (get_bit(src, e * 8 * c + p)) set_bit(out, p * m + e);
    return out;
}

// Runs one direction with a scratch buffer full of stale bytes, on buffers that start `offset` bytes in.
Bytes run(bool forward, const Bytes& src, std::size_t c, std::size_t offset, std::byte stale) {
    // One extra byte follows the destination as a guard, and the first `offset` bytes shift the
    // start off its alignment.
    Bytes in(src.size() + offset), out(src.size() + offset + 1, std::byte{0xA5});
    std::copy(src.begin(), src.end(), in.begin() + std::ptrdiff_t(offset));
    // The run handed over is exactly scratch_size long, and the stale fill makes any result that
    // depends on old scratch contents differ from the expected bytes.
    Bytes scratch(bits::scratch_size(src.size(), c) + offset, stale);
    const auto in_run = std::span<const std::byte>(in).subspan(offset);
    const auto out_run = std::span<std::byte>(out).subspan(offset, src.size());
    const auto scratch_run = std::span<std::byte>(scratch).subspan(offset);
    if (forward)
        bits::encode(in_run, out_run, c, scratch_run);
    else
        bits::decode(in_run, out_run, c, scratch_run);
    // The guard byte changes if the filter writes just past the end of its destination.
    EXPECT_EQ(out.back(), std::byte{0xA5});
    return Bytes(out.begin() + std::ptrdiff_t(offset), out.end() - 1);
}

using qel_test::panic_message;

TEST(BitShuffle, Transpose8x8MovesEachBitAcrossTheDiagonal) {
    // Bit i of byte k must move to bit k of byte i. Single-bit inputs cover all 64 positions.
    for (unsigned k = 0; k < 8; ++k) {
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(bits::transpose8x8(std::uint64_t{1} << (8 * k + i)), std::uint64_t{1} << (8 * i + k));
        }
    }
    // Random words have many bits set at once, which the single-bit inputs above never do.
    // Transposing twice must restore the word.
    std::mt19937_64 rng(7);
    for (int r = 0; r < 100; ++r) {
        const std::uint64_t x = rng();
        EXPECT_EQ(bits::transpose8x8(bits::transpose8x8(x)), x);
    }
}

TEST(BitShuffle, WorkedExamples) {
    struct Row {
        std::size_t c;
        const char* src;
        const char* encoded;
    };
    // In the first row the ten one-byte elements give m = 8, so 09 0a are copied. Plane 0 collects
    // bit 0 of the values 1 to 8, which is set in elements 0, 2, 4 and 6, giving 55; bit 3 is set
    // only in the value 8, element 7, giving 80.
    const Row rows[] = {
        {1, "01 02 03 04 05 06 07 08 09 0a", "55 66 78 80 00 00 00 00 09 0a"},
        {2, "01 00 02 00 03 00 04 00 05 00 06 00 07 00 00 80", "55 66 78 00 00 00 00 00 00 00 00 00 00 00 00 80"},
        {2, "01 00 02 00 03 00 04 00 05 00 06 00 07 00 00 80 34 12",
         "55 66 78 00 00 00 00 00 00 00 00 00 00 00 00 80 34 12"},
        {1, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", "aa aa cc cc f0 f0 00 ff 00 00 00 00 00 00 00 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.src);
        const Bytes src = hex(row.src), encoded = hex(row.encoded);
        EXPECT_EQ(run(true, src, row.c, 0, std::byte{0}), encoded);
        EXPECT_EQ(run(false, encoded, row.c, 0, std::byte{0}), src);
    }
}

// The intermediate bytes of the second worked example: the word step gives eight rows of two bytes.
TEST(BitShuffle, WordStepOfWorkedExample) {
    // The low bytes of the eight elements come first, then their high bytes, making two words of
    // eight bytes.
    const Bytes transposed = hex("01 02 03 04 05 06 07 00 00 00 00 00 00 00 00 80");
    const Bytes rows = hex("55 00 66 00 78 00 00 00 00 00 00 00 00 00 00 80");
    Bytes out(16);
    // Row k holds byte k of each transposed word. The second word has only its top bit set, which
    // lies on the diagonal, so its 80 ends up in the last row, second column.
    bits::trans_bit_byte(transposed, out, 8, 2);
    EXPECT_EQ(out, rows);
    bits::untrans_bit_byte(rows, out, 8, 2);
    EXPECT_EQ(out, transposed);
}

// Word counts around the vector step of the word loops: every word against transpose8x8.
TEST(BitShuffle, WordLoopsMatchTransposePerWord) {
    for (std::size_t words = 0; words <= 100; ++words) {
        SCOPED_TRACE(words);
        const Bytes in = random_bytes(8 * words, words);
        Bytes expected(in.size());
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t x;
            std::memcpy(&x, &in[8 * w], 8);
            x = bits::transpose8x8(x);
            // Byte k of the transposed word goes to row k, column w. With 3 words, byte 2 of word
            // 1 is at 2 * 3 + 1 = 7.
            for (std::size_t k = 0; k < 8; ++k) expected[k * words + w] = std::byte(x >> (8 * k));
        }
        Bytes out(in.size()), back(in.size());
        bits::trans_bit_byte(in, out, 8 * words, 1);
        ASSERT_EQ(out, expected);
        bits::untrans_bit_byte(out, back, 8 * words, 1);
        ASSERT_EQ(back, in);
    }
}

// Element sizes of scalars, sub-arrays and structs; counts below, at and around multiples of 8 and the word
// step; odd trailing bytes; unaligned buffers; stale scratch contents.
TEST(BitShuffle, MatchesBitModelAndRoundTrips) {
    const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 33};
    const std::size_t counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 264, 1000};
    for (std::size_t c : sizes) {
        for (std::size_t n : counts) {
            // A tail of c - 1 bytes is the longest partial element possible. For c = 1 both values
            // are 0 and the case simply repeats.
            for (std::size_t extra : {std::size_t{0}, c - 1}) {
                for (std::size_t offset : {0, 1}) {
                    SCOPED_TRACE(testing::Message()
                                 << "c=" << c << " n=" << n << " extra=" << extra << " offset=" << offset);
                    const Bytes src = random_bytes(c * n + extra, c * 10000 + n * 10 + extra);
                    const Bytes encoded = run(true, src, c, offset, std::byte{0x5A});
                    ASSERT_EQ(encoded, model_encode(src, c));
                    // Decoding gets a different stale fill from encoding, so neither direction can
                    // lean on what the other left in scratch.
                    ASSERT_EQ(run(false, encoded, c, offset, std::byte{0xC3}), src);
                }
            }
        }
    }
}

TEST(BitShuffle, LargestElementSize) {
    // Nine elements give m = 8, so the ninth element and the 3 extra bytes, 65538 bytes in all,
    // must be copied unchanged.
    const std::size_t c = 65535;
    const Bytes src = random_bytes(9 * c + 3, 1);
    const Bytes encoded = run(true, src, c, 0, std::byte{0x11});
    EXPECT_EQ(encoded, model_encode(src, c));
    EXPECT_EQ(run(false, encoded, c, 0, std::byte{0x22}), src);
}

TEST(BitShuffle, UniformInputsGiveUniformPlanes) {
    const Bytes zeros(4 * 64);
    // Scratch is filled with ones here, so a stale byte leaking into the output would show up
    // against the zeros.
    EXPECT_EQ(run(true, zeros, 4, 0, std::byte{0xFF}), zeros);

    // 64 equal u32 elements: plane p (8 bytes) is all ones exactly where bit p of the value is set.
    const std::uint32_t value = 0xDEADBEEF;
    Bytes same(4 * 64);
    for (std::size_t e = 0; e < 64; ++e) std::memcpy(&same[4 * e], &value, 4);
    const Bytes encoded = run(true, same, 4, 0, std::byte{0});
    // The lowest hex digit, F, makes planes 0 to 3 all ones, while the next digit, E, has its low
    // bit clear, so plane 4 is all zeros.
    for (std::size_t p = 0; p < 32; ++p) {
        const std::byte plane_byte = ((value >> p) & 1) ? std::byte{0xFF} : std::byte{0};
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(encoded[p * 8 + k], plane_byte) << "p=" << p;
    }
}

TEST(BitShuffle, ScratchSizeIsTheTransformedBytes) {
    struct Row {
        std::size_t len, c, expected;
    };
    // 19 bytes of two-byte elements hold 9 elements, of which 8 are transformed, so 16 bytes are
    // needed; 15 bytes hold only 7 elements and need none.
    const Row rows[] = {{0, 1, 0}, {7, 1, 0}, {10, 1, 8}, {19, 2, 16}, {15, 2, 0}, {24 * 3 + 2, 3, 24 * 3}};
    for (const Row& row : rows) EXPECT_EQ(bits::scratch_size(row.len, row.c), row.expected);
}

TEST(BitShuffle, BrokenPreconditionsAreFatal) {
    // Each call breaks one precondition. The small scratch is one byte short of the 16 that eight
    // two-byte elements need.
    Bytes sixteen(16), seventeen(17), scratch(16), small_scratch(15);
    EXPECT_EQ(panic_message([&] { bits::encode(sixteen, seventeen, 1, scratch); }),
              "assertion failed: source and destination have equal lengths");
    EXPECT_EQ(panic_message([&] { bits::decode(sixteen, sixteen, 0, scratch); }),
              "assertion failed: element size is at least 1");
    EXPECT_EQ(panic_message([&] { bits::encode(sixteen, sixteen, 2, small_scratch); }),
              "assertion failed: scratch buffer holds the transformed bytes");
}

}  // namespace
