// Differential harness for per-level builds (see level_diff.hpp).
#include "tests/cpp/support/level_diff.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>

namespace qel::testing::level_diff {

namespace {

using util::simd::ALL_LEVELS;
using util::simd::level_name;

constexpr std::size_t ALIGN = 64;
// Bytes checked on each side of a payload; a stray write that lands farther out than the margin is
// not seen by guards_intact.
constexpr std::size_t GUARD = 64;
constexpr std::byte CANARY{0xa5};
constexpr std::size_t MAX_STREAMS = 4;  // three inputs and the output
// Tested once per length and misalignment row, so the case that crosses the limit still finishes
// and the total can end a little above 12.
constexpr int MAX_REPORTS = 12;

// Byte offsets past a 64-byte boundary, per stream (inputs in order, then the output), so that
// buffers start at odd and mutually different addresses.
constexpr std::array<std::array<std::size_t, MAX_STREAMS>, 4> MISALIGNMENTS = {{
    {0, 0, 0, 0},
    {1, 3, 5, 7},
    {7, 1, 13, 2},
    {4, 12, 2, 33},
}};

// A buffer with guard bytes on both sides, its payload starting `offset` bytes past an aligned address.
class GuardedBuf {
public:
    // The extra ALIGN bytes pay for rounding the start up, which can skip up to 63 bytes; without
    // them the rear guard could shrink below GUARD. The payload begins as canary bytes too.
    GuardedBuf(std::size_t payload, std::size_t offset)
        : storage_(GUARD + offset + payload + GUARD + ALIGN, CANARY), payload_(payload) {
        auto addr = reinterpret_cast<std::uintptr_t>(storage_.data()) + GUARD;
        // Kept as an index into storage_, not a pointer. With storage at an address 16 past a
        // boundary and offset 7: 16 + 64 = 80 rounds up to 128, plus 7 is 135, less 16 gives
        // start_ = 119, leaving 80 bytes behind the payload.
        start_ = (addr + ALIGN - 1) / ALIGN * ALIGN + offset - reinterpret_cast<std::uintptr_t>(storage_.data());
    }
    std::byte* data() { return storage_.data() + start_; }
    const std::byte* data() const { return storage_.data() + start_; }
    std::size_t size() const { return payload_; }
    // Whether every byte outside the payload still holds the canary.
    bool guards_intact() const {
        auto untouched = [](std::byte b) { return b == CANARY; };
        return std::all_of(storage_.begin(), storage_.begin() + start_, untouched) &&
               std::all_of(storage_.begin() + start_ + payload_, storage_.end(), untouched);
    }

private:
    std::vector<std::byte> storage_;
    std::size_t start_ = 0;
    std::size_t payload_ = 0;
};

// Bytes print in memory order, so on a little-endian machine the float 1.0 reads 0000803f.
std::string hex(const std::byte* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", static_cast<unsigned>(p[i]));
    return s;
}

// FNV-1a over the name: a family draws the same inputs on every run, so a reported difference can
// be reproduced.
std::uint64_t seed_of(const std::string& name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

}  // namespace

std::vector<std::size_t> lengths(std::size_t widest_bytes) {
    std::vector<std::size_t> out = {0, 1, 8192, 20000};
    for (SimdLevel level : ALL_LEVELS) {
        // A block is four vectors of the widest element: 32-byte vectors and 8-byte elements give
        // 16, hence lengths 15, 16, 17 and 35. widest_bytes must not exceed four vectors, or b is
        // 0 and b - 1 wraps around.
        std::size_t b = 4 * util::simd::native_vector_bytes(level) / widest_bytes;
        out.insert(out.end(), {b - 1, b, b + 1, 2 * b + 3});
    }
    // unique drops only neighbouring duplicates, so the sort must come first; levels with equal
    // vector widths repeat the same lengths.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<SimdLevel> supported_levels() {
    std::vector<SimdLevel> out = {SimdLevel::Baseline};
    for (SimdLevel level : {SimdLevel::Sse42, SimdLevel::Avx2, SimdLevel::Avx512})
        if (util::simd::level_supported(level)) out.push_back(level);
    return out;
}

std::vector<SimdLevel> check_levels_against_baseline(const Family& family) {
    // The last offset column belongs to the output, which leaves three for inputs; a zero widest
    // size would divide by zero in lengths.
    if (family.inputs.size() >= MAX_STREAMS || family.widest_bytes == 0) {
        ADD_FAILURE() << family.name << ": at most 3 inputs and a non-zero widest element size";
        return {};
    }
    std::vector<SimdLevel> levels = supported_levels();
    // One generator runs through all cases, so a case's inputs depend on the draws before it;
    // adding or reordering lengths or rows changes the data of later cases.
    std::mt19937_64 rng(seed_of(family.name));
    const std::size_t out_size = family.out_elem_size;
    int reports = 0;
    auto report = [&reports](const std::string& text) {
        ADD_FAILURE() << text;
        ++reports;
    };

    for (std::size_t n : lengths(family.widest_bytes)) {
        for (std::size_t m = 0; m < MISALIGNMENTS.size(); ++m) {
            if (reports >= MAX_REPORTS) return levels;
            const auto& offsets = MISALIGNMENTS[m];
            std::vector<GuardedBuf> inputs;
            std::vector<const std::byte*> input_ptrs;
            for (std::size_t s = 0; s < family.inputs.size(); ++s) {
                const Stream& stream = family.inputs[s];
                inputs.emplace_back(n * stream.elem_size, offsets[s]);
                stream.fill(inputs.back().data(), n, rng);
            }
            for (const GuardedBuf& b : inputs) input_ptrs.push_back(b.data());
            const std::size_t out_offset = offsets[MAX_STREAMS - 1];
            const std::string where = fmt::format("{}: n={} misalignment row {}", family.name, n, m);

            // Expected and got share the same output offset, so both builds face the same
            // misalignment.
            GuardedBuf expected(n * out_size, out_offset);
            family.run(SimdLevel::Baseline, input_ptrs, expected.data(), n);
            if (!expected.guards_intact()) report(where + ": baseline build wrote outside its output");

            for (SimdLevel level : levels) {
                if (level == SimdLevel::Baseline) continue;
                const std::string build = fmt::format("{}: {} build", where, level_name(level));
                GuardedBuf got(n * out_size, out_offset);
                family.run(level, input_ptrs, got.data(), n);
                if (!got.guards_intact()) report(build + " wrote outside its output");
                for (std::size_t i = 0; i < n; ++i) {
                    const std::byte* e = expected.data() + i * out_size;
                    const std::byte* g = got.data() + i * out_size;
                    // Without a family comparison the test is bitwise: zeros of different sign or
                    // NaNs with different payloads count as differences.
                    bool same = family.same ? family.same(e, g) : std::memcmp(e, g, out_size) == 0;
                    if (same) continue;
                    report(fmt::format("{} differs at element {}: baseline {}, got {}", build, i, hex(e, out_size),
                                       hex(g, out_size)));
                    break;  // the first difference of each build and case
                }
            }
            // Inputs are shared by all builds and checked once after them, so this report cannot
            // name the build.
            for (const GuardedBuf& b : inputs)
                if (!b.guards_intact()) report(where + ": a build wrote outside an input");
        }
    }
    return levels;
}

}  // namespace qel::testing::level_diff
