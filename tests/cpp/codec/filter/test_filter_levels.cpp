// The filters' vector-level builds: every build the processor supports against the baseline, and round trips
// that encode at one level and decode at another.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qel/src/codec/filter/bit_shuffle.hpp"
#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

namespace bs = qel::codec::filter::byte_shuffle;
namespace bits = qel::codec::filter::bit_shuffle;
namespace diff = qel::testing::level_diff;
using qel::SimdLevel;
using qel::util::simd::level_name;
using Bytes = std::vector<std::byte>;

// Scalars, sub-arrays and struct sizes: the copy, the four specialised sizes and generic ones.
constexpr std::size_t ELEMENT_SIZES[] = {1, 2, 3, 4, 5, 8, 12, 16, 17, 32};

diff::Stream random_elements(std::size_t size) {
    return diff::Stream{size, [size](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
                            for (std::size_t i = 0; i < n * size; ++i) dst[i] = std::byte(rng());
                        }};
}

std::span<const std::byte> run_of(const std::byte* p, std::size_t len) { return {p, len}; }
std::span<std::byte> run_of(std::byte* p, std::size_t len) { return {p, len}; }

// One direction of a filter at a level over n elements of s bytes.
using Direction = void (*)(SimdLevel level, const std::byte* in, std::byte* out, std::size_t n, std::size_t s);

void byte_encode(SimdLevel level, const std::byte* in, std::byte* out, std::size_t n, std::size_t s) {
    bs::encode(run_of(in, n * s), run_of(out, n * s), s, level);
}
void byte_decode(SimdLevel level, const std::byte* in, std::byte* out, std::size_t n, std::size_t s) {
    bs::decode(run_of(in, n * s), run_of(out, n * s), s, level);
}
void bit_encode(SimdLevel level, const std::byte* in, std::byte* out, std::size_t n, std::size_t s) {
    Bytes scratch(bits::scratch_size(n * s, s));
    bits::encode(run_of(in, n * s), run_of(out, n * s), s, scratch, level);
}
void bit_decode(SimdLevel level, const std::byte* in, std::byte* out, std::size_t n, std::size_t s) {
    Bytes scratch(bits::scratch_size(n * s, s));
    bits::decode(run_of(in, n * s), run_of(out, n * s), s, scratch, level);
}

struct FilterDirection {
    const char* name;
    Direction run;
};

constexpr FilterDirection DIRECTIONS[] = {
    {"byte-shuffle encode", byte_encode},
    {"byte-shuffle decode", byte_decode},
    {"bit-shuffle encode", bit_encode},
    {"bit-shuffle decode", bit_decode},
};

// Whole filters (block loops, element loops, bit steps) at every level, byte for byte against the baseline,
// over the harness's lengths and misaligned buffers.
TEST(SimdFilters, EveryBuildMatchesBaseline) {
    for (const FilterDirection& direction : DIRECTIONS) {
        for (std::size_t s : ELEMENT_SIZES) {
            const Direction run = direction.run;
            diff::check_levels_against_baseline(diff::Family{
                .name = fmt::format("{} s={}", direction.name, s),
                .inputs = {random_elements(s)},
                .out_elem_size = s,
                .widest_bytes = s,
                .run = [run, s](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                                std::size_t n) { run(level, in[0], out, n, s); },
            });
        }
    }
}

// The word loops of the bit steps on their own, over word counts around every level's step.
TEST(SimdFilters, BitWordLoopsMatchBaseline) {
    using WordLoop = void (*)(std::span<const std::byte>, std::span<std::byte>, std::size_t, std::size_t, SimdLevel);
    const std::pair<const char*, WordLoop> loops[] = {
        {"trans_bit_byte", bits::trans_bit_byte},
        {"untrans_bit_byte", bits::untrans_bit_byte},
    };
    for (const auto& [name, loop] : loops) {
        diff::check_levels_against_baseline(diff::Family{
            .name = name,
            .inputs = {random_elements(8)},
            .out_elem_size = 8,
            .widest_bytes = 1,
            // n words are 8 n one-byte elements; rows are n bytes each.
            .run = [loop](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                          std::size_t n) { loop(run_of(in[0], 8 * n), run_of(out, 8 * n), 8 * n, 1, level); },
        });
    }
}

Bytes random_bytes(std::size_t len, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = std::byte(rng());
    return out;
}

// Encoded at one level, decoded at another: every pair of supported levels, element size x count (with odd
// trailing bytes for the bit shuffle) x alignment of source and destination.
TEST(SimdFilters, RoundTripsMixingLevels) {
    const std::vector<SimdLevel> levels = diff::supported_levels();
    const std::size_t counts[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1000};
    for (std::size_t s : ELEMENT_SIZES) {
        for (std::size_t n : counts) {
            for (bool bit : {false, true}) {
                // The bit shuffle copies a partial element at the end; the byte shuffle never gets one.
                const std::size_t len = n * s + (bit ? s / 2 : 0);
                for (std::size_t offset : {0, 1, 5}) {
                    const Bytes src = random_bytes(len, s * 10007 + n * 13 + offset);
                    Bytes in(len + offset), encoded(len + offset), decoded(len + offset), scratch(len + offset);
                    std::copy(src.begin(), src.end(), in.begin() + std::ptrdiff_t(offset));
                    const auto in_run = std::span<const std::byte>(in).subspan(offset);
                    const auto enc_run = std::span<std::byte>(encoded).subspan(offset);
                    const auto dec_run = std::span<std::byte>(decoded).subspan(offset);
                    const auto scratch_run = std::span<std::byte>(scratch).subspan(offset);
                    Bytes reference;
                    for (SimdLevel enc : levels) {
                        if (bit)
                            bits::encode(in_run, enc_run, s, scratch_run, enc);
                        else
                            bs::encode(in_run, enc_run, s, enc);
                        const Bytes got(enc_run.begin(), enc_run.end());
                        if (reference.empty()) reference = got;
                        ASSERT_EQ(got, reference)
                            << (bit ? "bit" : "byte") << " s=" << s << " n=" << n << " encoded at " << level_name(enc);
                        for (SimdLevel dec : levels) {
                            std::fill(decoded.begin(), decoded.end(), std::byte{0x5A});
                            if (bit)
                                bits::decode(enc_run, dec_run, s, scratch_run, dec);
                            else
                                bs::decode(enc_run, dec_run, s, dec);
                            ASSERT_TRUE(std::equal(dec_run.begin(), dec_run.end(), src.begin()))
                                << (bit ? "bit" : "byte") << " s=" << s << " n=" << n << " offset=" << offset
                                << " encoded at " << level_name(enc) << ", decoded at " << level_name(dec);
                        }
                    }
                }
            }
        }
    }
}

// Without an explicit level the filters run the process's build.
TEST(SimdFilters, DefaultLevelIsTheDetectedOne) {
    const Bytes src = random_bytes(4 * 200 + 3, 9);
    for (std::size_t s : {2, 4, 16}) {
        const std::size_t len = src.size() / s * s;
        Bytes a(len), b(len), scratch(len);
        bs::encode(run_of(src.data(), len), a, s);
        bs::encode(run_of(src.data(), len), b, s, qel::simd_level());
        EXPECT_EQ(a, b);
        bits::encode(src, a = Bytes(src.size()), s, scratch);
        bits::encode(src, b = Bytes(src.size()), s, scratch, qel::simd_level());
        EXPECT_EQ(a, b);
    }
}

}  // namespace
