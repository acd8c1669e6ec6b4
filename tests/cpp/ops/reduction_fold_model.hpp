// A plain model of the order in which the folds combine a one-cell run: runs shorter than the fold block B
// element by element; longer ones pairwise over their whole blocks (split in two above 2048 elements for the
// kernels that split, each leaf with B position accumulators and a halving tree), then the rest in order. The
// folds are checked against it at the fold block of every build.
#pragma once

#include <cstddef>
#include <vector>

#include "qel/src/ops/reduction.hpp"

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

}  // namespace qel_test::reduction
