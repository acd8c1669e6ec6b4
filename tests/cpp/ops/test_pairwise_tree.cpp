// The pairwise tree on its own: where runs split, how deep they go, and that a run cut into segments, taken in order
// (a cursor's keep) or in any order (a keyed keep, as the store's), folds into the very tree of the whole run. States
// here are the fold's expression as text, so any difference of grouping or order shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/src/ops/pairwise_tree.hpp"

namespace {

using qel::ops::reduction::InOrderKeep;
using qel::ops::reduction::PairwiseTree;

std::string leaf_text(std::uint64_t s, std::uint64_t c) {
    return "[" + std::to_string(s) + "," + std::to_string(s + c) + ")";
}
struct MergeText {
    std::string operator()(const std::string& l, const std::string& r) const { return "(" + l + " " + r + ")"; }
};

template <class Tree>
std::string whole_text(std::uint64_t s, std::uint64_t c) {
    return Tree::fold(s, c, leaf_text, MergeText{});
}

TEST(PairwiseTree, SplitsLongRunsAtHalfInWholeBlocks) {
    using T16 = PairwiseTree<16, true>;
    using T64 = PairwiseTree<64, true>;
    using Unsplit = PairwiseTree<16, false>;
    EXPECT_EQ(whole_text<T16>(0, 2048), "[0,2048)");
    EXPECT_EQ(whole_text<T16>(0, 2064), "([0,1024) [1024,2064))");
    // A left part is never the larger: 4112 splits into 2048 (a leaf) and 2064.
    EXPECT_EQ(whole_text<T16>(32, 4112), "([32,2080) ([2080,3104) [3104,4144)))");
    EXPECT_EQ(whole_text<T16>(0, 6144), "(([0,1536) [1536,3072)) ([3072,4608) [4608,6144)))");
    // Wider blocks move the split to whole blocks of their own.
    EXPECT_EQ(whole_text<T64>(0, 2112), "([0,1024) [1024,2112))");
    EXPECT_EQ(whole_text<T64>(0, 2240), "([0,1088) [1088,2240))");
    // Kernels that do not split fold any run as one leaf.
    EXPECT_EQ(whole_text<Unsplit>(0, 1 << 20), "[0,1048576)");
    EXPECT_EQ(Unsplit::depth(1 << 20), 0u);
}

// The depth is the longest path of the tree: the most left parts a cursor keeps at once.
TEST(PairwiseTree, DepthIsTheLongestPath) {
    using T16 = PairwiseTree<16, true>;
    for (std::uint64_t g : {16ull, 2048ull, 2064ull, 4096ull, 4112ull, 6144ull, 100000ull * 16, 1ull << 40}) {
        std::size_t deepest = 0;
        std::vector<std::pair<std::uint64_t, std::size_t>> stack{{g, 0}};
        while (!stack.empty() && g < (1ull << 30)) {
            const auto [c, d] = stack.back();
            stack.pop_back();
            if (T16::is_leaf(c)) {
                deepest = std::max(deepest, d);
                continue;
            }
            stack.push_back({T16::split(c), d + 1});
            stack.push_back({c - T16::split(c), d + 1});
        }
        if (g < (1ull << 30)) {
            EXPECT_EQ(T16::depth(g), deepest) << g;
        } else {
            EXPECT_EQ(T16::depth(g), 29u) << g;  // halves down to leaves of 2^11: 29 splits
        }
    }
}

// Pieces whose leaves count their positions as segments bring them, in any order; a node held whole is the whole
// run's fold of it.
template <class Tree>
struct CountingPieces {
    std::map<std::uint64_t, std::uint64_t>* seen;
    std::string whole(std::uint64_t s, std::uint64_t c) const { return whole_text<Tree>(s, c); }
    bool part(std::uint64_t s, std::uint64_t c, std::uint64_t a, std::uint64_t b, std::string* v) const {
        EXPECT_TRUE(Tree::is_leaf(c)) << s << " " << c;
        EXPECT_TRUE(s <= a && a < b && b <= s + c) << s << " " << c << " " << a << " " << b;
        std::uint64_t& n = (*seen)[s];
        n += b - a;
        if (n < c) return false;
        seen->erase(s);
        *v = leaf_text(s, c);
        return true;
    }
};

// The finished nodes kept by their place in the tree, as the store keeps them.
struct KeyedKeep {
    std::map<std::pair<std::uint64_t, std::size_t>, std::string> kept;
    void put(std::uint64_t s, std::size_t d, bool, const std::string& v) {
        EXPECT_TRUE(kept.emplace(std::pair{s, d}, v).second) << s << " " << d;
    }
    bool take(std::uint64_t s, std::size_t d, bool, std::string* v) {
        const auto it = kept.find({s, d});
        if (it == kept.end()) return false;
        *v = it->second;
        kept.erase(it);
        return true;
    }
};

// Cuts [0, g) into segments at random points: many short ones, some across several leaves and nodes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> random_segments(std::uint64_t g, std::mt19937_64& rng) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
    for (std::uint64_t a = 0; a < g;) {
        const std::uint64_t longest = rng() % 4 == 0 ? 5000 : 300;
        const std::uint64_t b = std::min(g, a + 1 + rng() % longest);
        segments.emplace_back(a, b);
        a = b;
    }
    return segments;
}

template <class Tree>
void check_segments(std::uint64_t g, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    const std::string expected = whole_text<Tree>(0, g);
    for (int round = 0; round < 4; ++round) {
        auto segments = random_segments(g, rng);
        for (bool in_order : {true, false}) {
            if (!in_order) std::shuffle(segments.begin(), segments.end(), rng);
            std::map<std::uint64_t, std::uint64_t> seen;
            const CountingPieces<Tree> pieces{&seen};
            // Exactly as many left parts as the depth: a cursor holding one more would overrun it (sanitizers).
            std::vector<std::string> left(Tree::depth(g));
            InOrderKeep<std::string> in_order_keep{left.data()};
            KeyedKeep keyed;
            std::size_t finished = 0;
            std::string result;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                const auto [a, b] = segments[i];
                std::string v;
                const bool done = in_order ? Tree::segment(g, a, b, &v, pieces, in_order_keep, MergeText{})
                                           : Tree::segment(g, a, b, &v, pieces, keyed, MergeText{});
                if (!done) continue;
                ++finished;
                result = v;
                EXPECT_EQ(i + 1, segments.size()) << "the root finishes with the last segment";
            }
            EXPECT_EQ(finished, 1u) << g;
            EXPECT_EQ(result, expected) << g << (in_order ? " in order" : " in any order");
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(keyed.kept.empty());
        }
    }
}

TEST(PairwiseTree, SegmentsInAnyOrderFoldAsTheWholeRun) {
    std::uint32_t seed = 1;
    for (std::uint64_t g : {16ull, 48ull, 2048ull, 2064ull, 6144ull, 9008ull, 40000ull, 100000ull}) {
        check_segments<PairwiseTree<16, true>>(g, seed++);
    }
    for (std::uint64_t g : {64ull, 2112ull, 70016ull}) check_segments<PairwiseTree<64, true>>(g, seed++);
    for (std::uint64_t g : {16ull, 40000ull}) check_segments<PairwiseTree<16, false>>(g, seed++);
}

// A segment that is one whole node is folded whole, not leaf by leaf; one that is the whole run finishes it at once.
TEST(PairwiseTree, SegmentsHoldingWholeNodesFoldThemWhole) {
    using T16 = PairwiseTree<16, true>;
    struct WholeOnly {
        std::vector<std::pair<std::uint64_t, std::uint64_t>>* wholes;
        std::string whole(std::uint64_t s, std::uint64_t c) const {
            wholes->emplace_back(s, c);
            return whole_text<T16>(s, c);
        }
        bool part(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string*) const {
            ADD_FAILURE() << "no leaf is cut";
            return false;
        }
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> wholes;
    KeyedKeep keep;
    std::string v;
    EXPECT_TRUE(T16::segment(6144, 0, 6144, &v, WholeOnly{&wholes}, keep, MergeText{}));
    EXPECT_EQ(wholes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 6144}}));
    wholes.clear();
    // [1536, 6144): the leaf [1536, 3072) and the node [3072, 6144), each whole.
    EXPECT_FALSE(T16::segment(6144, 1536, 6144, &v, WholeOnly{&wholes}, keep, MergeText{}));
    EXPECT_EQ(wholes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1536, 1536}, {3072, 3072}}));
    EXPECT_TRUE(T16::segment(6144, 0, 1536, &v, WholeOnly{&wholes}, keep, MergeText{}));
    EXPECT_EQ(v, whole_text<T16>(0, 6144));
}

}  // namespace
