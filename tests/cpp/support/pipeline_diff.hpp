// Differential checks of one element-wise pipeline's inner loops: every level build of its all-contiguous
// loop against the baseline (through the level harness), and the three strided layout variants against
// the all-contiguous baseline, over random bit patterns and edge values, many lengths, misaligned and
// negative strides. Kernel families call check_pipeline_builds once per pipeline type from `Simd...`
// test suites.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/storage/elementwise_pipeline.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace qel::testing::pipeline_diff {

namespace ep = storage::elementwise_pipeline;

// Points every leaf's cursor at its input, contiguous.
template <class P, class... In>
void set_contiguous_cursors(const P& pipeline, std::span<const std::byte* const> inputs) {
    const auto leaves = pipeline.leaves();
    constexpr std::array<std::size_t, sizeof...(In)> sizes = {sizeof(In)...};
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        leaves[k]->set_cursor(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(inputs[k])),
                              static_cast<std::ptrdiff_t>(sizes[k]));
    }
}

// Runs one layout variant over n elements: leaf k reads its input copied at stride (k even ? 2 : −1) ×
// its size when inputs are strided; the output is written at stride 3 × its size when strided. The result
// comes back contiguous in `out`.
template <class P, bool IN_CONTIG, bool OUT_CONTIG, class... In>
void run_variant(const P& pipeline, std::span<const std::byte* const> inputs, std::byte* out, std::size_t n) {
    using T = typename P::Output;
    const auto leaves = pipeline.leaves();
    constexpr std::array<std::size_t, sizeof...(In)> sizes = {sizeof(In)...};
    // One extra element on each side, so that a misplaced access stays inside the buffer and shows up as
    // a wrong value rather than a crash.
    std::vector<std::vector<std::byte>> strided(leaves.size());
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        const std::size_t s = sizes[k];
        if (IN_CONTIG) {
            leaves[k]->set_cursor(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(inputs[k])),
                                  static_cast<std::ptrdiff_t>(s));
            continue;
        }
        const std::ptrdiff_t factor = k % 2 == 0 ? 2 : -1;
        strided[k].assign((n * 2 + 2) * s, std::byte{0x5a});
        std::byte* first = strided[k].data() + (factor > 0 ? s : n * s);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(first + static_cast<std::ptrdiff_t>(i) * factor * static_cast<std::ptrdiff_t>(s),
                        inputs[k] + i * s, s);
        }
        leaves[k]->set_cursor(reinterpret_cast<std::uint8_t*>(first), factor * static_cast<std::ptrdiff_t>(s));
    }
    const std::size_t out_step = OUT_CONTIG ? sizeof(T) : 3 * sizeof(T);
    std::vector<std::byte> dest(n * out_step + sizeof(T), std::byte{0xa5});
    ep::inner_loop<T, P, IN_CONTIG, OUT_CONTIG>(
        pipeline, util::PtrMutNoalias<std::uint8_t>{reinterpret_cast<std::uint8_t*>(dest.data()), dest.size()},
        // A contiguous variant must not read out_stride: hand it a wrong one.
        OUT_CONTIG ? 7 * sizeof(T) : out_step, n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * sizeof(T), dest.data() + i * out_step, sizeof(T));
}

// Every level build against the baseline, then every layout variant against the baseline's contiguous
// result. In... are the element types of the pipeline's leaves, in pipeline order. `inputs` replaces the
// random streams of the leaves (divisors without the values a kernel stops on, say).
template <class P, class... In>
void check_pipeline_builds(const std::string& name, const P& pipeline, level_diff::SameFn same = nullptr,
                           std::vector<level_diff::Stream> inputs = {}) {
    using T = typename P::Output;
    static_assert(sizeof...(In) == P::LEAF_COUNT);
    constexpr std::size_t widest = std::max({sizeof(T), sizeof(In)...});

    level_diff::Family family{
        .name = name,
        .inputs = inputs.empty() ? std::vector<level_diff::Stream>{level_diff::stream_of<In>()...} : inputs,
        .out_elem_size = sizeof(T),
        .widest_bytes = widest,
        .run =
            [&pipeline](util::simd::SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                        std::size_t n) {
                set_contiguous_cursors<P, In...>(pipeline, in);
                ep::InnerLoopBuilds<P>::table[level](pipeline, reinterpret_cast<std::uint8_t*>(out), n);
            },
        .same = same,
    };
    level_diff::check_levels_against_baseline(family);

    std::mt19937_64 rng(0x5eed ^ name.size());
    int reports = 0;
    for (std::size_t n : level_diff::lengths(widest)) {
        std::vector<std::vector<std::byte>> data;
        std::vector<const std::byte*> ptrs;
        for (const level_diff::Stream& stream : family.inputs) {
            data.emplace_back(n * stream.elem_size + 1);
            stream.fill(data.back().data(), n, rng);
        }
        for (const auto& d : data) ptrs.push_back(d.data());
        std::vector<std::byte> expected(n * sizeof(T) + 1);
        set_contiguous_cursors<P, In...>(pipeline, ptrs);
        ep::InnerLoopBuilds<P>::table[util::simd::SimdLevel::Baseline](pipeline, reinterpret_cast<std::uint8_t*>(expected.data()), n);

        using Variant = void (*)(const P&, std::span<const std::byte* const>, std::byte*, std::size_t);
        const std::array<std::pair<const char*, Variant>, 4> variants = {{
            {"contiguous inputs, contiguous output", run_variant<P, true, true, In...>},
            {"contiguous inputs, strided output", run_variant<P, true, false, In...>},
            {"strided inputs, contiguous output", run_variant<P, false, true, In...>},
            {"strided inputs, strided output", run_variant<P, false, false, In...>},
        }};
        for (const auto& [variant_name, run] : variants) {
            std::vector<std::byte> got(n * sizeof(T) + 1);
            run(pipeline, ptrs, got.data(), n);
            for (std::size_t i = 0; i < n && reports < 12; ++i) {
                const std::byte* e = expected.data() + i * sizeof(T);
                const std::byte* g = got.data() + i * sizeof(T);
                if (same ? same(e, g) : std::memcmp(e, g, sizeof(T)) == 0) continue;
                ADD_FAILURE() << fmt::format("{}: {} differs from the baseline at element {} of {}", name,
                                             variant_name, i, n);
                ++reports;
                break;
            }
        }
    }
}

}  // namespace qel::testing::pipeline_diff
