// The reduction fold framework: the one-cell, pairwise and multi-cell folds, the finalisation loops, the empty
// fill, the default fold policy, the run selector and the read entry that joins a node to the driver, generic
// over the element type and the kernel (its ReductionKernel). Include it only in the source files that
// instantiate a family's entries.
//
// A kernel's ReductionKernel<K, T> provides: State and Output; init(x) (the state of one element alone),
// fold(state, x), merge(state, state); SPLITS (long runs are split in two and folded pairwise, for floating
// sums); NEEDS_FINALIZE (false when the state is the output value, finalised by a copy); with it,
// finalizer(kernel, count), a small value whose call turns one state into its output; HAS_EMPTY, and with it
// empty_value(kernel), the output of a reduction over no element; optionally STORED_STATE_FIRST (a one-cell
// run's state is merged as merge(stored, run) instead of merge(run, stored)); optionally Folds, its fold policy
// (DefaultFolds below, with the steps it changes redefined).
//
// The order of floating operations is fixed by the folds below and by the fold block of the build that runs
// them; contiguous one-cell runs, and the strided ones of the kernels that pause (floating sums and products)
// and of the variance (reduction_var_folds.hpp), which fold a run alike wherever its elements lie, are folded
// with a fold block that grows with the vector level, so their floating results depend on the level. Everything else
// gives the same bits at every level. A pausing kernel's pairwise run that a tile holds in part is folded segment by
// segment, in the order of the whole run's fold, into a cursor (SegmentBody) where tiles come in the walk's order, or
// into the store of the run's pieces (TreeStore) where they come in block order, so its value does not depend on the
// tiles.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "qel/src/ops/pairwise_tree.hpp"
#include "qel/src/ops/reduction.hpp"
#include "qel/src/util/simd.hpp"
#include "qel/src/util/simd_builds.hpp"

namespace qel::ops::reduction {

using util::simd::SimdLevel;

// The fold block of the strided folds of the kernels that do not pause.
inline constexpr std::size_t STRIDED_FOLD_BLOCK = 16;

// The fold block of the contiguous folds of level L: eight vectors of the level's width, in states.
template <SimdLevel L, class State>
constexpr std::size_t contiguous_fold_block() {
    return 8 * util::simd::native_vector_bytes(L) / sizeof(State);
}

namespace folds_detail {

template <class T>
T load_at(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
void store_at(std::uint8_t* p, const T& v) {
    std::memcpy(p, &v, sizeof(T));
}

// Where a leaf's blocks of W elements lie.
enum class LeafLayout {
    // All adjacent from `base` on.
    CONTIGUOUS,
    // Block k's adjacent elements from base + k × block_stride on: lines of W positions one stride apart.
    LINES,
    // All `stride` bytes apart from `base` on.
    STRIDED,
};

template <class T, std::size_t W, LeafLayout LAYOUT>
struct LeafSource {
    const std::byte* base;
    std::ptrdiff_t block_stride = 0;
    std::ptrdiff_t stride = 0;

    // Block k's first element.
    const std::byte* block(std::size_t k) const {
        if constexpr (LAYOUT == LeafLayout::CONTIGUOUS) {
            return base + k * W * sizeof(T);
        } else if constexpr (LAYOUT == LeafLayout::LINES) {
            return strided_at(base, k, block_stride);
        } else {
            return strided_at(base, k * W, stride);
        }
    }
    // The block after the one from `b` on.
    const std::byte* next(const std::byte* b) const {
        if constexpr (LAYOUT == LeafLayout::CONTIGUOUS) {
            return b + W * sizeof(T);
        } else if constexpr (LAYOUT == LeafLayout::LINES) {
            return strided_at(b, 1, block_stride);
        } else {
            return strided_at(b, W, stride);
        }
    }
    // Element p of the block from `b` on.
    T load(const std::byte* b, std::size_t p) const {
        if constexpr (LAYOUT == LeafLayout::STRIDED) {
            return load_at<T>(reinterpret_cast<const std::uint8_t*>(strided_at(b, p, stride)));
        } else {
            return util::simd::load_element<T>(b, p);
        }
    }
};

// The leaf fold, the one loop of every pairwise leaf wherever its elements lie: W position accumulators continued
// with blocks `from` .. blocks - 1 of the source, position p of each block into accumulator p (the first block
// initialising them when `first`; there is one then). A leaf over n × W elements is its n blocks from the first, then
// leaf_close; a leaf whose blocks arrive in pieces (in several lines, two spans, gathered across a line's end) is the
// same accumulators continued piece by piece. The positions are independent, so each build holds them in vectors of its
// level.
//
// UNROLLED unrolls the block's loop whole: then strided loads of wide elements, too, feed accumulators held in
// registers (the same operations in the same order, so the same bits). PAIRS takes contiguous blocks two a turn: the
// long runs of kept leaves (a paused product: 10% fewer instructions), not whole leaves, whose setup it doubles.
template <class Ops, std::size_t W, bool UNROLLED = false, bool PAIRS = false, class T, LeafLayout LAYOUT>
[[gnu::always_inline]] inline void leaf_continue(typename Ops::State (&acc)[W], const LeafSource<T, W, LAYOUT>& src,
                                                 std::size_t blocks, bool first, std::size_t from = 0) {
    static_assert(W > 0 && (W & (W - 1)) == 0, "the fold block is a power of two");
    // One block into the accumulators: initialising them, or folded into them.
    const auto block = [&acc, &src](const std::byte* b, auto init) {
        if constexpr (UNROLLED) {
#pragma GCC unroll 64
            for (std::size_t p = 0; p < W; ++p)
                acc[p] = init ? Ops::init(src.load(b, p)) : Ops::fold(acc[p], src.load(b, p));
        } else {
            for (std::size_t p = 0; p < W; ++p)
                acc[p] = init ? Ops::init(src.load(b, p)) : Ops::fold(acc[p], src.load(b, p));
        }
    };
    const std::byte* b = src.block(from);
    if (first) {
        block(b, std::true_type{});
        b = src.next(b);
    }
    if constexpr (LAYOUT == LeafLayout::CONTIGUOUS && PAIRS) {
        // Walked by the block's address up to the end's, two blocks a turn, without a count beside it (a count kept
        // the kept leaves' accumulators in memory).
        const std::byte* const end = src.block(blocks);
#pragma GCC unroll 2
        for (; b != end; b = src.next(b)) block(b, std::false_type{});
    } else if constexpr (LAYOUT == LeafLayout::CONTIGUOUS) {
        // Walked by the element offset from the base: walked by address, integer sums were taken two blocks a turn,
        // a set-up that their leaves of two blocks paid for.
        const std::size_t end = blocks * W;
        for (std::size_t c = (first ? from + 1 : from) * W; c < end; c += W)
            block(src.base + c * sizeof(T), std::false_type{});
    } else {
        // Counted: the blocks of other layouts may lie at one address (a stride of 0).
        for (std::size_t k = first ? from + 1 : from; k < blocks; ++k, b = src.next(b)) block(b, std::false_type{});
    }
}

// A leaf's state from its position accumulators: the halving tree (acc[p] merged with acc[p + w] for w = W/2, ...,
// 1).
template <class Ops, std::size_t W>
inline typename Ops::State leaf_close(typename Ops::State (&acc)[W]) {
    for (std::size_t w = W / 2; w >= 1; w /= 2) {
        for (std::size_t p = 0; p < w; ++p) acc[p] = Ops::merge(acc[p], acc[p + w]);
    }
    return acc[0];
}

// The leaf over count = n × B elements (n > 0) of one source, whole.
template <class Ops, std::size_t B, bool UNROLLED = false, class T, LeafLayout LAYOUT>
inline typename Ops::State leaf_fold(const LeafSource<T, B, LAYOUT>& src, std::size_t count) {
    typename Ops::State acc[B];
    leaf_continue<Ops, B, UNROLLED>(acc, src, count / B, true);
    return leaf_close<Ops, B>(acc);
}

// A run's contiguous elements from `p` on, as a source of blocks of B.
template <class T, std::size_t B>
inline LeafSource<T, B, LeafLayout::CONTIGUOUS> contiguous_source(const void* p) {
    return {static_cast<const std::byte*>(p)};
}
// A run's elements `stride` bytes apart from `p` on, as a source of blocks of B.
template <class T, std::size_t B>
inline LeafSource<T, B, LeafLayout::STRIDED> strided_source(const void* p, std::ptrdiff_t stride) {
    return {static_cast<const std::byte*>(p), 0, stride};
}

// A leaf's position accumulators kept between tiles (in memory the elements' bytes may alias, so held in locals
// meanwhile): W of them (all, or a part) continued with `blocks` blocks of W contiguous elements that are these
// accumulators' in successive blocks of the leaf, in groups of `per` side by side, the groups `group_stride` bytes
// apart (the first initialising them when `first`).
template <class Ops, class T, std::size_t W>
inline void leaf_kept_blocks(typename Ops::State* kept, const std::byte* src, std::ptrdiff_t group_stride,
                             std::size_t per, std::size_t blocks, bool first) {
    typename Ops::State acc[W];
    std::size_t b = 0;
    if (first) {
        leaf_continue<Ops, W>(acc, contiguous_source<T, W>(src), 1, true);
        b = 1;
    } else {
        std::memcpy(acc, kept, sizeof acc);
    }
    if (per == 1) {
        leaf_continue<Ops, W>(acc, LeafSource<T, W, LeafLayout::LINES>{src, group_stride}, blocks, false, b);
    } else {
        // Group by group, each group's blocks one after another (the first group from block b on).
        for (std::size_t k = b, g = 0; b < blocks; k = 0, ++g) {
            const std::size_t n = std::min(per - k, blocks - b);
            leaf_continue<Ops, W, false, true>(acc, contiguous_source<T, W>(strided_at(src, g, group_stride)), k + n,
                                               false, k);
            b += n;
        }
    }
    std::memcpy(kept, acc, sizeof acc);
}

// leaf_fold over `count` elements (a multiple of B) of which the first `first` lie from `a` on and the others from `b`
// on: the block across the two gathered, the accumulators held in registers throughout.
template <class Ops, class T, std::size_t B>
inline typename Ops::State leaf_fold_two(const std::byte* a, std::size_t first, const std::byte* b, std::size_t count) {
    typename Ops::State acc[B];
    alignas(64) std::byte across[B * sizeof(T)];
    const std::size_t in_a = first / B, rem = first % B;
    std::memcpy(across, a + in_a * B * sizeof(T), rem * sizeof(T));
    std::memcpy(across + rem * sizeof(T), b, (B - rem) * sizeof(T));
    const std::size_t in_b = (count - first - (rem != 0 ? B - rem : 0)) / B;
    // The blocks in a, the one across (if any), the blocks in b.
    if (in_a != 0) leaf_continue<Ops, B>(acc, contiguous_source<T, B>(a), in_a, true);
    if (rem != 0) leaf_continue<Ops, B>(acc, contiguous_source<T, B>(across), 1, in_a == 0);
    leaf_continue<Ops, B>(acc, contiguous_source<T, B>(b + (rem != 0 ? B - rem : 0) * sizeof(T)), in_b,
                          in_a == 0 && rem == 0);
    return leaf_close<Ops, B>(acc);
}

// The state `r` continued with elements i .. len - 1 in order.
template <class Ops, class Load>
inline typename Ops::State fold_tail(typename Ops::State r, const Load& load, std::size_t i, std::size_t len) {
    for (; i < len; ++i) r = Ops::fold(r, load(i));
    return r;
}

// A run's state merged with the state stored before it: merge(run, stored), or merge(stored, run) for a kernel
// whose merge keeps the earlier state as its first operand (STORED_STATE_FIRST).
template <class Ops>
inline typename Ops::State merge_with_stored(const typename Ops::State& run, const typename Ops::State& stored) {
    if constexpr (requires { requires Ops::STORED_STATE_FIRST; }) {
        return Ops::merge(stored, run);
    } else {
        return Ops::merge(run, stored);
    }
}

// Ops::merge as a callable (the pairwise tree's merge).
template <class Ops>
struct Merge {
    typename Ops::State operator()(const typename Ops::State& l, const typename Ops::State& r) const {
        return Ops::merge(l, r);
    }
};

}  // namespace folds_detail

// ---------------------------------------------------------------------------------------------------------
// Contiguous folds, one build per level

// The contiguous one-cell body of each level (below).
template <class T, class K>
struct OneCellBody;
template <class T, class K>
using OneCellBuilds =
    util::simd::LevelBuilds<OneCellBody<T, K>, typename ReductionKernel<K, T>::State(const std::byte*, std::size_t)>;

// The contiguous pairwise fold of level L of a splitting kernel over `count` elements (a positive multiple of
// L's fold block): ranges above the split threshold are split in two, the left part folded first, the parts
// merged. A leaf is a one-cell run of whole blocks, folded in L's build of the one-cell body, which takes it
// whole into one leaf fold. The split step is ordinary code.
template <class T, class K, SimdLevel L>
[[gnu::noinline]] typename ReductionKernel<K, T>::State fold_pairwise_contiguous(const std::byte* src,
                                                                                 std::size_t count) {
    using Ops = ReductionKernel<K, T>;
    static_assert(Ops::SPLITS, "only floating sums split");
    using Tree = PairwiseTree<contiguous_fold_block<L, typename Ops::State>(), true>;
    const auto leaf = [src](std::uint64_t s, std::uint64_t c) {
        return OneCellBuilds<T, K>::table[L](src + s * sizeof(T), static_cast<std::size_t>(c));
    };
    return Tree::fold(0, count, leaf, folds_detail::Merge<Ops>{});
}

// The state of a contiguous one-cell run of one level: runs shorter than the level's fold block are folded
// element by element; longer ones go through the pairwise fold for their whole blocks, then the remaining
// elements are folded one by one, in order.
template <class T, class K>
struct OneCellBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    template <SimdLevel L>
    static State run(const std::byte* src, std::size_t len) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        const auto load = [src](std::size_t j) { return util::simd::load_element<T>(src, j); };
        const std::size_t g = len & ~(B - 1);
        if (g == 0) return folds_detail::fold_tail<Ops>(Ops::init(load(0)), load, 1, len);
        State r;
        if constexpr (Ops::SPLITS) {
            r = PairwiseTree<B, true>::is_leaf(g)
                    ? folds_detail::leaf_fold<Ops, B>(folds_detail::contiguous_source<T, B>(src), g)
                    : fold_pairwise_contiguous<T, K, L>(src, g);
        } else {
            // Products and integer sums never split: one leaf covers the whole range.
            r = folds_detail::leaf_fold<Ops, B>(folds_detail::contiguous_source<T, B>(src), g);
        }
        return folds_detail::fold_tail<Ops>(r, load, g, len);
    }
};

// A kernel whose one-cell runs fold with the level's fold block at any stride, and pause where a tile cuts a run
// (floating sums and products: their value depends on the grouping).
template <class Ops>
inline constexpr bool pauses_v = requires { requires Ops::PAUSES; };
// A kernel whose value is the same in any grouping of an output's elements.
template <class Ops>
inline constexpr bool regroups_v = requires { requires Ops::REGROUPS; };

// A leaf of the strided pairwise fold of each level, in a build of its own: the recursive fold that calls it is
// compiled outside the level's build.
template <class T, class K>
struct StridedLeafBody {
    using Ops = ReductionKernel<K, T>;

    template <SimdLevel L>
    static typename Ops::State run(const std::uint8_t* src, std::ptrdiff_t stride, std::size_t count) {
        constexpr std::size_t B = contiguous_fold_block<L, typename Ops::State>();
        // Unrolled for elements of 8 bytes and more: 30% fewer instructions for f64, 25% more for f32.
        return folds_detail::leaf_fold<Ops, B, (sizeof(T) >= 8)>(folds_detail::strided_source<T, B>(src, stride),
                                                                 count);
    }
};
template <class T, class K>
using StridedLeafBuilds =
    util::simd::LevelBuilds<StridedLeafBody<T, K>,
                            typename ReductionKernel<K, T>::State(const std::uint8_t*, std::ptrdiff_t, std::size_t)>;

// The strided pairwise fold of level L over `count` elements (a positive multiple of L's fold block) `stride`
// bytes apart: the tree and the leaves of the contiguous fold of L, so that a run gives the same bits wherever
// its elements lie.
template <class T, class K, SimdLevel L>
typename ReductionKernel<K, T>::State fold_pairwise_strided_level(const std::uint8_t* src, std::ptrdiff_t stride,
                                                                  std::size_t count) {
    using Ops = ReductionKernel<K, T>;
    using Tree = PairwiseTree<contiguous_fold_block<L, typename Ops::State>(), Ops::SPLITS>;
    const auto leaf = [src, stride](std::uint64_t s, std::uint64_t c) {
        return StridedLeafBuilds<T, K>::table[L](strided_at(src, s, stride), stride, static_cast<std::size_t>(c));
    };
    return Tree::fold(0, count, leaf, folds_detail::Merge<Ops>{});
}

// The state of a strided one-cell run of one level, as OneCellBody folds a contiguous one.
template <class T, class K>
struct StridedOneCellBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    template <SimdLevel L>
    static State run(const std::uint8_t* src, std::ptrdiff_t stride, std::size_t len) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        const auto load = [src, stride](std::size_t j) { return folds_detail::load_at<T>(strided_at(src, j, stride)); };
        const std::size_t g = len & ~(B - 1);
        if (g == 0) return folds_detail::fold_tail<Ops>(Ops::init(load(0)), load, 1, len);
        return folds_detail::fold_tail<Ops>(fold_pairwise_strided_level<T, K, L>(src, stride, g), load, g, len);
    }
};
template <class T, class K>
using StridedOneCellBuilds =
    util::simd::LevelBuilds<StridedOneCellBody<T, K>,
                            typename ReductionKernel<K, T>::State(const std::uint8_t*, std::ptrdiff_t, std::size_t)>;

// A pairwise run paused between tiles (a run of n elements whose segments arrive in order), as plain states in a
// pooled buffer: the run's state once its tree is folded (the elements after its whole blocks continue it in
// order), then, where the run has whole blocks, the position accumulators of the leaf a segment left in part and
// one finished left subtree per internal level of the tree. A run shorter than a block is its state alone.
template <class T, class K>
struct RunCursor {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    // The bytes of the cursor of a run of n elements at level L.
    template <SimdLevel L>
    static std::size_t run(std::uint64_t n) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        if (g == 0) return sizeof(State);
        return (1 + B + PairwiseTree<B, Ops::SPLITS>::depth(g)) * sizeof(State);
    }
};
template <class T, class K>
using RunCursorBuilds = util::simd::LevelBuilds<RunCursor<T, K>, std::size_t(std::uint64_t)>;

// A cut leaf's whole blocks kept between tiles (folds_detail::leaf_kept_blocks), in a build of each level of their own
// (inlined into the segment's fold, the compiler kept the accumulators in memory, not in registers): blocks in one line
// or in lines of whole blocks (DIV 1), or in lines of B / DIV positions (DIV 2, 4 or 8) over each DIV-th of the
// accumulators.
template <class T, class K, std::size_t DIV>
struct LeafKeptBlocksBody {
    using State = typename ReductionKernel<K, T>::State;

    template <SimdLevel L>
    static void run(State* kept, const std::byte* src, std::ptrdiff_t group_stride, std::size_t per, std::size_t blocks,
                    bool first) {
        folds_detail::leaf_kept_blocks<ReductionKernel<K, T>, T, contiguous_fold_block<L, State>() / DIV>(
            kept, src, group_stride, per, blocks, first);
    }
};
template <class T, class K, std::size_t DIV>
using LeafKeptBlocksBuilds = util::simd::LevelBuilds<LeafKeptBlocksBody<T, K, DIV>,
                                                     void(typename ReductionKernel<K, T>::State*, const std::byte*,
                                                          std::ptrdiff_t, std::size_t, std::size_t, bool)>;

// A leaf held whole across the end of one line into the next (folds_detail::leaf_fold_two), in a build of each level.
template <class T, class K>
struct LeafTwoLinesBody {
    template <SimdLevel L>
    static typename ReductionKernel<K, T>::State run(const std::byte* a, std::size_t first, const std::byte* b,
                                                     std::size_t count) {
        using State = typename ReductionKernel<K, T>::State;
        return folds_detail::leaf_fold_two<ReductionKernel<K, T>, T, contiguous_fold_block<L, State>()>(a, first, b,
                                                                                                        count);
    }
};
template <class T, class K>
using LeafTwoLinesBuilds =
    util::simd::LevelBuilds<LeafTwoLinesBody<T, K>, typename ReductionKernel<K, T>::State(
                                                        const std::byte*, std::size_t, const std::byte*, std::size_t)>;

// One segment of a pairwise run, positions pos .. pos + len - 1 of a run of n elements, folded into its cursor in
// the order of level L's fold of the whole run. The pairwise tree gives the nodes the segment meets: a node it holds
// whole is folded by the whole run's own fold (contiguous or strided), a leaf it cuts goes on in the cursor's position
// accumulators (Segment::part), and a finished left part waits in the cursor (InOrderKeep) until its right sibling
// finishes. True once the run's last element is in: `result` then holds the run's state, the one a whole-run fold
// gives.
template <class T, class K>
struct SegmentBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    template <SimdLevel L>
    struct Segment {
        static constexpr std::size_t B = contiguous_fold_block<L, State>();
        using Tree = PairwiseTree<B, Ops::SPLITS>;
        // The position accumulators of the leaf the segment continues.
        State* acc;
        const std::uint8_t* src;  // position `pos`
        std::ptrdiff_t stride;
        std::uint64_t pos;
        // Where the segment lies in lines of `line` positions (the first at `pos`), `line_stride` bytes apart; 0:
        // in one line.
        std::uint64_t line = 0;
        std::ptrdiff_t line_stride = 0;

        const std::uint8_t* at(std::uint64_t k) const {
            if (line == 0) return strided_at(src, k - pos, stride);
            return strided_at(strided_at(src, (k - pos) / line, line_stride), (k - pos) % line, stride);
        }
        T load(std::uint64_t k) const { return folds_detail::load_at<T>(at(k)); }
        bool contiguous() const { return stride == static_cast<std::ptrdiff_t>(sizeof(T)); }
        // The positions from k to the end of its line.
        std::uint64_t room(std::uint64_t k) const { return line == 0 ? UINT64_MAX : line - (k - pos) % line; }

        // The state of the node (s, c), held whole.
        State whole(std::uint64_t s, std::uint64_t c) const {
            if (room(s) < c) {
                // Across lines: the tree of the whole fold, its leaves folded piece by piece.
                if (!Tree::is_leaf(c)) {
                    const auto node = [this](std::uint64_t ns, std::uint64_t nc) { return whole(ns, nc); };
                    return Tree::fold(s, c, node, folds_detail::Merge<Ops>{});
                }
                const std::uint64_t first = room(s);
                if (contiguous() && c - first <= line) {
                    // Across one line's end into the next.
                    return LeafTwoLinesBuilds<T, K>::table[L](
                        reinterpret_cast<const std::byte*>(at(s)), static_cast<std::size_t>(first),
                        reinterpret_cast<const std::byte*>(at(s + first)), static_cast<std::size_t>(c));
                }
                State kept[B];
                Segment piece = *this;
                piece.acc = kept;
                State v{};
                piece.part(s, c, s, s + c, &v);
                return v;
            }
            if (contiguous()) {
                const auto* p = reinterpret_cast<const std::byte*>(at(s));
                if constexpr (Ops::SPLITS) {
                    if (!Tree::is_leaf(c)) return fold_pairwise_contiguous<T, K, L>(p, c);
                }
                return OneCellBuilds<T, K>::table[L](p, c);
            }
            return fold_pairwise_strided_level<T, K, L>(at(s), stride, c);
        }

        // Positions a .. b - 1 of the leaf (s, c) into the accumulators; its state once b ends it.
        bool part(std::uint64_t s, std::uint64_t c, std::uint64_t a, std::uint64_t b, State* v) const {
            std::uint64_t i = a;
            // Called through a pointer the compiler cannot see through, so the flattened segment fold does not take the
            // leaf fold back in; taken where a block is folded, so that segments of a few elements do not pay for it.
            const auto blocks_entry = [](State* acc_, const std::byte* src_, std::ptrdiff_t group_stride,
                                         std::size_t per, std::size_t blocks, bool first) {
                auto (*volatile entry)(State*, const std::byte*, std::ptrdiff_t, std::size_t, std::size_t, bool) =
                    LeafKeptBlocksBuilds<T, K, 1>::table[L];
                entry(acc_, src_, group_stride, per, blocks, first);
            };
            // The whole blocks from i on in its line.
            const auto whole_blocks = [&](bool first) {
                const std::size_t blocks = static_cast<std::size_t>(std::min(b - i, room(i))) / B;
                blocks_entry(acc, reinterpret_cast<const std::byte*>(at(i)), 0, blocks, blocks, first);
                i += blocks * B;
            };
            // Positions i .. e - 1, within one line and one block of the leaf, one by one (the leaf's first block
            // starts its accumulators).
            const auto elements = [&](std::uint64_t e) {
                const std::uint8_t* p = at(i);
                State* q = acc + ((i - s) & (B - 1));
                if (i - s < B) {
                    for (; i < e; ++i, ++q, p += stride) *q = Ops::init(folds_detail::load_at<T>(p));
                } else {
                    for (; i < e; ++i, ++q, p += stride) *q = Ops::fold(*q, folds_detail::load_at<T>(p));
                }
            };
            // A block across the end of a line: its pieces gathered in order, then folded as one whole block (the
            // same operations as element by element, at a block's cost).
            const auto gathered_block = [&](bool first) {
                alignas(TreeStore::ALIGN) std::byte block[B * sizeof(T)];
                for (std::uint64_t k = 0; k < B;) {
                    const std::uint64_t piece = std::min<std::uint64_t>(room(i + k), B - k);
                    std::memcpy(block + k * sizeof(T), at(i + k), static_cast<std::size_t>(piece) * sizeof(T));
                    k += piece;
                }
                blocks_entry(acc, block, 0, 1, 1, first);
                i += B;
            };
            // The whole blocks from i on, a line starting at i, across the lines: lines of whole blocks, each taken
            // whole; or lines of a half, a quarter or an eighth of a block, each part of the accumulators taking its
            // line of every block.
            const auto across_lines = [&](bool first) {
                const std::uint64_t parts = line < B ? B / line : 1;
                const std::size_t blocks = static_cast<std::size_t>((b - i) / B);
                const std::ptrdiff_t group_stride = static_cast<std::ptrdiff_t>(parts) * line_stride;
                const std::size_t per = static_cast<std::size_t>(line < B ? 1 : line / B);
                auto (*volatile entry)(State*, const std::byte*, std::ptrdiff_t, std::size_t, std::size_t, bool) =
                    parts == 1   ? LeafKeptBlocksBuilds<T, K, 1>::table[L]
                    : parts == 2 ? LeafKeptBlocksBuilds<T, K, 2>::table[L]
                    : parts == 4 ? LeafKeptBlocksBuilds<T, K, 4>::table[L]
                                 : LeafKeptBlocksBuilds<T, K, 8>::table[L];
                for (std::uint64_t q = 0; q < parts; ++q) {
                    entry(acc + q * line, reinterpret_cast<const std::byte*>(at(i + q * line)), group_stride, per,
                          blocks, first);
                }
                i += blocks * B;
            };
            while (i < b) {
                const std::uint64_t j = i - s;
                const bool block = (j & (B - 1)) == 0 && contiguous() && i + B <= b;
                // A line starting at i whose blocks go on in the next line, or a part of a block.
                const bool lines = line != 0 && room(i) == line &&
                                   (line % B == 0 ? b - i > line : line * 2 == B || line * 4 == B || line * 8 == B);
                if (block && lines) {
                    across_lines(j == 0);
                } else if (block && room(i) >= B) {
                    whole_blocks(j == 0);
                } else if (block) {
                    gathered_block(j == 0);
                } else {
                    elements(i + std::min({b - i, room(i), B - (j & (B - 1))}));
                }
            }
            if (b < s + c) return false;
            State closing[B];
            std::memcpy(closing, acc, sizeof closing);
            *v = folds_detail::leaf_close<Ops, B>(closing);
            return true;
        }
    };

    template <SimdLevel L>
    static bool run(std::uint8_t* cursor, const std::uint8_t* src, std::ptrdiff_t stride, std::uint64_t pos,
                    std::size_t len, std::uint64_t line, std::ptrdiff_t line_stride, std::uint64_t n, State* result) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        auto* r = reinterpret_cast<State*>(cursor);
        const std::uint64_t end = pos + len;
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        const Segment<L> seg{r + 1, src, stride, pos, line, line_stride};
        if (pos < g) {
            State v{};
            InOrderKeep<State> keep{r + 1 + B};
            if (Segment<L>::Tree::segment(g, pos, std::min(end, g), &v, seg, keep, folds_detail::Merge<Ops>{})) *r = v;
        }
        for (std::uint64_t i = std::max(pos, g); i < end; ++i)
            *r = i == 0 ? Ops::init(seg.load(i)) : Ops::fold(*r, seg.load(i));
        if (end != n) return false;
        *result = *r;
        return true;
    }
};

// One position `pos` after the tree's whole blocks of `outputs` paused runs of n elements: each run's state (at the
// start of its cursor) continued in order, and stored (merged with the stored state unless the run is its state's
// first) where the position is the run's last. Shared by the folds of a position across outputs, in order or by lanes.
template <class Ops, class T>
inline void fold_after_tree(std::uint8_t* cursors, std::ptrdiff_t cursor_stride, const std::uint8_t* src,
                            std::ptrdiff_t src_stride, std::uint8_t* states, std::ptrdiff_t state_stride,
                            std::size_t outputs, std::uint64_t pos, std::uint64_t n, bool first_run) {
    using State = typename Ops::State;
    const bool last = pos + 1 == n;
    for (std::size_t i = 0; i < outputs; ++i) {
        std::uint8_t* cursor = strided_at(cursors, i, cursor_stride);
        const T x = folds_detail::load_at<T>(strided_at(src, i, src_stride));
        State r = pos == 0 ? Ops::init(x) : Ops::fold(folds_detail::load_at<State>(cursor), x);
        if (!last) {
            folds_detail::store_at<State>(cursor, r);
            continue;
        }
        std::uint8_t* state = strided_at(states, i, state_stride);
        if (!first_run) r = folds_detail::merge_with_stored<Ops>(r, folds_detail::load_at<State>(state));
        folds_detail::store_at<State>(state, r);
    }
}

// One position of many paused runs at once (a line of a tile that steps the outputs, each run's element at the same
// place in its run): each run's element folded into its cursor as SegmentBody folds a segment of one position, in the
// order of level L's fold of the whole run, with the outputs as the inner loop. A position inside a leaf only moves
// one position accumulator of each cursor, and a position after the tree's whole blocks the cursor's state; the last
// position of a leaf, which closes it and merges up the tree, goes output by output through SegmentBody. A run that
// the position finishes stores its state (merged with the stored one unless the run is its state's first).
template <class T, class K>
struct SegmentAcrossBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    template <SimdLevel L>
    static void run(std::uint8_t* cursors, std::ptrdiff_t cursor_stride, const std::uint8_t* src,
                    std::ptrdiff_t src_stride, std::uint8_t* states, std::ptrdiff_t state_stride, std::size_t outputs,
                    std::uint64_t pos, std::uint64_t n, bool first_run) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        using Tree = PairwiseTree<B, Ops::SPLITS>;
        const auto finish = [states, state_stride, first_run](std::size_t i, State r) {
            std::uint8_t* state = strided_at(states, i, state_stride);
            if (!first_run) r = folds_detail::merge_with_stored<Ops>(r, folds_detail::load_at<State>(state));
            folds_detail::store_at<State>(state, r);
        };
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        if (pos >= g) {
            fold_after_tree<Ops, T>(cursors, cursor_stride, src, src_stride, states, state_stride, outputs, pos, n,
                                    first_run);
            return;
        }
        // The leaf that holds the position.
        const auto [s, c] = Tree::leaf_of(g, pos);
        if (pos + 1 < s + c) {
            const std::uint64_t j = pos - s;
            const std::size_t slot = 1 + static_cast<std::size_t>(j & (B - 1)), at = slot * sizeof(State);
            if (j < B) {
                for (std::size_t i = 0; i < outputs; ++i) {
                    const T x = folds_detail::load_at<T>(strided_at(src, i, src_stride));
                    folds_detail::store_at<State>(strided_at(cursors, i, cursor_stride) + at, Ops::init(x));
                }
            } else {
                for (std::size_t i = 0; i < outputs; ++i) {
                    std::uint8_t* acc = strided_at(cursors, i, cursor_stride) + at;
                    const T x = folds_detail::load_at<T>(strided_at(src, i, src_stride));
                    folds_detail::store_at<State>(acc, Ops::fold(folds_detail::load_at<State>(acc), x));
                }
            }
            return;
        }
        for (std::size_t i = 0; i < outputs; ++i) {
            State r{};
            if (SegmentBody<T, K>::template run<L>(strided_at(cursors, i, cursor_stride),
                                                   strided_at(src, i, src_stride), src_stride, pos, 1, 0, 0, n, &r)) {
                finish(i, r);
            }
        }
    }
};
template <class T, class K>
using SegmentAcrossBuilds =
    util::simd::LevelBuilds<SegmentAcrossBody<T, K>,
                            void(std::uint8_t*, std::ptrdiff_t, const std::uint8_t*, std::ptrdiff_t, std::uint8_t*,
                                 std::ptrdiff_t, std::size_t, std::uint64_t, std::uint64_t, bool)>;

// A pairwise run whose positions arrive lane by lane (see lane_order): the reader chooses that order where each
// position arrives on its own (a table stored a column a block), and the run keeps a few states where a cursor of the
// positions in order keeps a leaf's B accumulators. Laid out as slots, each one state per output of a tile: the run's
// state (the tree's, then continued with the positions after it), the running lane, one finished subtree of lanes per
// height below log2(B) (a binary counter of the lanes done), and the tree's finished left parts (InOrderKeep's).
template <class T, class K>
struct LaneCursor {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    // The lane layout of a run of n elements at level L: its fold block B (0 where the run has no whole block, and
    // folds in order into its state alone) and its slots.
    template <SimdLevel L>
    static LaneShape run(std::uint64_t n) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        if (g == 0) return {0, 1};
        return {B, 2 + static_cast<std::size_t>(std::countr_zero(B)) + PairwiseTree<B, Ops::SPLITS>::depth(g)};
    }
};
template <class T, class K>
using LaneCursorBuilds = util::simd::LevelBuilds<LaneCursor<T, K>, LaneShape(std::uint64_t)>;

// One position `pos` of `outputs` runs of n elements at once, arriving in lane order (lane_order), folded into their
// lane cursors (LaneCursor; slot k of output i at cursors + k × slot_stride + i × cursor_stride): the same operations
// on the same operands as level L's fold of the whole run, so the same bits. Lane p of a leaf (s, c) is its positions
// s + p, s + p + B, ... folded in order, as the leaf's accumulator p is; the lanes come in the order of the leaf's
// halving tree (leaf_close, whose last step merges the even lanes with the odd ones: p bit-reversed), and a finished
// lane merges on the left with the finished subtrees before it, as a binary counter carries. A finished leaf goes up
// the pairwise tree as a segment in order does. A run the position finishes stores its state (merged with the stored
// one unless the run is its state's first).
template <class T, class K>
struct LaneAcrossBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;

    template <SimdLevel L>
    static void run(std::uint8_t* cursors, std::ptrdiff_t cursor_stride, std::ptrdiff_t slot_stride,
                    const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* states,
                    std::ptrdiff_t state_stride, std::size_t outputs, std::uint64_t pos, std::uint64_t n,
                    bool first_run) {
        constexpr std::size_t B = contiguous_fold_block<L, State>();
        constexpr std::size_t HEIGHT = static_cast<std::size_t>(std::countr_zero(B));
        using Tree = PairwiseTree<B, Ops::SPLITS>;
        const auto slot = [cursors, cursor_stride, slot_stride](std::size_t k, std::size_t i) {
            return strided_at(strided_at(cursors, k, slot_stride), i, cursor_stride);
        };
        const auto load = [src, src_stride](std::size_t i) {
            return folds_detail::load_at<T>(strided_at(src, i, src_stride));
        };
        const auto finish = [states, state_stride, first_run](std::size_t i, State r) {
            std::uint8_t* state = strided_at(states, i, state_stride);
            if (!first_run) r = folds_detail::merge_with_stored<Ops>(r, folds_detail::load_at<State>(state));
            folds_detail::store_at<State>(state, r);
        };
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        if (pos >= g) {
            fold_after_tree<Ops, T>(cursors, cursor_stride, src, src_stride, states, state_stride, outputs, pos, n,
                                    first_run);
            return;
        }
        // The leaf that holds the position, and the position's lane and place in it.
        const auto [s, c] = Tree::leaf_of(g, pos);
        const std::uint64_t j = pos - s;
        const std::size_t p = static_cast<std::size_t>(j & (B - 1));
        const bool first = j < B, last = j + B >= c;
        if (!last) {
            std::uint8_t* lane = slot(1, 0);
            if (first) {
                for (std::size_t i = 0; i < outputs; ++i)
                    folds_detail::store_at<State>(strided_at(lane, i, cursor_stride), Ops::init(load(i)));
            } else if (cursor_stride == static_cast<std::ptrdiff_t>(sizeof(State)) &&
                       src_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
                // The streaming case: a column into its rows' running lanes.
                for (std::size_t i = 0; i < outputs; ++i) {
                    State v;
                    T x;
                    std::memcpy(&v, lane + i * sizeof(State), sizeof(State));
                    std::memcpy(&x, src + i * sizeof(T), sizeof(T));
                    v = Ops::fold(v, x);
                    std::memcpy(lane + i * sizeof(State), &v, sizeof(State));
                }
            } else {
                for (std::size_t i = 0; i < outputs; ++i) {
                    std::uint8_t* at = strided_at(lane, i, cursor_stride);
                    folds_detail::store_at<State>(at, Ops::fold(folds_detail::load_at<State>(at), load(i)));
                }
            }
            return;
        }
        // The lane's last position: the lane merged with the finished subtrees it completes (its place q among the
        // lanes has a 1 bit for each), kept at the height of the first 0 bit, or the leaf's state once every lane is
        // in.
        const std::size_t q = reverse_bits(p, HEIGHT);
        std::size_t h = 0;
        while (h < HEIGHT && ((q >> h) & 1) != 0) ++h;
        struct Keep {
            const decltype(slot)& at;
            std::size_t i;
            void put(std::uint64_t, std::size_t d, bool is_left, const State& v) const {
                QEL_ASSERT(is_left, "assertion failed: leaves in order finish a right part after its left one");
                folds_detail::store_at<State>(at(2 + HEIGHT + d - 1, i), v);
            }
            bool take(std::uint64_t, std::size_t d, bool is_left, State* v) const {
                if (!is_left) return false;
                *v = folds_detail::load_at<State>(at(2 + HEIGHT + d - 1, i));
                return true;
            }
        };
        for (std::size_t i = 0; i < outputs; ++i) {
            State v = first ? Ops::init(load(i)) : Ops::fold(folds_detail::load_at<State>(slot(1, i)), load(i));
            for (std::size_t k = 0; k < h; ++k) v = Ops::merge(folds_detail::load_at<State>(slot(2 + k, i)), v);
            if (h < HEIGHT) {
                folds_detail::store_at<State>(slot(2 + h, i), v);
                continue;
            }
            State r = v;
            if (!Tree::is_leaf(g)) {
                struct Whole {
                    const State& leaf;
                    State whole(std::uint64_t, std::uint64_t) const { return leaf; }
                    bool part(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, State*) const {
                        QEL_ASSERT(false, "assertion failed: a finished leaf is held whole");
                        return false;
                    }
                };
                Keep keep{slot, i};
                if (!Tree::segment(g, s, s + c, &r, Whole{v}, keep, folds_detail::Merge<Ops>{})) continue;
            }
            if (g == n) {
                finish(i, r);
            } else {
                folds_detail::store_at<State>(slot(0, i), r);
            }
        }
    }
};
template <class T, class K>
using LaneAcrossBuilds =
    util::simd::LevelBuilds<LaneAcrossBody<T, K>,
                            void(std::uint8_t*, std::ptrdiff_t, std::ptrdiff_t, const std::uint8_t*, std::ptrdiff_t,
                                 std::uint8_t*, std::ptrdiff_t, std::size_t, std::uint64_t, std::uint64_t, bool)>;

// One segment of a pairwise run whose lines arrive in any order (TreeStore), positions pos .. pos + len - 1 of
// a run of n elements, all within one line of `line` positions: folded in the order of level L's fold of the whole
// run, as SegmentBody folds a run whose segments arrive in order. A leaf inside one line goes on in position
// accumulators kept in the store (its segments arrive in order), a leaf across lines gathers its elements and folds
// them whole once all are in, a finished node waits in the store for its sibling, and the elements after the
// tree's whole blocks wait for the tree. True once the run's last piece is in: `result` then holds its state.
template <class T, class K>
struct ScatteredSegmentBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    // Record kinds; a node's tag also holds its depth.
    static constexpr std::uint32_t RUN = 0, LEAF = 1, GATHER = 2, NODE = 3;

    template <SimdLevel L>
    struct Scattered {
        using Seg = typename SegmentBody<T, K>::template Segment<L>;
        static constexpr std::size_t B = Seg::B;
        struct LeafRecord {
            std::uint64_t next;
            State acc[B];
        };
        struct RunRecord {
            State tree;
            std::uint64_t tail_count;
            std::uint64_t tree_done;
            unsigned char tail[B * sizeof(T)];
        };
        // Gathered elements start this far into their record.
        static constexpr std::size_t GATHERED = TreeStore::ALIGN;

        TreeStore& store;
        std::uint64_t run;
        std::uint64_t line;
        const std::uint8_t* src;  // position `pos`
        std::ptrdiff_t stride;
        std::uint64_t pos;
        // Where the segment lies in pieces of `piece` positions (the first at `pos`), `piece_stride` bytes apart; 0:
        // in one piece.
        std::uint64_t piece = 0;
        std::ptrdiff_t piece_stride = 0;

        Seg seg(State* acc) const { return Seg{acc, src, stride, pos, piece, piece_stride}; }

        // A finished node waiting for its sibling, keyed by its place in the tree.
        bool take(std::uint64_t s, std::size_t d, bool, State* v) const {
            const TreeStore::Key key{run, s, static_cast<std::uint32_t>(NODE + 4 * d)};
            const std::byte* record = store.find(key);
            if (record == nullptr) return false;
            std::memcpy(v, record, sizeof(State));
            store.drop(key, sizeof(State));
            return true;
        }
        void put(std::uint64_t s, std::size_t d, bool, const State& v) const {
            std::memcpy(store.make(TreeStore::Key{run, s, static_cast<std::uint32_t>(NODE + 4 * d)}, sizeof(State)), &v,
                        sizeof(State));
        }

        State whole(std::uint64_t s, std::uint64_t c) const { return seg(nullptr).whole(s, c); }

        // Positions a .. b - 1 of the leaf (s, c): in one line, continued in position accumulators kept in the store;
        // across lines, gathered there until all are in.
        bool part(std::uint64_t s, std::uint64_t c, std::uint64_t a, std::uint64_t b, State* v) const {
            if (s / line == (s + c - 1) / line) {
                const TreeStore::Key key{run, s, LEAF};
                auto* record = reinterpret_cast<LeafRecord*>(store.find(key));
                if (record == nullptr) {
                    QEL_ASSERT(a == s, "assertion failed: a leaf in one line takes its first segment first");
                    record = reinterpret_cast<LeafRecord*>(store.make(key, sizeof(LeafRecord)));
                } else {
                    QEL_ASSERT(a == record->next, "assertion failed: a leaf in one line takes its segments in order");
                }
                if (!seg(record->acc).part(s, c, a, b, v)) {
                    record->next = b;
                    return false;
                }
                store.drop(key, sizeof(LeafRecord));
                return true;
            }
            const TreeStore::Key key{run, s, GATHER};
            const std::size_t bytes = GATHERED + static_cast<std::size_t>(c) * sizeof(T);
            std::byte* record = store.find(key);
            if (record == nullptr) record = store.make(key, bytes);
            std::byte* elements = record + GATHERED;
            const Seg from = seg(nullptr);
            if (from.contiguous()) {
                for (std::uint64_t k = a; k < b;) {
                    const std::uint64_t n = std::min(b - k, from.room(k));
                    std::memcpy(elements + (k - s) * sizeof(T), from.at(k), static_cast<std::size_t>(n) * sizeof(T));
                    k += n;
                }
            } else {
                for (std::uint64_t k = a; k < b; ++k)
                    std::memcpy(elements + (k - s) * sizeof(T), from.at(k), sizeof(T));
            }
            std::uint64_t count = 0;
            std::memcpy(&count, record, sizeof count);
            count += b - a;
            std::memcpy(record, &count, sizeof count);
            if (count < c) return false;
            *v = OneCellBuilds<T, K>::table[L](elements, static_cast<std::size_t>(c));
            store.drop(key, bytes);
            return true;
        }
    };

    template <SimdLevel L>
    static bool run(TreeStore* store, std::uint64_t key, const std::uint8_t* src, std::ptrdiff_t stride,
                    std::uint64_t pos, std::size_t len, std::uint64_t piece, std::ptrdiff_t piece_stride,
                    std::uint64_t n, std::uint64_t line, State* result) {
        using S = Scattered<L>;
        using RunRecord = typename S::RunRecord;
        constexpr std::size_t B = S::B;
        const S sc{*store, key, line, src, stride, pos, piece, piece_stride};
        const std::uint64_t end = pos + len;
        const std::uint64_t g = n & ~static_cast<std::uint64_t>(B - 1);
        State tree{};
        const bool tree_done =
            pos < g && S::Seg::Tree::segment(g, pos, std::min(end, g), &tree, sc, sc, folds_detail::Merge<Ops>{});
        if (tree_done && g == n) {
            *result = tree;
            return true;
        }
        if (!tree_done && end <= g) return false;
        // The run's record: the finished tree, and the elements after it.
        const TreeStore::Key rk{key, 0, RUN};
        auto* record = reinterpret_cast<RunRecord*>(store->find(rk));
        if (record == nullptr) record = reinterpret_cast<RunRecord*>(store->make(rk, sizeof(RunRecord)));
        if (tree_done) {
            record->tree = tree;
            record->tree_done = 1;
        }
        for (std::uint64_t i = std::max(pos, g); i < end; ++i)
            std::memcpy(record->tail + (i - g) * sizeof(T), sc.seg(nullptr).at(i), sizeof(T));
        if (end > g) record->tail_count += end - std::max(pos, g);
        if ((g != 0 && record->tree_done == 0) || record->tail_count != n - g) return false;
        const auto tail = [record](std::uint64_t i) {
            return folds_detail::load_at<T>(reinterpret_cast<const std::uint8_t*>(record->tail) + i * sizeof(T));
        };
        State r = g == 0 ? Ops::init(tail(0)) : record->tree;
        for (std::uint64_t i = g == 0 ? 1 : 0; i < n - g; ++i) r = Ops::fold(r, tail(i));
        store->drop(rk, sizeof(RunRecord));
        *result = r;
        return true;
    }
};

template <class T, class K>
using ScatteredSegmentBuilds =
    util::simd::LevelBuilds<ScatteredSegmentBody<T, K>,
                            bool(TreeStore*, std::uint64_t, const std::uint8_t*, std::ptrdiff_t, std::uint64_t,
                                 std::size_t, std::uint64_t, std::ptrdiff_t, std::uint64_t, std::uint64_t,
                                 typename ReductionKernel<K, T>::State*)>;

template <class T, class K>
using SegmentBuilds =
    util::simd::LevelBuilds<SegmentBody<T, K>,
                            bool(std::uint8_t*, const std::uint8_t*, std::ptrdiff_t, std::uint64_t, std::size_t,
                                 std::uint64_t, std::ptrdiff_t, std::uint64_t, typename ReductionKernel<K, T>::State*)>;

// Element i of a contiguous run into state i: initialised (FIRST) or merged.
template <class T, class K, bool FIRST>
[[gnu::always_inline]] inline void fold_cell(const std::byte* src, std::byte* states, std::size_t i) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    const T x = util::simd::load_element<T>(src, i);
    if constexpr (FIRST) {
        util::simd::store_element<State>(states, i, Ops::init(x));
    } else {
        util::simd::store_element<State>(states, i, Ops::fold(util::simd::load_element<State>(states, i), x));
    }
}

// The contiguous multi-cell fold of one level: fold_cell over the run, in the level's blocks.
template <class T, class K, bool FIRST>
struct MultiCellBody {
    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* states, std::size_t len) {
        using State = typename ReductionKernel<K, T>::State;
        constexpr std::size_t B = util::simd::kernel_block<L>(std::max(sizeof(T), sizeof(State)));
        util::simd::blocked_loop<B>(len, [src, states](std::size_t i) { fold_cell<T, K, FIRST>(src, states, i); });
    }
};
template <class T, class K, bool FIRST>
using MultiCellBuilds =
    util::simd::LevelBuilds<MultiCellBody<T, K, FIRST>, void(const std::byte*, std::byte*, std::size_t)>;

// Rows of elements folded into one run of states, element i of each row into state i, the rows in order: up
// to GROUP rows per pass over the states (fewer for the last ones), so that a state is loaded and stored once
// per pass instead of once per row. Each state takes its elements in the order of the rows, as row-by-row
// merging gives them.
template <class T, class K>
struct RowsBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    static constexpr std::size_t GROUP = 8;

    template <SimdLevel L>
    static void run(const std::byte* src, std::ptrdiff_t row_stride, std::size_t rows, std::byte* states,
                    std::size_t len) {
        constexpr std::size_t B = util::simd::kernel_block<L>(std::max(sizeof(T), sizeof(State)));
        std::size_t r = 0;
        for (; r + GROUP <= rows; r += GROUP) pass<B, GROUP>(strided_at(src, r, row_stride), row_stride, states, len);
        if (r + 4 <= rows) {
            pass<B, 4>(strided_at(src, r, row_stride), row_stride, states, len);
            r += 4;
        }
        if (r + 2 <= rows) {
            pass<B, 2>(strided_at(src, r, row_stride), row_stride, states, len);
            r += 2;
        }
        if (r < rows) pass<B, 1>(strided_at(src, r, row_stride), row_stride, states, len);
    }

    template <std::size_t B, std::size_t G>
    static void pass(const std::byte* first, std::ptrdiff_t row_stride, std::byte* states, std::size_t len) {
        const std::byte* row[G];
        for (std::size_t g = 0; g < G; ++g) row[g] = strided_at(first, g, row_stride);
        util::simd::blocked_loop<B>(len, [&row, states](std::size_t i) {
            State s = util::simd::load_element<State>(states, i);
            for (std::size_t g = 0; g < G; ++g) s = Ops::fold(s, util::simd::load_element<T>(row[g], i));
            util::simd::store_element<State>(states, i, s);
        });
    }
};
template <class T, class K>
using RowsBuilds = util::simd::LevelBuilds<RowsBody<T, K>, void(const std::byte*, std::ptrdiff_t, std::size_t,
                                                                std::byte*, std::size_t)>;

// A run of unit-stride states copied bit for bit to the outputs: one body per state width.
template <class W>
struct CopyBody {
    template <SimdLevel L>
    static void run(const std::byte* states, std::byte* out, std::size_t len) {
        util::simd::blocked_loop<util::simd::kernel_block<L>(sizeof(W))>(len, [states, out](std::size_t i) {
            util::simd::store_element<W>(out, i, util::simd::load_element<W>(states, i));
        });
    }
};
template <class W>
using CopyBuilds = util::simd::LevelBuilds<CopyBody<W>, void(const std::byte*, std::byte*, std::size_t)>;

// A run of unit-stride states finalised into separate outputs, or in place (the states are the outputs).
template <class T, class K>
struct FinalizeBody {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    using Output = typename Ops::Output;
    using Finalizer = typename Ops::Finalizer;
    static constexpr std::size_t WIDEST = std::max(sizeof(State), sizeof(Output));

    template <SimdLevel L>
    static void run(const std::byte* states, std::byte* out, std::size_t len, Finalizer f) {
        util::simd::blocked_loop<util::simd::kernel_block<L>(WIDEST)>(len, [states, out, f](std::size_t i) {
            util::simd::store_element<Output>(out, i, f(util::simd::load_element<State>(states, i)));
        });
    }
    // In place: the loop of its own, as the outputs alias the states.
    template <SimdLevel L>
    static void run(std::byte* data, std::size_t len, Finalizer f) {
        static_assert(sizeof(State) == sizeof(Output), "in place only where a state fills its output");
        util::simd::blocked_loop<util::simd::kernel_block<L>(sizeof(Output))>(len, [data, f](std::size_t i) {
            util::simd::store_element<Output>(data, i, f(util::simd::load_element<State>(data, i)));
        });
    }
};
template <class T, class K>
using FinalizeBuilds = util::simd::LevelBuilds<FinalizeBody<T, K>, void(const std::byte*, std::byte*, std::size_t,
                                                                        typename ReductionKernel<K, T>::Finalizer)>;
template <class T, class K>
using FinalizeInPlaceBuilds =
    util::simd::LevelBuilds<FinalizeBody<T, K>,
                            void(std::byte*, std::size_t, typename ReductionKernel<K, T>::Finalizer)>;

// ---------------------------------------------------------------------------------------------------------
// The folds

// The strided pairwise fold (baseline, fold block 16) over elements start .. start + count - 1, count a
// positive multiple of 16.
template <class T, class K>
[[gnu::noinline]] typename ReductionKernel<K, T>::State fold_pairwise_strided(const std::uint8_t* src,
                                                                              std::ptrdiff_t stride, std::size_t start,
                                                                              std::size_t count) {
    using Ops = ReductionKernel<K, T>;
    constexpr std::size_t B = STRIDED_FOLD_BLOCK;
    const auto leaf = [src, stride, start](std::uint64_t s, std::uint64_t c) {
        return folds_detail::leaf_fold<Ops, B>(
            folds_detail::strided_source<T, B>(strided_at(src, start + s, stride), stride),
            static_cast<std::size_t>(c));
    };
    return PairwiseTree<B, Ops::SPLITS>::fold(0, count, leaf, folds_detail::Merge<Ops>{});
}

// A segment of a one-cell run that tiles cut, into its cursor; once the run's last element is in, its state is
// stored (merged with the stored state unless the run is the state's first). Out of line, so that the folds of
// whole runs stay small enough to take the level's entry inline.
template <class T, class K>
[[gnu::noinline]] void fold_one_cell_segment(const FoldInnerLoopArgs& args) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    const RunSegment& seg = *args.segment;
    if (seg.lane_slot_stride != 0) {
        LaneAcrossBuilds<T, K>::run(seg.cursor, seg.output_cursor_stride, seg.lane_slot_stride, args.src.data(),
                                    seg.output_src_stride, args.states.data(), seg.output_state_stride, seg.outputs,
                                    seg.run_pos, seg.run_len, seg.first_run);
        return;
    }
    if (seg.outputs > 1) {
        QEL_ASSERT(seg.tree == nullptr && args.len == 1,
                   "assertion failed: one position of several runs continues their cursors");
        SegmentAcrossBuilds<T, K>::run(seg.cursor, seg.output_cursor_stride, args.src.data(), seg.output_src_stride,
                                       args.states.data(), seg.output_state_stride, seg.outputs, seg.run_pos,
                                       seg.run_len, seg.first_run);
        return;
    }
    State r;
    const bool done =
        seg.tree != nullptr
            ? ScatteredSegmentBuilds<T, K>::run(seg.tree, seg.run_key, args.src.data(), args.src_stride, seg.run_pos,
                                                args.len, seg.segment_line, seg.segment_line_stride, seg.run_len,
                                                seg.line_len, &r)
            : SegmentBuilds<T, K>::run(seg.cursor, args.src.data(), args.src_stride, seg.run_pos, args.len,
                                       seg.segment_line, seg.segment_line_stride, seg.run_len, &r);
    if (!done) return;
    if (!seg.first_run) r = folds_detail::merge_with_stored<Ops>(r, folds_detail::load_at<State>(args.states.data()));
    folds_detail::store_at<State>(args.states.data(), r);
}

// Folds a run whose elements all belong to one state: the run's state R (CONTIGUOUS: the build of the process's
// level, with its fold block; else the strided form with fold block 16), then the state becomes R when the run
// holds the state's first element (offset 0) and merge(R, stored state) otherwise.
template <class T, class K, bool CONTIGUOUS>
void fold_one_cell(const K&, const FoldInnerLoopArgs& args) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    QEL_ASSERT(args.len != 0, "assertion failed: a one-cell run has at least one element");
    State r;
    if constexpr (pauses_v<Ops>) {
        if (args.segment != nullptr) {
            fold_one_cell_segment<T, K>(args);
            return;
        }
    }
    if constexpr (CONTIGUOUS) {
        r = OneCellBuilds<T, K>::run(reinterpret_cast<const std::byte*>(args.src.data()), args.len);
    } else if constexpr (pauses_v<Ops>) {
        r = StridedOneCellBuilds<T, K>::run(args.src.data(), args.src_stride, args.len);
    } else {
        constexpr std::size_t B = STRIDED_FOLD_BLOCK;
        const std::uint8_t* src = args.src.data();
        const std::ptrdiff_t stride = args.src_stride;
        const auto load = [src, stride](std::size_t j) { return folds_detail::load_at<T>(strided_at(src, j, stride)); };
        const std::size_t g = args.len & ~(B - 1);
        if (g == 0) {
            r = folds_detail::fold_tail<Ops>(Ops::init(load(0)), load, 1, args.len);
        } else {
            r = folds_detail::fold_tail<Ops>(fold_pairwise_strided<T, K>(src, stride, 0, g), load, g, args.len);
        }
    }
    if (args.offset != 0) {
        r = folds_detail::merge_with_stored<Ops>(r, folds_detail::load_at<State>(args.states.data()));
    }
    folds_detail::store_at<State>(args.states.data(), r);
}

// Folds a run whose elements all belong to one state element by element, in order: the stored state
// continued with each (or, at offset 0, started from the first), as a multi-cell run folds each of its states.
template <class T, class K>
void fold_one_cell_in_order(const K&, const FoldInnerLoopArgs& args) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    QEL_ASSERT(args.len != 0, "assertion failed: a one-cell run has at least one element");
    const std::uint8_t* src = args.src.data();
    const std::ptrdiff_t stride = args.src_stride;
    const auto load = [src, stride](std::size_t j) { return folds_detail::load_at<T>(strided_at(src, j, stride)); };
    const State first =
        args.offset == 0 ? Ops::init(load(0)) : Ops::fold(folds_detail::load_at<State>(args.states.data()), load(0));
    folds_detail::store_at<State>(args.states.data(), folds_detail::fold_tail<Ops>(first, load, 1, args.len));
}

// The contiguous multi-cell fold: the build of the process's level.
template <class T, class K, bool FIRST>
void fold_multi_cell_contiguous(const K&, std::span<const std::uint8_t> src, std::span<std::uint8_t> states,
                                std::uint64_t, std::size_t len) {
    MultiCellBuilds<T, K, FIRST>::run(reinterpret_cast<const std::byte*>(src.data()),
                                      reinterpret_cast<std::byte*>(states.data()), len);
}

// Folds element i of a run into state i: initialised from it alone (FIRST, the run's offset is 0; the state's
// old bytes are not read) or merged into it.
template <class T, class K, bool CONTIGUOUS, bool FIRST>
void fold_multi_cell(const K& kernel, const FoldInnerLoopArgs& args) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    if constexpr (CONTIGUOUS) {
        fold_multi_cell_contiguous<T, K, FIRST>(kernel, args.src, args.states, args.offset, args.len);
    } else {
        for (std::size_t i = 0; i < args.len; ++i) {
            const T x = folds_detail::load_at<T>(strided_at(args.src.data(), i, args.src_stride));
            std::uint8_t* state = strided_at(args.states.data(), i, args.state_stride);
            if constexpr (FIRST) {
                folds_detail::store_at<State>(state, Ops::init(x));
            } else {
                folds_detail::store_at<State>(state, Ops::fold(folds_detail::load_at<State>(state), x));
            }
        }
    }
}

// Folds rows of elements into one run of adjacent states (FoldRowsArgs): the build of the process's level.
template <class T, class K>
void fold_rows(const K&, const FoldRowsArgs& args) {
    RowsBuilds<T, K>::run(reinterpret_cast<const std::byte*>(args.first.src.data()), args.row_stride, args.rows,
                          reinterpret_cast<std::byte*>(args.first.states.data()), args.first.len);
}

// Writes a run's outputs from its states: a copy where the state is the output value, else the kernel's
// finaliser (count converted once). Unit strides run the build of the process's level; in place when the
// states are the outputs.
template <class T, class K>
void finalize_states_inner_loop(const K& kernel, const Finalize1DArgs& args) {
    using Ops = ReductionKernel<K, T>;
    using State = typename Ops::State;
    using Output = typename Ops::Output;
    const bool unit = args.state_stride == static_cast<std::ptrdiff_t>(sizeof(State)) &&
                      args.out_stride == static_cast<std::ptrdiff_t>(sizeof(Output));
    if constexpr (!Ops::NEEDS_FINALIZE) {
        static_assert(std::is_same_v<State, Output>);
        using Word = std::conditional_t<
            sizeof(State) == 1, std::uint8_t,
            std::conditional_t<
                sizeof(State) == 2, std::uint16_t,
                std::conditional_t<sizeof(State) == 4, std::uint32_t,
                                   std::conditional_t<sizeof(State) == 8, std::uint64_t, Complex<double>>>>>;
        static_assert(sizeof(Word) == sizeof(State));
        if (unit) {
            CopyBuilds<Word>::run(reinterpret_cast<const std::byte*>(args.states),
                                  reinterpret_cast<std::byte*>(args.out), args.len);
            return;
        }
        for (std::size_t i = 0; i < args.len; ++i) {
            std::memmove(strided_at(args.out, i, args.out_stride), strided_at(args.states, i, args.state_stride),
                         sizeof(State));
        }
    } else {
        if (args.len == 0) return;
        QEL_ASSERT(args.count != 0, "assertion failed: a finalised state holds at least one element");
        const typename Ops::Finalizer f = Ops::finalizer(kernel, args.count);
        if (unit) {
            if constexpr (sizeof(State) == sizeof(Output)) {
                if (args.states == args.out) {
                    FinalizeInPlaceBuilds<T, K>::run(reinterpret_cast<std::byte*>(args.out), args.len, f);
                    return;
                }
            }
            FinalizeBuilds<T, K>::run(reinterpret_cast<const std::byte*>(args.states),
                                      reinterpret_cast<std::byte*>(args.out), args.len, f);
            return;
        }
        for (std::size_t i = 0; i < args.len; ++i) {
            const State s = folds_detail::load_at<State>(strided_at(args.states, i, args.state_stride));
            folds_detail::store_at<Output>(strided_at(args.out, i, args.out_stride), f(s));
        }
    }
}

// Writes the kernel's empty value into a run of outputs. A kernel without one is never asked to fill (its
// node refuses an empty reduced dimension); a run to fill is then a broken invariant.
template <class T, class K>
void fill_empty(const K& kernel, std::uint8_t* out, std::size_t len, std::ptrdiff_t stride) {
    using Ops = ReductionKernel<K, T>;
    if constexpr (Ops::HAS_EMPTY) {
        const typename Ops::Output value = Ops::empty_value(kernel);
        for (std::size_t i = 0; i < len; ++i) folds_detail::store_at(strided_at(out, i, stride), value);
    } else {
        QEL_ASSERT(len == 0, "assertion failed: a reduction without an empty value is never empty");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The fold policy

// The default fold policy of (K, T): every step of a node's read that depends on its kernel and element type,
// each the generic fold above. A family whose kernel changes a step names its own policy as `Folds` in its
// ReductionKernel, derived from this one, and redefines only the steps it changes (the run selector and the
// tile step below call every step through the policy).
template <class T, class K>
struct DefaultFolds {
    using Element = T;
    using Kernel = K;
    using State = typename ReductionKernel<K, T>::State;

    // The instance whose steps fold the tiles of (K, T), and the kernel value it is handed: (K, T) itself, or
    // another that folds alike on the same bytes (the mean folds as the sum, u64 as i64), so that both share
    // one set of folds. Its own policy names itself.
    using FoldKernel = K;
    using FoldElement = T;
    static const K& fold_kernel(const K& kernel) { return kernel; }

    // A run whose elements all fold into one state.
    template <bool CONTIGUOUS>
    static void one_cell(const K& kernel, const FoldInnerLoopArgs& args) {
        fold_one_cell<T, K, CONTIGUOUS>(kernel, args);
    }
    // A run whose elements all fold into one state, one by one in order (the rows of a multi-cell fold). A kernel
    // that tells the state of an in-order fold from the state of a fold in any grouping (in_order_state) folds the
    // run as any one-cell run, in the level's vectors.
    template <bool CONTIGUOUS>
    static void one_cell_in_order(const K& kernel, const FoldInnerLoopArgs& args) {
        using Ops = ReductionKernel<K, T>;
        if constexpr (requires(State s, T (*load)(std::size_t)) { Ops::in_order_state(s, load, std::size_t{}); }) {
            State any{};
            FoldInnerLoopArgs whole = args;
            whole.states = {reinterpret_cast<std::uint8_t*>(&any), sizeof(State)};
            whole.offset = 0;
            fold_one_cell<T, K, CONTIGUOUS>(kernel, whole);
            const std::uint8_t* src = args.src.data();
            const std::ptrdiff_t stride = args.src_stride;
            const State run = Ops::in_order_state(
                any, [src, stride](std::size_t j) { return folds_detail::load_at<T>(strided_at(src, j, stride)); },
                args.len);
            const State r = args.offset == 0 ? run
                                             : folds_detail::merge_with_stored<Ops>(
                                                   run, folds_detail::load_at<State>(args.states.data()));
            folds_detail::store_at<State>(args.states.data(), r);
        } else {
            fold_one_cell_in_order<T, K>(kernel, args);
        }
    }
    // A multi-cell run at offset 0: each state initialised from its element.
    template <bool CONTIGUOUS>
    static void init_cells(const K& kernel, const FoldInnerLoopArgs& args) {
        fold_multi_cell<T, K, CONTIGUOUS, true>(kernel, args);
    }
    // A multi-cell run elsewhere: each element folded into its state.
    template <bool CONTIGUOUS>
    static void merge_cells(const K& kernel, const FoldInnerLoopArgs& args) {
        fold_multi_cell<T, K, CONTIGUOUS, false>(kernel, args);
    }
    // Rows of a tile merged into one run of adjacent states.
    static void merge_rows(const K& kernel, const FoldRowsArgs& args) { fold_rows<T, K>(kernel, args); }
    // A run of states written as outputs.
    static void finalize(const K& kernel, const Finalize1DArgs& args) {
        finalize_states_inner_loop<T, K>(kernel, args);
    }
    // A run of outputs of a reduction over no element.
    static void fill(const K& kernel, std::uint8_t* out, std::size_t len, std::ptrdiff_t stride) {
        fill_empty<T, K>(kernel, out, len, stride);
    }
};

namespace folds_detail {
template <class T, class K>
struct FoldsOf {
    using type = DefaultFolds<T, K>;
};
template <class T, class K>
    requires requires { typename ReductionKernel<K, T>::Folds; }
struct FoldsOf<T, K> {
    using type = typename ReductionKernel<K, T>::Folds;
};
}  // namespace folds_detail

// The fold policy of (K, T): the kernel's `Folds` where it names one, else the default.
template <class T, class K>
using FoldsOf = typename folds_detail::FoldsOf<T, K>::type;

// The run selector of policy P: one-cell runs to one_cell (which decides by the offset whether it overwrites
// or merges), or to one_cell_in_order where the flag says so, other runs to init_cells at offset 0 and merge_cells
// elsewhere; the contiguous forms where the flag says so; rows of runs over the same states to merge_rows.
template <class P>
struct FoldRun {
    const typename P::Kernel& kernel;

    void operator()(const FoldRowsArgs& args) const { P::merge_rows(kernel, args); }

    void operator()(const FoldInnerLoopArgs& args, FoldInnerLoopFlags flags) const {
        if (flags.one_cell && flags.in_order) {
            if (flags.contiguous) {
                P::template one_cell_in_order<true>(kernel, args);
            } else {
                P::template one_cell_in_order<false>(kernel, args);
            }
        } else if (flags.one_cell) {
            if (flags.contiguous) {
                P::template one_cell<true>(kernel, args);
            } else {
                P::template one_cell<false>(kernel, args);
            }
        } else if (args.offset == 0) {
            if (flags.contiguous) {
                P::template init_cells<true>(kernel, args);
            } else {
                P::template init_cells<false>(kernel, args);
            }
        } else if (flags.contiguous) {
            P::template merge_cells<true>(kernel, args);
        } else {
            P::template merge_cells<false>(kernel, args);
        }
    }
};

// The tile step of policy P: the tile walked against its states, each run handed to the selector of the
// policy whose folds serve P.
template <class P>
void fold_tile(const typename P::Kernel& kernel, const ReduceTileArgs& args) {
    using T = typename P::Element;
    using FP = FoldsOf<typename P::FoldElement, typename P::FoldKernel>;
    using FT = typename FP::Element;
    static_assert(
        std::is_same_v<typename FP::FoldKernel, typename FP::Kernel> && std::is_same_v<typename FP::FoldElement, FT>,
        "the policy that folds for another folds for itself");
    static_assert(sizeof(FT) == sizeof(T) && alignof(FT) == alignof(T), "a shared fold reads the same bytes");
    using State = typename FP::State;
    const auto& fold_kernel = P::fold_kernel(kernel);
    const FoldRun<FP> run{fold_kernel};
    reduce_tile_impl(args, sizeof(T), alignof(T), sizeof(State), alignof(State), run, run);
}

template <class K, class T>
Result<storage::buf::StridedBuf> read_entry(const ReductionOp<Typed<T>, K>& node, std::span<const Range> ranges,
                                            storage::ReadContext& ctx, storage::buf::StridedBuf* out,
                                            const dimension::Ranges* read_box) {
    using Ops = ReductionKernel<K, T>;
    using P = FoldsOf<T, K>;
    using State = typename P::State;
    const K& kernel = node.kernel();
    const auto tile = [&kernel](const ReduceTileArgs& args) { fold_tile<P>(kernel, args); };
    const auto finalize = [&kernel](const Finalize1DArgs& args) { P::finalize(kernel, args); };
    const auto fill = [&kernel](std::uint8_t* first, std::size_t len, std::ptrdiff_t stride) {
        P::fill(kernel, first, len, stride);
    };
    using FOps = ReductionKernel<typename P::FoldKernel, typename P::FoldElement>;
    ReductionRead read{node.input(),
                       node.out_shape().extents(),
                       element_type::dtype_of<typename Ops::Output>(),
                       node.out_spec().layout_order,
                       node.reduced_dims(),
                       sizeof(State),
                       alignof(State),
                       Ops::NEEDS_FINALIZE,
                       tile,
                       finalize,
                       fill};
    static_assert(!(pauses_v<FOps> && regroups_v<Ops>), "a kernel that pauses depends on the grouping");
    if constexpr (pauses_v<FOps>) {
        // A tree that splits into small leaves may take its lines in any order.
        read.tiling = FOps::SPLITS ? Tiling::paused_tree_any_line_order : Tiling::paused_tree;
        read.pausing = Pausing{&RunCursorBuilds<typename P::FoldElement, typename P::FoldKernel>::run, alignof(State),
                               &LaneCursorBuilds<typename P::FoldElement, typename P::FoldKernel>::run, FOps::SPLITS};
    } else if constexpr (regroups_v<Ops>) {
        read.tiling = Tiling::any_grouping;
    }
    read.read_box = read_box;
    return read_data_impl(read, ranges, ctx, out);
}

}  // namespace qel::ops::reduction
