// The pairwise tree of the reductions that split long runs (floating sums and means, the variance): where a run of
// positions splits and how its parts merge back, in one place for every fold that follows it (whole runs at any
// stride, segments that a cursor continues in order, segments that a store takes in any order), so that all of them
// fold a run in one order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/src/error.hpp"

namespace qel::ops::reduction {

// Splitting kernels fold ranges of at most this many elements in one leaf.
inline constexpr std::size_t PAIRWISE_SPLIT_THRESHOLD = 2048;

// The tree over a run of whole fold blocks of B positions: a node of more than PAIRWISE_SPLIT_THRESHOLD positions
// (where SPLITS) splits at half its count rounded down to a multiple of B, both parts whole blocks; its left part is
// folded first and merged on the left. Every other node is a leaf. A node is named by its first position `s` and its
// count `c`; its depth counts the splits above it (the root's is 0).
template <std::size_t B, bool SPLITS>
struct PairwiseTree {
    static_assert(B > 0 && (B & (B - 1)) == 0, "the fold block is a power of two");

    static constexpr bool is_leaf(std::uint64_t c) { return !SPLITS || c <= PAIRWISE_SPLIT_THRESHOLD; }
    // The count of the left part of a node of c positions that splits.
    static constexpr std::uint64_t split(std::uint64_t c) { return (c >> 1) & ~static_cast<std::uint64_t>(B - 1); }

    // The splits on the longest path of the tree over g positions, the right one (a right part is never the smaller):
    // the number of finished left parts a cursor may hold at once.
    static constexpr std::size_t depth(std::uint64_t g) {
        std::size_t d = 0;
        for (; !is_leaf(g); ++d) g -= split(g);
        return d;
    }

    // The leaf of the tree over g positions that holds position pos (< g): its first position and its count.
    struct Leaf {
        std::uint64_t s, c;
    };
    static constexpr Leaf leaf_of(std::uint64_t g, std::uint64_t pos) {
        std::uint64_t s = 0, c = g;
        while (!is_leaf(c)) {
            const std::uint64_t m = s + split(c);
            if (pos < m) {
                c = m - s;
            } else {
                c = s + c - m;
                s = m;
            }
        }
        return {s, c};
    }

    // The state of the node (s, c): leaf(s, c) for a leaf, merge(left, right) of its parts above. A leaf is called
    // straight from the caller, without a call of the recursion (most runs are one leaf).
    template <class Leaf, class Merge>
    static auto fold(std::uint64_t s, std::uint64_t c, const Leaf& leaf, const Merge& merge) {
        if (is_leaf(c)) return leaf(s, c);
        return fold_split(s, c, leaf, merge);
    }

    // Folds positions a .. b - 1 (0 <= a < b <= g) of the tree over g positions, in the tree's order, and returns
    // true once they finish the root, its state then in *v. The segment meets, in order, nodes it holds whole (the
    // largest) and leaves it holds in part:
    //   - pieces.whole(s, c) returns the state of a node held whole;
    //   - pieces.part(s, c, a, b, &v) continues the leaf (s, c) with its positions a .. b - 1 (its earlier positions
    //     came with earlier segments) and returns true, its state in v, once b ends it.
    // A node that finishes before its sibling waits in `keep` until the sibling finishes:
    //   - keep.put(s, d, left, v) keeps the finished node at s, depth d (`left`: it is its parent's left part);
    //   - keep.take(s, d, left, &v) returns true and the kept node at s, depth d, if it is there, and drops it.
    // Segments that arrive in order only ever wait for a left part; in any order, for either.
    template <class State, class Pieces, class Keep, class Merge>
    static bool segment(std::uint64_t g, std::uint64_t a, std::uint64_t b, State* v, const Pieces& pieces, Keep& keep,
                        const Merge& merge) {
        QEL_ASSERT(a < b && b <= g, "assertion failed: a segment lies inside its tree");
        // A tree that is one leaf (short runs, cut into many short segments) has no path to walk.
        if (is_leaf(g)) {
            if (a == 0 && b == g) {
                *v = pieces.whole(0, g);
                return true;
            }
            return pieces.part(0, g, a, b, v);
        }
        // Down to the smallest node that holds the segment, without recursion: most segments lie in one leaf.
        std::uint64_t starts[64], counts[64];
        std::size_t d = 0;
        starts[0] = 0;
        counts[0] = g;
        while (!is_leaf(counts[d])) {
            const std::uint64_t s = starts[d], c = counts[d];
            const std::uint64_t m = s + split(c);
            if (a < m && b > m) break;
            ++d;
            starts[d] = b <= m ? s : m;
            counts[d] = b <= m ? m - s : s + c - m;
        }
        if (!node(starts[d], counts[d], d, a, b, v, pieces, keep, merge)) return false;
        // Up the path, merged with each finished sibling, as far as they are in.
        for (; d > 0; --d) {
            const bool left = starts[d] == starts[d - 1];
            const std::uint64_t sibling = left ? starts[d - 1] + counts[d] : starts[d - 1];
            State other{};
            if (!keep.take(sibling, d, !left, &other)) {
                keep.put(starts[d], d, left, *v);
                return false;
            }
            *v = left ? merge(*v, other) : merge(other, *v);
        }
        return true;
    }

private:
    template <class Leaf, class Merge>
    [[gnu::noinline]] static auto fold_split(std::uint64_t s, std::uint64_t c, const Leaf& leaf, const Merge& merge) {
        const std::uint64_t h = split(c);
        const auto left = fold(s, h, leaf, merge);
        return merge(left, fold(s + h, c - h, leaf, merge));
    }

    // Positions a .. b - 1 (within it) of the node (s, c) at depth d, as `segment` folds them.
    template <class State, class Pieces, class Keep, class Merge>
    static bool node(std::uint64_t s, std::uint64_t c, std::size_t d, std::uint64_t a, std::uint64_t b, State* v,
                     const Pieces& pieces, Keep& keep, const Merge& merge) {
        if (a == s && b == s + c) {
            *v = pieces.whole(s, c);
            return true;
        }
        if (is_leaf(c)) return pieces.part(s, c, a, b, v);
        const std::uint64_t m = s + split(c);
        State l{}, r{};
        const bool left = a < m && node(s, m - s, d + 1, a, b < m ? b : m, &l, pieces, keep, merge);
        const bool right = b > m && node(m, s + c - m, d + 1, a > m ? a : m, b, &r, pieces, keep, merge);
        if (!left && !right) return false;
        if (!left && !keep.take(s, d + 1, true, &l)) {
            keep.put(m, d + 1, false, r);
            return false;
        }
        if (!right && !keep.take(m, d + 1, false, &r)) {
            keep.put(s, d + 1, true, l);
            return false;
        }
        *v = merge(l, r);
        return true;
    }
};

// The low `bits` bits of v in reverse order.
constexpr std::size_t reverse_bits(std::size_t v, std::size_t bits) {
    std::size_t r = 0;
    for (std::size_t k = 0; k < bits; ++k) r |= ((v >> k) & 1) << (bits - 1 - k);
    return r;
}

// Visits the positions of a run of n elements in lane order, until a visit returns false: the leaves of the pairwise
// tree over its whole blocks of `block` positions (a power of two; 0 where it has none) in order, each leaf (s, c)
// lane by lane (lane p: positions s + p, s + p + block, ... in order; the lanes in the order of the leaf's halving
// tree, p bit-reversed), then the positions after the whole blocks in order. `splits`: the tree splits its long nodes
// (PairwiseTree's SPLITS). The lane folds (LaneAcrossBody) take the positions in this order.
template <class Visit>
bool for_each_lane_position(std::uint64_t n, std::size_t block, bool splits, const Visit& visit) {
    const std::uint64_t g = block == 0 ? 0 : n & ~static_cast<std::uint64_t>(block - 1);
    std::size_t height = 0;
    while (block != 0 && (std::size_t{1} << height) < block) ++height;
    // The tree's nodes left to visit, the next on top.
    std::uint64_t starts[64], counts[64];
    std::size_t top = 0;
    if (g != 0) {
        starts[0] = 0;
        counts[0] = g;
        top = 1;
    }
    while (top != 0) {
        --top;
        const std::uint64_t s = starts[top], c = counts[top];
        if (splits && c > PAIRWISE_SPLIT_THRESHOLD) {
            const std::uint64_t h = (c >> 1) & ~static_cast<std::uint64_t>(block - 1);
            starts[top] = s + h;
            counts[top] = c - h;
            starts[top + 1] = s;
            counts[top + 1] = h;
            top += 2;
            continue;
        }
        for (std::size_t q = 0; q < block; ++q) {
            const std::size_t p = reverse_bits(q, height);
            for (std::uint64_t k = p; k < c; k += block) {
                if (!visit(s + k)) return false;
            }
        }
    }
    for (std::uint64_t i = g; i < n; ++i) {
        if (!visit(i)) return false;
    }
    return true;
}

// The finished left parts of a tree whose segments arrive in order, one per depth: a cursor's.
template <class State>
struct InOrderKeep {
    // Room for PairwiseTree::depth(g) states.
    State* left;

    void put(std::uint64_t, std::size_t d, bool is_left, const State& v) const {
        QEL_ASSERT(is_left, "assertion failed: segments in order finish a right part after its left one");
        left[d - 1] = v;
    }
    bool take(std::uint64_t, std::size_t d, bool is_left, State* v) const {
        if (!is_left) return false;
        *v = left[d - 1];
        return true;
    }
};

}  // namespace qel::ops::reduction
