// A plain model of the order in which the folds combine a one-cell run: runs shorter than the fold block B
// element by element; longer ones pairwise over their whole blocks (split in two above 2048 elements for the
// kernels that split, each leaf with B position accumulators and a halving tree), then the rest in order. The
// folds are checked against it at the fold block of every build.
#pragma once

#include <cstddef>
#include <vector>

#include "qel/src/ops/reduction.hpp"
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/util/simd.hpp"

namespace qel_test::reduction {

template <class T, class K>
struct FoldModel {
    using Ops = qel::ops::reduction::ReductionKernel<K, T>;
    using State = typename Ops::State;

    const std::vector<T>& x;
    std::size_t block;

    State pairwise(std::size_t start, std::size_t count) const {
        if (Ops::SPLITS && count > 2048) {
            const std::size_t h = count / 2 / block * block;
            const State left = pairwise(start, h);
            const State right = pairwise(start + h, count - h);
            return Ops::merge(left, right);
        }
        std::vector<State> acc(block);
        for (std::size_t p = 0; p < block; ++p) acc[p] = Ops::init(x[start + p]);
        for (std::size_t c = 1; c < count / block; ++c) {
            for (std::size_t p = 0; p < block; ++p) acc[p] = Ops::fold(acc[p], x[start + c * block + p]);
        }
        for (std::size_t w = block / 2; w > 0; w /= 2) {
            for (std::size_t p = 0; p < w; ++p) acc[p] = Ops::merge(acc[p], acc[p + w]);
        }
        return acc[0];
    }

    State run() const {
        const std::size_t g = x.size() / block * block;
        State r = g == 0 ? Ops::init(x[0]) : pairwise(0, g);
        for (std::size_t i = g == 0 ? 1 : g; i < x.size(); ++i) r = Ops::fold(r, x[i]);
        return r;
    }
};

// The state of a one-cell run of `x` folded with fold block `block`.
template <class T, class K>
typename FoldModel<T, K>::State model_run(const std::vector<T>& x, std::size_t block) {
    return FoldModel<T, K>{x, block}.run();
}

// Every level, in the order of the tests' per-level tables: baseline, SSE4.2, AVX2, AVX-512.
inline constexpr qel::util::simd::SimdLevel LEVELS[] = {
    qel::util::simd::SimdLevel::Baseline, qel::util::simd::SimdLevel::Sse42, qel::util::simd::SimdLevel::Avx2,
    qel::util::simd::SimdLevel::Avx512};

// The fold block of a contiguous one-cell run of states S at a level.
template <class S>
std::size_t fold_block(qel::util::simd::SimdLevel level) {
    using qel::ops::reduction::contiguous_fold_block;
    using qel::util::simd::SimdLevel;
    switch (level) {
        case SimdLevel::Baseline:
            return contiguous_fold_block<SimdLevel::Baseline, S>();
        case SimdLevel::Sse42:
            return contiguous_fold_block<SimdLevel::Sse42, S>();
        case SimdLevel::Avx2:
            return contiguous_fold_block<SimdLevel::Avx2, S>();
        default:
            return contiguous_fold_block<SimdLevel::Avx512, S>();
    }
}

// The state of a one-cell run of `x` folded by the build of a level.
template <class T, class K>
typename FoldModel<T, K>::State build_run(qel::util::simd::SimdLevel level, const std::vector<T>& x) {
    return qel::ops::reduction::OneCellBuilds<T, K>::table[level](reinterpret_cast<const std::byte*>(x.data()),
                                                                  x.size());
}

}  // namespace qel_test::reduction
