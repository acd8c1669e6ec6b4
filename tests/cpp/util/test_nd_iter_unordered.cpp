// The unordered walk: simplification of the iteration space and the lines it visits, against a naive enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qel/src/util/nd_iter_unordered.hpp"
#include "qel/src/util/nd_iter_unordered_dyn.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using namespace qel::util::nd_iter_unordered;
using qel::util::nd_iter_unordered_dyn::walk_mixed;
using Sizes = std::vector<std::size_t>;
using Ints = std::vector<std::ptrdiff_t>;

using qel_test::panic_message;

template <std::size_t N>
NdIterUnordered<N> make(const Sizes& shape, const std::array<Ints, N>& strides, const std::array<ElemLayout, N>& l,
                        const std::array<bool, N>& reorder) {
    std::array<std::span<const std::ptrdiff_t>, N> spans;
    for (std::size_t i = 0; i < N; ++i) spans[i] = strides[i];
    return NdIterUnordered<N>::new_with(shape, spans, l, reorder);
}

template <std::size_t N>
struct Line {
    // Offsets are unsigned and strides signed, so an offset below the base appears in its wrapped
    // form, as std::size_t(-12) does in the table.
    LineOffsets<N> offsets;
    std::size_t len;
    LineStrides<N> strides;
    friend bool operator==(const Line&, const Line&) = default;
};

template <std::size_t N>
std::vector<Line<N>> lines_of(const NdIterUnordered<N>& it) {
    std::vector<Line<N>> out;
    it.walk([&](const LineOffsets<N>& o, std::size_t len, const LineStrides<N>& s) { out.push_back({o, len, s}); });
    return out;
}

// Row cases with two operands; operand 1 repeats operand 0 unless given.
struct Case {
    const char* name;
    Sizes shape;
    Ints s0, s1;
    ElemLayout layout;
    bool reorder;
    Sizes want_shape;
    Ints want_s0, want_s1;
    // The contiguous flag speaks of the innermost stride alone: the negative-stride row keeps two
    // dimensions and still expects true, as its inner stride 4 equals the itemsize.
    bool aligned0, contiguous0, contiguous1;
    std::vector<Line<2>> want_lines;
};

TEST(NdIterUnordered, SimplifiedForms) {
    const ElemLayout f32{4, 4};
    // Two neighbouring dimensions merge when, for each operand, the outer stride equals the inner
    // extent times the inner stride. In the first row the unit dimension goes, 16 = 4 * 4 holds,
    // and {3, 4} becomes {12} with stride 4. In the column-major row the larger stride moves
    // outward first, giving {5, 4} with strides {16, 4}, which merge into 20 by the same rule.
    const std::vector<Case> cases = {
        {"unit dimension dropped, rest merged",
         {3, 1, 4},
         {16, 16, 4},
         {16, 16, 4},
         f32,
         true,
         {12},
         {4},
         {4},
         true,
         true,
         true,
         {{{0, 0}, 12, {4, 4}}}},
        {"empty form",
         {2, 0, 5},
         {40, 20, 4},
         {40, 20, 4},
         f32,
         true,
         {0},
         {4},
         {4},
         true,
         true,
         true,
         {{{0, 0}, 0, {4, 4}}}},
        {"no dimensions", {}, {}, {}, f32, true, {1}, {4}, {4}, true, true, true, {{{0, 0}, 1, {4, 4}}}},
        {"all ones", {1, 1}, {8, 8}, {8, 8}, f32, true, {1}, {4}, {4}, true, true, true, {{{0, 0}, 1, {4, 4}}}},
        {"one dimension kept as is",
         {1, 7},
         {0, -12},
         {0, -12},
         f32,
         true,
         {7},
         {-12},
         {-12},
         true,
         false,
         false,
         {{{0, 0}, 7, {-12, -12}}}},
        {"column-major swapped and merged",
         {4, 5},
         {4, 16},
         {4, 16},
         f32,
         true,
         {20},
         {4},
         {4},
         true,
         true,
         true,
         {{{0, 0}, 20, {4, 4}}}},
        {"column-major kept without reorder",
         {4, 5},
         {4, 16},
         {4, 16},
         f32,
         false,
         {4, 5},
         {4, 16},
         {4, 16},
         true,
         false,
         false,
         {{{0, 0}, 5, {16, 16}}, {{4, 4}, 5, {16, 16}}, {{8, 8}, 5, {16, 16}}, {{12, 12}, 5, {16, 16}}}},
        {"broadcast scalar merges with the other operand",
         {3, 4},
         {0, 0},
         {16, 4},
         f32,
         true,
         {12},
         {0},
         {4},
         true,
         false,
         true,
         {{{0, 0}, 12, {0, 4}}}},
        {"operand 1 decides where operand 0 is broadcast",
         {3, 4},
         {0, 4},
         {4, 12},
         f32,
         true,
         {4, 3},
         {4, 0},
         {12, 4},
         true,
         false,
         true,
         {{{0, 0}, 3, {0, 4}}, {{4, 12}, 3, {0, 4}}, {{8, 24}, 3, {0, 4}}, {{12, 36}, 3, {0, 4}}}},
        {"equal strides keep the given order",
         {2, 3},
         {8, 8},
         {8, 8},
         f32,
         true,
         {2, 3},
         {8, 8},
         {8, 8},
         true,
         false,
         false,
         {{{0, 0}, 3, {8, 8}}, {{8, 8}, 3, {8, 8}}}},
        {"negative stride counts as largest",
         {3, 2},
         {4, -12},
         {4, -12},
         f32,
         true,
         {2, 3},
         {-12, 4},
         {-12, 4},
         true,
         true,
         true,
         {{{0, 0}, 3, {4, 4}}, {{std::size_t(-12), std::size_t(-12)}, 3, {4, 4}}}},
        {"misaligned stride",
         {5, 3},
         {12, 4},
         {12, 4},
         ElemLayout{4, 8},
         true,
         {15},
         {4},
         {4},
         false,
         true,
         true,
         {{{0, 0}, 15, {4, 4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = make<2>(c.shape, {c.s0, c.s1}, {c.layout, c.layout}, {c.reorder, c.reorder});
        // Simplifying leaves at least one dimension: no dimensions or all ones give extent 1, and
        // a zero extent gives extent 0, both with the itemsize as stride.
        EXPECT_EQ(Sizes(it.shape.begin(), it.shape.end()), c.want_shape);
        // Where operand 0 has stride 0 it gives no order, so operand 1 settles it: its strides {4,
        // 12} put the second dimension outermost and turn {3, 4} into {4, 3}.
        EXPECT_EQ(Ints(it.strides[0].begin(), it.strides[0].end()), c.want_s0);
        // A stride of -12 ranks as the largest because it is compared as unsigned, yet 3 * 4 = 12
        // is not -12, so {2, 3} stays split.
        EXPECT_EQ(Ints(it.strides[1].begin(), it.strides[1].end()), c.want_s1);
        EXPECT_EQ(it.aligned[0], c.aligned0);
        EXPECT_EQ(it.contiguous[0], c.contiguous0);
        EXPECT_EQ(it.contiguous[1], c.contiguous1);
        // An empty space is still visited once, with length 0, so a callback must accept a zero
        // length.
        EXPECT_EQ(lines_of(it), c.want_lines);
    }
}

TEST(NdIterUnordered, AlignedFlag) {
    const ElemLayout l8{8, 8};
    EXPECT_FALSE(make<1>({2, 3}, {Ints{36, 12}}, {l8}, {false}).aligned[0]);
    EXPECT_TRUE(make<1>({2, 3}, {Ints{0, 0}}, {l8}, {false}).aligned[0]);
    EXPECT_TRUE(make<1>({2, 3}, {Ints{-48, 16}}, {l8}, {false}).aligned[0]);
}

// The offsets operand of a reduction tile does not order the dimensions but still vetoes a merge.
TEST(NdIterUnordered, ClearReorderFlagStillBlocksMerge) {
    const ElemLayout f32{4, 4}, off{1, 1};
    // The first two operands would merge, since 20 = 5 * 4, but the third has outer stride 1 and
    // would need 5 * 4 = 20.
    auto it = make<3>({4, 5}, {Ints{20, 4}, Ints{20, 4}, Ints{1, 4}}, {f32, f32, off}, {true, true, false});
    EXPECT_EQ(Sizes(it.shape.begin(), it.shape.end()), (Sizes{4, 5}));
    auto merged = make<3>({4, 5}, {Ints{20, 4}, Ints{20, 4}, Ints{5, 1}}, {f32, f32, off}, {true, true, false});
    EXPECT_EQ(Sizes(merged.shape.begin(), merged.shape.end()), (Sizes{20}));
    // With the first operands broadcast, the clear flag leaves the order alone.
    auto kept = make<3>({4, 5}, {Ints{0, 0}, Ints{0, 0}, Ints{1, 4}}, {f32, f32, off}, {true, true, false});
    // With a say in the order, the third operand would put its stride 4 outside, and {5, 4} with
    // strides {4, 1} would then merge into 20; an unchanged {4, 5} shows it had none.
    EXPECT_EQ(Sizes(kept.shape.begin(), kept.shape.end()), (Sizes{4, 5}));
    EXPECT_EQ(Ints(kept.strides[2].begin(), kept.strides[2].end()), (Ints{1, 4}));
}

// A merged extent that would overflow stays split, so the walk never sees a wrapped (empty) extent.
TEST(NdIterUnordered, OverflowingMergeStaysSplit) {
    const std::size_t big = std::size_t(1) << 32;
    // With stride 0 the merge rule holds for any extents, so only the size check can refuse: 2^32
    // * 2^32 is 2^64, which wraps to 0 in 64 bits.
    auto it = make<1>({big, big}, {Ints{0, 0}}, {ElemLayout{1, 1}}, {true});
    EXPECT_EQ(Sizes(it.shape.begin(), it.shape.end()), (Sizes{big, big}));
    auto three = make<1>({big, 2, big / 2}, {Ints{0, 0, 0}}, {ElemLayout{1, 1}}, {true});
    // The expected result fixes the merge direction: the outer pair joins first into 2^32 * 2 =
    // 2^33, and taking in the inner 2^31 would again reach 2^64. Starting from the inside would
    // give {2^32, 2^32}.
    EXPECT_EQ(Sizes(three.shape.begin(), three.shape.end()), (Sizes{2 * big, big / 2}));
}

TEST(NdIterUnordered, FatalPreconditions) {
    const ElemLayout l{1, 1};
    EXPECT_EQ(panic_message([&] { make<2>({2, 3}, {Ints{3, 1}, Ints{1}}, {l, l}, {true, true}); }),
              "assertion `left == right` failed\n  left: 1\n right: 2");
    const Sizes nine(9, 2);
    // All strides are 1, so no two dimensions of extent 2 merge (1 is not 2 * 1) and all nine need
    // room. Only eight fit.
    const Ints nine_strides(9, 1);
    EXPECT_EQ(panic_message([&] { make<1>(nine, {nine_strides}, {l}, {true}); }),
              "assertion failed: size() < CAPACITY");
    Sizes nine_with_unit = nine;
    // A unit extent is dropped without taking up room, so the remaining eight fit and nothing
    // panics.
    nine_with_unit[4] = 1;
    EXPECT_EQ(panic_message([&] { make<1>(nine_with_unit, {nine_strides}, {l}, {false}); }), "<no panic>");

    const std::array<Strides, 1> three = {Strides{8, 4, 1}};
    const std::size_t shape[] = {2, 2, 2};
    auto noop = [](const LineOffsets<1>&, std::size_t, const LineStrides<1>&) {};
    // The walk is called directly here, not through new_with. Three extents are reported as ndim
    // 2, since the dimension type counts those outside the innermost line, so a type of three
    // dimensions does not match.
    EXPECT_EQ(panic_message([&] { nd_iter_unordered_nd_walk_impl<1, qel::Dim<3>>(shape, three, noop); }),
              "ndim 2 does not match expected 3 for this dimension type");
    EXPECT_EQ(panic_message([&] { nd_iter_unordered_nd_walk_impl<1, qel::Dim<1>>({}, three, noop); }),
              "assertion failed: !shape.empty()");
}

// Random shapes (up to 8 dimensions, zero, negative and broadcast strides) against a naive enumeration.
template <std::size_t N>
void property_case(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    const std::size_t ndim = pick(rng) % 9;
    Sizes shape(ndim);
    std::size_t total = 1;
    for (auto& e : shape) {
        const int p = pick(rng);
        // About 3 in 100 extents are 0 and 27 in 100 are 1, so empty spaces and dropped dimensions
        // both come up. The rest run from 2 to 5, or 2 to 3 above five dimensions, which caps the
        // enumeration at 3^8 = 6561 points.
        e = p < 3 ? 0 : p < 30 ? 1 : 2 + p % (ndim > 5 ? 2 : 4);
        total *= std::max<std::size_t>(e, 1);
    }
    std::array<Ints, N> strides;
    std::array<ElemLayout, N> layouts;
    std::array<bool, N> reorder;
    const std::uint16_t sizes[] = {1, 2, 3, 4, 8, 16};
    for (std::size_t i = 0; i < N; ++i) {
        layouts[i] = ElemLayout{sizes[pick(rng) % 6], std::uint16_t(1u << (pick(rng) % 4))};
        reorder[i] = pick(rng) < 70;
        strides[i].assign(ndim, 0);
        const int mode = pick(rng) % 4;
        if (mode == 3) {
            for (auto& s : strides[i]) s = std::ptrdiff_t(pick(rng) % 41) - 20;
            continue;
        }
        // A packed layout in a random dimension order, with some dimensions negated or broadcast.
        std::vector<std::size_t> order(ndim);
        for (std::size_t k = 0; k < ndim; ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        std::ptrdiff_t step = layouts[i].itemsize * (mode == 2 ? 2 : 1);
        for (std::size_t k : order) {
            const int p = pick(rng);
            strides[i][k] = p < 15 ? 0 : (p < 30 ? -step : step);
            // The step grows past a broadcast dimension as well, which leaves a gap: after an
            // extent of 3 given stride 0, packed 4-byte elements continue at stride 12.
            step *= std::ptrdiff_t(std::max<std::size_t>(shape[k], 1));
        }
    }

    std::vector<std::array<std::size_t, N>> naive;
    if (std::find(shape.begin(), shape.end(), 0) == shape.end()) {
        Sizes idx(ndim, 0);
        for (std::size_t n = 0; n < total; ++n) {
            std::array<std::size_t, N> off{};
            for (std::size_t i = 0; i < N; ++i)
                for (std::size_t k = 0; k < ndim; ++k) off[i] += idx[k] * std::size_t(strides[i][k]);
            naive.push_back(off);
            for (std::size_t k = ndim; k-- > 0;) {
                if (++idx[k] < shape[k]) break;
                idx[k] = 0;
            }
        }
    }

    const auto it = make<N>(shape, strides, layouts, reorder);
    ASSERT_FALSE(it.shape.empty());
    std::vector<std::array<std::size_t, N>> walked, walked_dyn;
    // Builds one callback per output list. Each turns a line back into its single points, so lists
    // can be compared however the dimensions were merged; a line of length 0 adds nothing.
    auto expand_into = [](auto& out) {
        return [&out](const LineOffsets<N>& o, std::size_t len, const LineStrides<N>& s) {
            for (std::size_t j = 0; j < len; ++j) {
                std::array<std::size_t, N> off;
                for (std::size_t i = 0; i < N; ++i) off[i] = o[i] + j * std::size_t(s[i]);
                out.push_back(off);
            }
        };
    };
    it.walk(expand_into(walked));
    walk_mixed(it, expand_into(walked_dyn));
    // The order is compared before either list is sorted: both walks must visit the points in the
    // same sequence.
    ASSERT_EQ(walked, walked_dyn);
    const bool any_reorder = std::find(reorder.begin(), reorder.end(), true) != reorder.end();
    if (!any_reorder) {
        // Without reordering, merging keeps the row-major order exactly.
        ASSERT_EQ(walked, naive);
    } else {
        // Reordering changes only the sequence. Sorting whole tuples keeps the operands' offsets
        // paired and keeps repeats from broadcast strides, so each point must turn up equally
        // often.
        std::sort(walked.begin(), walked.end());
        std::sort(naive.begin(), naive.end());
        ASSERT_EQ(walked, naive);
    }
    // Operand 0, when it orders and has no broadcast dimension, ends up largest stride outermost.
    bool all_nonzero = true;
    for (std::size_t k = 0; k < ndim; ++k) all_nonzero = all_nonzero && (shape[k] <= 1 || strides[0][k] != 0);
    if (reorder[0] && all_nonzero && total > 1) {
        for (std::size_t k = 1; k < it.strides[0].size(); ++k) {
            // The unsigned comparison ranks negative strides above positive ones, and equal
            // neighbours are allowed.
            ASSERT_GE(std::size_t(it.strides[0][k - 1]), std::size_t(it.strides[0][k]));
        }
    }
}

TEST(NdIterUnordered, MatchesNaiveEnumeration) {
    // One generator feeds all three operand counts, so reproducing a failing round means running
    // the ones before it too.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE(round);
        property_case<1>(rng);
        property_case<2>(rng);
        property_case<3>(rng);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
