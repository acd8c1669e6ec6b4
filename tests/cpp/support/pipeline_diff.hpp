// Differential checks of one element-wise pipeline's inner loops: every level build of its all-contiguous
// loop against the baseline (through the level harness), and the three strided layout variants against
// the all-contiguous baseline, over random bit patterns and edge values, many lengths, misaligned and
// negative strides; and, for each leaf whose elements are as wide as the output's, the same results with the
// output written exactly over that leaf's input (an evaluation in place). Kernel families call check_pipeline_builds
// once per pipeline type from `Simd...` test suites.
//
// The typed part below only points the leaves' cursors and calls the pipeline's compiled loops; the checks
// themselves are compiled once (pipeline_diff.cpp), so a family with many pipelines stays quick to build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/src/storage/elementwise_pipeline.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace qel::testing::pipeline_diff {

namespace ep = storage::elementwise_pipeline;

// One run of a pipeline's loops: leaf k reads from leaf_first[k] at byte stride leaf_strides[k]; the output
// goes to out at byte stride out_stride.
struct Run {
    std::span<const std::byte* const> leaf_first;
    std::span<const std::ptrdiff_t> leaf_strides;
    std::byte* out;
    std::size_t out_stride;
    std::size_t n;
};

// A pipeline seen through its compiled loops.
struct PipelineUnderTest {
    std::string name;
    std::vector<level_diff::Stream> inputs;  // one per leaf, in pipeline order
    std::size_t out_elem_size = 0;
    std::size_t widest_bytes = 0;
    level_diff::SameFn same = nullptr;
    const void* pipeline = nullptr;
    // The level build of the all-contiguous loop (the strides are the leaves' element sizes).
    void (*run_build)(const void* pipeline, util::simd::SimdLevel level, const Run& run) = nullptr;
    // The layout variant that the flags choose, through inner_loop.
    void (*run_variant)(const void* pipeline, bool inputs_contiguous, bool output_contiguous, const Run& run) = nullptr;
};

// Every level build against the baseline, then every layout variant against the baseline's contiguous result.
void check_pipeline(const PipelineUnderTest& p);

namespace detail {

template <class P>
void set_cursors(const P& pipeline, const Run& run) {
    const auto leaves = pipeline.leaves();
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        leaves[k]->set_cursor(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(run.leaf_first[k])),
                              run.leaf_strides[k]);
    }
}

template <class P>
void run_build(const void* target, util::simd::SimdLevel level, const Run& run) {
    const P& pipeline = *static_cast<const P*>(target);
    set_cursors(pipeline, run);
    ep::InnerLoopBuilds<P>::table[level](pipeline, reinterpret_cast<std::uint8_t*>(run.out), run.n);
}

template <class P>
void run_variant(const void* target, bool inputs_contiguous, bool output_contiguous, const Run& run) {
    using T = typename P::Output;
    const P& pipeline = *static_cast<const P*>(target);
    set_cursors(pipeline, run);
    // The span is not read by the loops; the whole reach of the output is a safe bound.
    const util::PtrMutNoalias<std::uint8_t> out{reinterpret_cast<std::uint8_t*>(run.out),
                                                run.n * run.out_stride + sizeof(T)};
    if (inputs_contiguous && output_contiguous) {
        ep::inner_loop<T, P, true, true>(pipeline, out, run.out_stride, run.n);
    } else if (inputs_contiguous) {
        ep::inner_loop<T, P, true, false>(pipeline, out, run.out_stride, run.n);
    } else if (output_contiguous) {
        ep::inner_loop<T, P, false, true>(pipeline, out, run.out_stride, run.n);
    } else {
        ep::inner_loop<T, P, false, false>(pipeline, out, run.out_stride, run.n);
    }
}

}  // namespace detail

// In... are the element types of the pipeline's leaves, in pipeline order. `inputs` replaces the random
// streams of the leaves (divisors without the values a kernel stops on, say).
template <class P, class... In>
void check_pipeline_builds(const std::string& name, const P& pipeline, level_diff::SameFn same = nullptr,
                           std::vector<level_diff::Stream> inputs = {}) {
    using T = typename P::Output;
    static_assert(sizeof...(In) == P::LEAF_COUNT);
    if (inputs.empty()) inputs = {level_diff::stream_of<In>()...};
    check_pipeline(PipelineUnderTest{
        .name = name,
        .inputs = std::move(inputs),
        .out_elem_size = sizeof(T),
        .widest_bytes = std::max({sizeof(T), sizeof(In)...}),
        .same = same,
        .pipeline = &pipeline,
        .run_build = &detail::run_build<P>,
        .run_variant = &detail::run_variant<P>,
    });
}

}  // namespace qel::testing::pipeline_diff
