// The folds of `argmax` and `argmin`: the pairwise leaf, the one-cell fold (contiguous per level, strided at
// the baseline), the multi-cell fold, the finalisation into u64 indices and the family's fold policy.
// Include it only in the source files that instantiate the family (it brings the generic read entry along).
//
// Every fold here only compares and selects, so all builds store the same states: the element rule and the
// merge rule (reduction_arg.hpp) both keep the higher-ranked of two (index, value) pairs under one total
// order (NaN above numbers, then the better value, then the smaller index), so any grouping of a run into
// accumulators and merges yields the run's first NaN, or else the first occurrence of its best value, with
// that element's own bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "qel/src/ops/reduction.hpp"
#include "qel/src/ops/reduction_arg.hpp"
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/util/simd.hpp"
#include "qel/src/util/simd_builds.hpp"

namespace qel::ops::reduction {

// Fold block of the strided one-cell fold.
inline constexpr std::size_t ARG_STRIDED_FOLD_BLOCK = 16;
// Fold block below which a contiguous one-cell run is folded element by element.
inline constexpr std::size_t ARG_CONTIGUOUS_FOLD_BLOCK = 8;
// A leaf call folds at most this many elements (its round counters are 32 bits wide for narrow elements);
// longer ranges are folded in such pieces and merged in order, which gives the same state.
inline constexpr std::size_t ARG_LEAF_MAX = std::size_t{1} << 31;
// Bytes ahead of the current round that the contiguous leaves ask the processor to fetch.
inline constexpr std::size_t ARG_PREFETCH_BYTES = 2048;

namespace arg_detail {

// Round counter of a leaf lane: as wide as the element up to 4 bytes wide, so that keys and counters of a
// lane fill vectors alike.
template <class T>
using RoundCounter = std::conditional_t<(sizeof(T) <= 4), std::uint32_t, std::uint64_t>;

// Accumulators of the contiguous leaf at level L: four vectors' worth of lanes (at least the fold block 8),
// so that consecutive rounds do not wait on one compare-and-select chain.
template <SimdLevel L, class T>
constexpr std::size_t contiguous_lanes() {
    constexpr std::size_t widest = std::max(sizeof(T), sizeof(RoundCounter<T>));
    return std::max<std::size_t>(ARG_CONTIGUOUS_FOLD_BLOCK, 4 * util::simd::native_vector_bytes(L) / widest);
}

// The end of a leaf: lane p holds the key of its best element and the round it was met in (its position is
// round × A + p). The lanes are merged as a halving tree of merges would: lane p against lane p + w for
// w = A/2 down to 8, lane by lane (so that the compiler can keep wide levels' lanes in vectors), then the
// last 8 lanes in one pass: the best key (a NaN if any lane holds one), of the lanes holding it the smallest
// index (an index step of 0, which these reductions never pass, keeps the lower lane). The winner's element
// is read again for its bits.
template <class T, class K, std::size_t A, class Key, class Ctr, class Load>
inline ArgState<T> merge_lanes(Key (&v)[A], const Ctr (&r)[A], const Load& load, std::uint64_t offset,
                               std::size_t step) {
    using R = ArgRules<K, T>;
    Ctr pos[A];
    for (std::size_t p = 0; p < A; ++p) pos[p] = static_cast<Ctr>(r[p] * A + p);
    const bool by_position = step != 0;
    for (std::size_t w = A / 2; w >= ARG_CONTIGUOUS_FOLD_BLOCK; w /= 2) {
        for (std::size_t p = 0; p < w; ++p) {
            const bool better = R::takes(v[p], v[p + w]);
            const bool worse = R::takes(v[p + w], v[p]);
            const bool take = better || (!worse && by_position && pos[p + w] < pos[p]);
            v[p] = take ? v[p + w] : v[p];
            pos[p] = take ? pos[p + w] : pos[p];
        }
    }
    constexpr std::size_t LAST = std::min(A, ARG_CONTIGUOUS_FOLD_BLOCK);
    Key best = v[0];
    for (std::size_t p = 1; p < LAST; ++p) best = R::takes(best, v[p]) ? v[p] : best;
    std::size_t at = 0;
    std::uint64_t index = 0;
    bool found = false;
    for (std::size_t p = 0; p < LAST; ++p) {
        const std::uint64_t i = offset + static_cast<std::uint64_t>(static_cast<std::size_t>(pos[p]) * step);
        // Not worse than the best is as good as it.
        const bool wins = !R::takes(v[p], best) && (!found || i < index);
        at = wins ? static_cast<std::size_t>(pos[p]) : at;
        index = wins ? i : index;
        found = found || wins;
    }
    return {index, load(at)};
}

// The leaf: A accumulators over count elements (a positive multiple of A; load(j) gives element j). Lane p
// takes elements p, p + A, p + 2A, ... under the element rule, remembering keys and rounds only; then
// merge_lanes picks the winner. `contiguous`: the elements' memory when they are adjacent, prefetched ahead.
template <class T, class K, std::size_t A, class Load>
inline ArgState<T> leaf(const Load& load, std::size_t count, std::uint64_t offset, std::size_t step,
                        const std::byte* contiguous = nullptr) {
    using R = ArgRules<K, T>;
    using Key = typename R::Key;
    using Ctr = RoundCounter<T>;
    static_assert(A > 0 && (A & (A - 1)) == 0, "the lane count is a power of two");
    Key v[A];
    Ctr r[A];
    for (std::size_t p = 0; p < A; ++p) {
        v[p] = R::key(load(p));
        r[p] = 0;
    }
    const std::size_t rounds = count / A;
    for (std::size_t c = 1; c < rounds; ++c) {
        const Ctr round = static_cast<Ctr>(c);
        if (contiguous != nullptr) __builtin_prefetch(contiguous + c * A * sizeof(T) + ARG_PREFETCH_BYTES);
        for (std::size_t p = 0; p < A; ++p) {
            const Key x = R::key(load(c * A + p));
            const bool take = R::takes(v[p], x);
            v[p] = take ? x : v[p];
            r[p] = take ? round : r[p];
        }
    }
    return merge_lanes<T, K, A>(v, r, load, offset, step);
}

// A vector of N lanes of E (N × sizeof(E) bytes).
template <class E, std::size_t N>
struct VecOf {
    typedef E type __attribute__((vector_size(N * sizeof(E))));
};

// Whether the contiguous leaf of T runs on vectors of the level's width (`leaf_vector`): 4- and 8-byte
// integers, whose key is the element and whose round counters fit lanes of the element's width. (GCC 12
// vectorises the scalar leaf of the other types itself, floats included, and lowers the vector form of the
// float rule to scalar code.)
template <class T>
inline constexpr bool VECTOR_LEAF = (sizeof(T) == 4 || sizeof(T) == 8) && std::is_integral_v<T>;

// The contiguous leaf written on vectors of the level's width: GCC 12 leaves the scalar leaf's 64-bit
// compare-and-select lanes unvectorised. Lanes and rounds are those of `leaf` (group g, lane q is accumulator
// g × N + q), so its result is the same.
template <class T, class K, SimdLevel L, std::size_t A>
inline ArgState<T> leaf_vector(const std::byte* src, std::size_t count, std::uint64_t offset, std::size_t step) {
    static_assert(VECTOR_LEAF<T>);
    constexpr std::size_t N = util::simd::native_vector_bytes(L) / sizeof(T);
    constexpr std::size_t G = A / N;
    static_assert(G * N == A);
    using Lane = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
    using V = typename VecOf<T, N>::type;
    // Rounds in the lane type of the comparison's mask, so that the mask selects them directly.
    using R = typename VecOf<Lane, N>::type;
    V v[G];
    R r[G];
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(&v[g], src + g * sizeof(V), sizeof(V));
        r[g] = R{};
    }
    const std::size_t rounds = count / A;
    for (std::size_t c = 1; c < rounds; ++c) {
        const R round = R{} + static_cast<Lane>(c);
        __builtin_prefetch(src + c * A * sizeof(T) + ARG_PREFETCH_BYTES);
        for (std::size_t g = 0; g < G; ++g) {
            V x;
            std::memcpy(&x, src + (c * A + g * N) * sizeof(T), sizeof(V));
            // The element rule, lane by lane: an equal element leaves the lane as it is.
            R keep;
            if constexpr (K::IS_MAX) {
                keep = x <= v[g];
            } else {
                keep = x >= v[g];
            }
            v[g] = keep ? v[g] : x;
            r[g] = keep ? r[g] : round;
        }
    }
    T keys[A];
    std::uint64_t rounds_of[A];
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t q = 0; q < N; ++q) {
            keys[g * N + q] = v[g][q];
            rounds_of[g * N + q] = static_cast<std::uint64_t>(r[g][q]);
        }
    }
    const auto load = [src](std::size_t j) { return util::simd::load_element<T>(src, j); };
    return merge_lanes<T, K, A>(keys, rounds_of, load, offset, step);
}

// The leaf over count elements (a positive multiple of A) in pieces of at most ARG_LEAF_MAX, merged in order.
// leaf(start, count, index of element start, step) folds elements start .. start + count - 1.
template <class T, class K, std::size_t A, class Leaf>
inline ArgState<T> leaf_pieces(const Leaf& leaf, std::size_t count, std::uint64_t offset, std::size_t step) {
    static_assert(ARG_LEAF_MAX % A == 0);
    if (count <= ARG_LEAF_MAX) [[likely]]
        return leaf(0, count, offset, step);
    ArgState<T> s = leaf(0, ARG_LEAF_MAX, offset, step);
    for (std::size_t start = ARG_LEAF_MAX; start < count; start += ARG_LEAF_MAX) {
        const std::size_t piece = std::min(ARG_LEAF_MAX, count - start);
        s = ArgRules<K, T>::merge(s, leaf(start, piece, offset + static_cast<std::uint64_t>(start * step), step));
    }
    return s;
}

// The scalar leaf over the elements of `load` from `start` on.
template <class T, class K, std::size_t A, class Load>
struct ScalarLeaf {
    const Load& load;
    // The elements' memory when they are adjacent (prefetched ahead), else null.
    const std::byte* contiguous = nullptr;

    ArgState<T> operator()(std::size_t start, std::size_t count, std::uint64_t first, std::size_t step) const {
        const Load& l = load;
        return leaf<T, K, A>([&l, start](std::size_t j) { return l(start + j); }, count, first, step,
                             contiguous == nullptr ? nullptr : contiguous + start * sizeof(T));
    }
};

// The state of a run of len >= 1 elements: whole groups of A through the leaf (or, below A, the first element
// alone), then the remaining elements in order under the element rule.
template <class T, class K, std::size_t A, class Load, class Leaf>
inline ArgState<T> run_state(const Load& load, std::size_t len, std::uint64_t offset, std::size_t step,
                             const Leaf& leaf) {
    using R = ArgRules<K, T>;
    const std::size_t g = len / A * A;
    ArgState<T> s;
    std::size_t i;
    if (g == 0) {
        s = {offset, load(0)};
        i = 1;
    } else {
        s = leaf_pieces<T, K, A>(leaf, g, offset, step);
        i = g;
    }
    auto held = R::key(s.value);
    for (; i < len; ++i) {
        const T x = load(i);
        const auto k = R::key(x);
        if (R::takes(held, k)) {
            s = {offset + static_cast<std::uint64_t>(i * step), x};
            held = k;
        }
    }
    return s;
}
template <class T, class K, std::size_t A, class Load>
inline ArgState<T> run_state(const Load& load, std::size_t len, std::uint64_t offset, std::size_t step) {
    return run_state<T, K, A>(load, len, offset, step, ScalarLeaf<T, K, A, Load>{load});
}

}  // namespace arg_detail

// ---------------------------------------------------------------------------------------------------------
// Contiguous loops, one build per level

// The state of a contiguous one-cell run (element i has the index offset + i × step).
template <class T, class K>
struct ArgOneCellBody {
    template <SimdLevel L>
    static ArgState<T> run(const std::byte* src, std::size_t len, std::uint64_t offset, std::size_t step) {
        constexpr std::size_t A = arg_detail::contiguous_lanes<L, T>();
        const auto load = [src](std::size_t j) { return util::simd::load_element<T>(src, j); };
        if constexpr (arg_detail::VECTOR_LEAF<T>) {
            const auto leaf = [src](std::size_t start, std::size_t count, std::uint64_t first, std::size_t s) {
                return arg_detail::leaf_vector<T, K, L, A>(src + start * sizeof(T), count, first, s);
            };
            return arg_detail::run_state<T, K, A>(load, len, offset, step, leaf);
        } else {
            return arg_detail::run_state<T, K, A>(load, len, offset, step,
                                                  arg_detail::ScalarLeaf<T, K, A, decltype(load)>{load, src});
        }
    }
};
template <class T, class K>
using ArgOneCellBuilds = util::simd::LevelBuilds<ArgOneCellBody<T, K>, ArgState<T>(const std::byte*, std::size_t,
                                                                                   std::uint64_t, std::size_t)>;

// The first visit of a contiguous multi-cell run: state i becomes (offset, element i). It reads neither the
// states nor the kernel, so one body serves every element type of one width (W, an unsigned integer).
template <class W>
struct ArgFirstVisitBody {
    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* states, std::uint64_t offset, std::size_t len) {
        util::simd::blocked_loop<util::simd::kernel_block<L>(sizeof(ArgState<W>))>(
            len, [src, states, offset](std::size_t i) {
                util::simd::store_element<std::uint64_t>(states, 2 * i, offset);
                std::memcpy(states + i * sizeof(ArgState<W>) + offsetof(ArgState<W>, value), src + i * sizeof(W),
                            sizeof(W));
            });
    }
};
template <class W>
using ArgFirstVisitBuilds =
    util::simd::LevelBuilds<ArgFirstVisitBody<W>, void(const std::byte*, std::byte*, std::uint64_t, std::size_t)>;

// A later contiguous multi-cell run: state i becomes (offset, element i) where the element rule prefers the
// element, and stays otherwise.
template <class T, class K>
struct ArgMergeBody {
    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* states, std::uint64_t offset, std::size_t len) {
        using R = ArgRules<K, T>;
        util::simd::blocked_loop<util::simd::kernel_block<L>(sizeof(ArgState<T>))>(
            len, [src, states, offset](std::size_t i) {
                const T x = util::simd::load_element<T>(src, i);
                std::byte* state = states + i * sizeof(ArgState<T>);
                std::uint64_t index;
                T value;
                std::memcpy(&index, state, sizeof(index));
                std::memcpy(&value, state + offsetof(ArgState<T>, value), sizeof(T));
                const bool take = R::takes(R::key(value), R::key(x));
                index = take ? offset : index;
                value = take ? x : value;
                std::memcpy(state, &index, sizeof(index));
                std::memcpy(state + offsetof(ArgState<T>, value), &value, sizeof(T));
            });
    }
};
template <class T, class K>
using ArgMergeBuilds =
    util::simd::LevelBuilds<ArgMergeBody<T, K>, void(const std::byte*, std::byte*, std::uint64_t, std::size_t)>;

// Rows of elements merged into one run of adjacent states, element i of each row into state i, the rows in order (row
// r at index offset + r * step): up to GROUP rows per pass over the states (fewer for the last ones), so that a state
// is loaded and stored once per pass instead of once per row. Each state takes its elements in the order of the rows,
// by the same rule, as row-by-row merging gives them.
template <class T, class K>
struct ArgRowsBody {
    static constexpr std::size_t GROUP = 8;

    template <SimdLevel L>
    static void run(const std::byte* src, std::ptrdiff_t row_stride, std::size_t rows, std::byte* states,
                    std::size_t len, std::uint64_t offset, std::uint64_t step) {
        std::size_t r = 0;
        for (; r + GROUP <= rows; r += GROUP) pass<L, GROUP>(src, row_stride, r, states, len, offset, step);
        if (r + 4 <= rows) {
            pass<L, 4>(src, row_stride, r, states, len, offset, step);
            r += 4;
        }
        if (r + 2 <= rows) {
            pass<L, 2>(src, row_stride, r, states, len, offset, step);
            r += 2;
        }
        if (r < rows) pass<L, 1>(src, row_stride, r, states, len, offset, step);
    }

    template <SimdLevel L, std::size_t G>
    static void pass(const std::byte* src, std::ptrdiff_t row_stride, std::size_t first, std::byte* states,
                     std::size_t len, std::uint64_t offset, std::uint64_t step) {
        using R = ArgRules<K, T>;
        const std::byte* row[G];
        std::uint64_t at[G];
        for (std::size_t g = 0; g < G; ++g) {
            row[g] = strided_at(src, first + g, row_stride);
            at[g] = offset + (first + g) * step;
        }
        util::simd::blocked_loop<util::simd::kernel_block<L>(sizeof(ArgState<T>))>(
            len, [&row, &at, states](std::size_t i) {
                std::byte* state = states + i * sizeof(ArgState<T>);
                std::uint64_t index;
                T value;
                std::memcpy(&index, state, sizeof(index));
                std::memcpy(&value, state + offsetof(ArgState<T>, value), sizeof(T));
                for (std::size_t g = 0; g < G; ++g) {
                    const T x = util::simd::load_element<T>(row[g], i);
                    const bool take = R::takes(R::key(value), R::key(x));
                    index = take ? at[g] : index;
                    value = take ? x : value;
                }
                std::memcpy(state, &index, sizeof(index));
                std::memcpy(state + offsetof(ArgState<T>, value), &value, sizeof(T));
            });
    }
};
template <class T, class K>
using ArgRowsBuilds =
    util::simd::LevelBuilds<ArgRowsBody<T, K>, void(const std::byte*, std::ptrdiff_t, std::size_t, std::byte*,
                                                    std::size_t, std::uint64_t, std::uint64_t)>;

// A run of adjacent states written out as their indices into adjacent u64 outputs. Every state size is 16
// bytes, so one body serves every element type and both kernels.
struct ArgFinalizeBody {
    template <SimdLevel L>
    static void run(const std::byte* states, std::byte* out, std::size_t len) {
        util::simd::blocked_loop<util::simd::kernel_block<L>(16)>(len, [states, out](std::size_t i) {
            util::simd::store_element<std::uint64_t>(out, i, util::simd::load_element<std::uint64_t>(states, 2 * i));
        });
    }
};
using ArgFinalizeBuilds = util::simd::LevelBuilds<ArgFinalizeBody, void(const std::byte*, std::byte*, std::size_t)>;

// ---------------------------------------------------------------------------------------------------------
// The folds

namespace arg_detail {
template <class T>
using Width = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
}  // namespace arg_detail

// Folds a run whose elements all belong to the state at args.states: the run's state (contiguous: the build
// of the process's level; strided: the baseline leaf with fold block 16), written as the state when the run
// holds the first element (offset 0), else merged into the stored state.
template <class T, class K, bool CONTIGUOUS>
void arg_fold_one_cell(const K&, const FoldInnerLoopArgs& args) {
    using R = ArgRules<K, T>;
    QEL_ASSERT(args.len != 0, "assertion failed: an index reduction folds runs of at least one element");
    const auto step = static_cast<std::size_t>(args.offset_stride);
    ArgState<T> run;
    if constexpr (CONTIGUOUS) {
        run = ArgOneCellBuilds<T, K>::run(reinterpret_cast<const std::byte*>(args.src.data()), args.len, args.offset,
                                          step);
    } else {
        const std::uint8_t* src = args.src.data();
        const std::ptrdiff_t stride = args.src_stride;
        const auto load = [src, stride](std::size_t j) { return folds_detail::load_at<T>(strided_at(src, j, stride)); };
        run = arg_detail::run_state<T, K, ARG_STRIDED_FOLD_BLOCK>(load, args.len, args.offset, step);
    }
    std::uint8_t* state = args.states.data();
    if (args.offset != 0) run = R::merge(folds_detail::load_at<ArgState<T>>(state), run);
    folds_detail::store_at(state, run);
}

// Folds element i of a run into state i; all elements of the run share the index offset. FIRST (offset 0):
// the states are written without being read.
template <class T, class K, bool CONTIGUOUS, bool FIRST>
void arg_fold_multi_cell(const K&, const FoldInnerLoopArgs& args) {
    using R = ArgRules<K, T>;
    if constexpr (CONTIGUOUS) {
        const auto* src = reinterpret_cast<const std::byte*>(args.src.data());
        auto* states = reinterpret_cast<std::byte*>(args.states.data());
        if constexpr (FIRST) {
            ArgFirstVisitBuilds<arg_detail::Width<T>>::run(src, states, args.offset, args.len);
        } else {
            ArgMergeBuilds<T, K>::run(src, states, args.offset, args.len);
        }
    } else {
        for (std::size_t i = 0; i < args.len; ++i) {
            const T x = folds_detail::load_at<T>(strided_at(args.src.data(), i, args.src_stride));
            std::uint8_t* state = strided_at(args.states.data(), i, args.state_stride);
            if constexpr (FIRST) {
                folds_detail::store_at(state, ArgState<T>{args.offset, x});
            } else {
                const ArgState<T> s = folds_detail::load_at<ArgState<T>>(state);
                if (R::takes(R::key(s.value), R::key(x))) folds_detail::store_at(state, ArgState<T>{args.offset, x});
            }
        }
    }
}

// Writes each state's index to its u64 output. Adjacent states into adjacent outputs run the build of the
// process's level unless the two areas overlap (never with the driver's own state buffer), which is copied one
// index at a time in increasing order.
inline void arg_finalize_states_inner_loop(const Finalize1DArgs& args) {
    const std::uintptr_t states = reinterpret_cast<std::uintptr_t>(args.states);
    const std::uintptr_t out = reinterpret_cast<std::uintptr_t>(args.out);
    if (args.state_stride == 16 && args.out_stride == 8) {
        const bool apart = out + args.len * 8 <= states || states + args.len * 16 <= out;
        if (apart) {
            ArgFinalizeBuilds::run(reinterpret_cast<const std::byte*>(args.states),
                                   reinterpret_cast<std::byte*>(args.out), args.len);
            return;
        }
    }
    for (std::size_t i = 0; i < args.len; ++i) {
        const auto index = folds_detail::load_at<std::uint64_t>(strided_at(args.states, i, args.state_stride));
        folds_detail::store_at(strided_at(args.out, i, args.out_stride), index);
    }
}

// The fold policy of an ArgMax or ArgMin node over T: every step but the empty fill is the family's own, since
// the generic folds know no positions.
template <class T, class K>
struct ArgFolds : DefaultFolds<T, K> {
    template <bool CONTIGUOUS>
    static void one_cell(const K& kernel, const FoldInnerLoopArgs& args) {
        arg_fold_one_cell<T, K, CONTIGUOUS>(kernel, args);
    }
    // The first best position does not depend on the grouping: in order or blocked, the same index.
    template <bool CONTIGUOUS>
    static void one_cell_in_order(const K& kernel, const FoldInnerLoopArgs& args) {
        arg_fold_one_cell<T, K, CONTIGUOUS>(kernel, args);
    }
    // At offset 0 all 64 bits are compared.
    template <bool CONTIGUOUS>
    static void init_cells(const K& kernel, const FoldInnerLoopArgs& args) {
        arg_fold_multi_cell<T, K, CONTIGUOUS, true>(kernel, args);
    }
    template <bool CONTIGUOUS>
    static void merge_cells(const K& kernel, const FoldInnerLoopArgs& args) {
        arg_fold_multi_cell<T, K, CONTIGUOUS, false>(kernel, args);
    }
    // Rows come with their elements and states adjacent. Rows of one-byte elements merge one by one: a pass over
    // several of them is not vectorised, and its chain of selections took up to 6.7x the time of single rows (bool
    // argmax along dim 0 of 4096 x 4096; u8 argmin 1.09x).
    static void merge_rows(const K&, const FoldRowsArgs& args) {
        const auto* src = reinterpret_cast<const std::byte*>(args.first.src.data());
        auto* states = reinterpret_cast<std::byte*>(args.first.states.data());
        const auto step = static_cast<std::uint64_t>(args.row_offset_stride);
        if constexpr (sizeof(T) == 1) {
            for (std::size_t r = 0; r < args.rows; ++r) {
                ArgMergeBuilds<T, K>::run(strided_at(src, r, args.row_stride), states, args.first.offset + r * step,
                                          args.first.len);
            }
        } else {
            ArgRowsBuilds<T, K>::run(src, args.row_stride, args.rows, states, args.first.len, args.first.offset, step);
        }
    }
    static void finalize(const K&, const Finalize1DArgs& args) { arg_finalize_states_inner_loop(args); }
};

}  // namespace qel::ops::reduction
