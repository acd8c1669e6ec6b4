// Differential checks of one element-wise pipeline's inner loops (see pipeline_diff.hpp).
#include "tests/cpp/support/pipeline_diff.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace qel::testing::pipeline_diff {

namespace {

// Runs one layout variant over n elements: leaf k reads its input copied at stride (k even ? 2 : −1) × its
// size when inputs are strided; the output is written at stride 3 × its size when strided. The result comes
// back contiguous in `out`.
void run_layout(const PipelineUnderTest& p, bool in_contig, bool out_contig, std::span<const std::byte* const> inputs,
                std::byte* out, std::size_t n) {
    const std::size_t out_size = p.out_elem_size;
    // One extra element on each side, so that a misplaced access stays inside the buffer and shows up as a
    // wrong value rather than a crash.
    std::vector<std::vector<std::byte>> strided(p.inputs.size());
    std::vector<const std::byte*> first(p.inputs.size());
    std::vector<std::ptrdiff_t> strides(p.inputs.size());
    for (std::size_t k = 0; k < p.inputs.size(); ++k) {
        const std::size_t s = p.inputs[k].elem_size;
        if (in_contig) {
            first[k] = inputs[k];
            strides[k] = static_cast<std::ptrdiff_t>(s);
            continue;
        }
        const std::ptrdiff_t factor = k % 2 == 0 ? 2 : -1;
        strided[k].assign((n * 2 + 2) * s, std::byte{0x5a});
        std::byte* start = strided[k].data() + (factor > 0 ? s : n * s);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(start + static_cast<std::ptrdiff_t>(i) * factor * static_cast<std::ptrdiff_t>(s),
                        inputs[k] + i * s, s);
        }
        first[k] = start;
        strides[k] = factor * static_cast<std::ptrdiff_t>(s);
    }
    const std::size_t out_step = out_contig ? out_size : 3 * out_size;
    std::vector<std::byte> dest(n * out_step + out_size, std::byte{0xa5});
    // A contiguous variant must not read the output stride: hand it a wrong one.
    const Run run{first, strides, dest.data(), out_contig ? 7 * out_size : out_step, n};
    p.run_variant(p.pipeline, in_contig, out_contig, run);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * out_size, dest.data() + i * out_step, out_size);
}

// The runs of an evaluation in place: the output written exactly over leaf k's input, through every level build
// and through the strided variant with the output and that leaf at one stride (twice the element size), the
// other leaves contiguous. Each must give the baseline's result over separate memory, `expected`.
void check_in_place(const PipelineUnderTest& p, std::size_t k, std::span<const std::byte* const> inputs,
                    const std::vector<std::byte>& expected, std::size_t n, int& reports) {
    const std::size_t size = p.out_elem_size;
    std::vector<std::ptrdiff_t> strides;
    for (const level_diff::Stream& stream : p.inputs) strides.push_back(static_cast<std::ptrdiff_t>(stream.elem_size));
    const auto compare = [&](const std::string& run_name, const std::byte* got, std::size_t step) {
        for (std::size_t i = 0; i < n && reports < 12; ++i) {
            const std::byte* e = expected.data() + i * size;
            const std::byte* g = got + i * step;
            if (p.same ? p.same(e, g) : std::memcmp(e, g, size) == 0) continue;
            ADD_FAILURE() << fmt::format("{}: {} over leaf {} in place differs from the baseline at element {} of {}",
                                         p.name, run_name, k, i, n);
            ++reports;
            return;
        }
    };
    std::vector<const std::byte*> first(inputs.begin(), inputs.end());
    for (util::simd::SimdLevel level : level_diff::supported_levels()) {
        std::vector<std::byte> shared(inputs[k], inputs[k] + n * size);
        shared.push_back(std::byte{0});
        first[k] = shared.data();
        p.run_build(p.pipeline, level, Run{first, strides, shared.data(), 0, n});
        compare(std::string(util::simd::level_name(level)), shared.data(), size);
    }
    std::vector<std::byte> spread(n * 2 * size + size, std::byte{0x5a});
    for (std::size_t i = 0; i < n; ++i) std::memcpy(spread.data() + i * 2 * size, inputs[k] + i * size, size);
    first[k] = spread.data();
    strides[k] = static_cast<std::ptrdiff_t>(2 * size);
    p.run_variant(p.pipeline, false, false, Run{first, strides, spread.data(), 2 * size, n});
    compare("strided inputs, strided output", spread.data(), 2 * size);
}

}  // namespace

void check_pipeline(const PipelineUnderTest& p) {
    const std::size_t out_size = p.out_elem_size;
    std::vector<std::ptrdiff_t> contiguous_strides;
    for (const level_diff::Stream& stream : p.inputs) {
        contiguous_strides.push_back(static_cast<std::ptrdiff_t>(stream.elem_size));
    }

    level_diff::Family family{
        .name = p.name,
        .inputs = p.inputs,
        .out_elem_size = out_size,
        .widest_bytes = p.widest_bytes,
        .run = [&p, &contiguous_strides](
                   util::simd::SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                   std::size_t n) { p.run_build(p.pipeline, level, Run{in, contiguous_strides, out, 0, n}); },
        .same = p.same,
    };
    level_diff::check_levels_against_baseline(family);

    std::mt19937_64 rng(0x5eed ^ p.name.size());
    int reports = 0;
    for (std::size_t n : level_diff::lengths(p.widest_bytes)) {
        std::vector<std::vector<std::byte>> data;
        std::vector<const std::byte*> ptrs;
        for (const level_diff::Stream& stream : p.inputs) {
            data.emplace_back(n * stream.elem_size + 1);
            stream.fill(data.back().data(), n, rng);
        }
        for (const auto& d : data) ptrs.push_back(d.data());
        std::vector<std::byte> expected(n * out_size + 1);
        p.run_build(p.pipeline, util::simd::SimdLevel::Baseline, Run{ptrs, contiguous_strides, expected.data(), 0, n});

        const std::array<std::pair<const char*, std::pair<bool, bool>>, 4> variants = {{
            {"contiguous inputs, contiguous output", {true, true}},
            {"contiguous inputs, strided output", {true, false}},
            {"strided inputs, contiguous output", {false, true}},
            {"strided inputs, strided output", {false, false}},
        }};
        for (const auto& [variant_name, layout] : variants) {
            std::vector<std::byte> got(n * out_size + 1);
            run_layout(p, layout.first, layout.second, ptrs, got.data(), n);
            for (std::size_t i = 0; i < n && reports < 12; ++i) {
                const std::byte* e = expected.data() + i * out_size;
                const std::byte* g = got.data() + i * out_size;
                if (p.same ? p.same(e, g) : std::memcmp(e, g, out_size) == 0) continue;
                ADD_FAILURE() << fmt::format("{}: {} differs from the baseline at element {} of {}", p.name,
                                             variant_name, i, n);
                ++reports;
                break;
            }
        }
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            if (p.inputs[k].elem_size == out_size) check_in_place(p, k, ptrs, expected, n, reports);
        }
    }
}

}  // namespace qel::testing::pipeline_diff
