// Ordered n-dimensional iteration: block offsets and sizes, running stride offsets, order and fatal stops.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qel/src/util/iter.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using qel::util::iter::block::NdIterExtBlockOffsetSize;
using qel::util::iter::nd::ExtPair;
using qel::util::iter::nd::NdIter;
using qel::util::iter::nd::NdIterBuilder;
using qel::util::iter::nd::NoExt;
using qel::util::iter::strides::NdIterExtStridesOffset;
using qel::util::iter::strides::NdIterExtStridesOffsetMulti;
using U64s = std::vector<std::uint64_t>;

using qel_test::panic_message;

// The block-index range that callers derive from an element box: b/B up to e/B rounded up, empty when b = e.
std::pair<U64s, U64s> block_range(const U64s& b, const U64s& e, const U64s& bs) {
    // For b = 2, e = 10 and a block of 4, the range is 2/4 = 0 up to (10 + 3)/4 = 3, that is
    // blocks 0, 1 and 2.
    U64s begin, end;
    for (std::size_t k = 0; k < b.size(); ++k) {
        begin.push_back(b[k] / bs[k]);
        // Rounding up alone would turn the empty box 3..3 with blocks of 4 into 0..1, one block
        // with nothing in it, so an empty dimension takes its begin as its end.
        end.push_back(b[k] == e[k] ? b[k] / bs[k] : (e[k] + bs[k] - 1) / bs[k]);
    }
    return {begin, end};
}

// Each step as (index, offset, size) per dimension.
using BlockStep = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>;

// Walks the blocks that the element box b..e touches and records every step, so that a whole walk
// can be compared at once.
std::vector<BlockStep> block_steps(const U64s& b, const U64s& e, const U64s& bs) {
    auto [begin, end] = block_range(b, e, bs);
    std::vector<BlockStep> steps;
    // Two units meet here: the builder's range counts blocks, while the extension takes the box in
    // elements, from which it works out the part of each block that lies inside.
    for (auto it = NdIterBuilder(begin, end).with_block_offset_size_ext(b, e, bs).build(); !it.done(); it.advance()) {
        BlockStep step;
        for (std::size_t k = 0; k < it.ndim(); ++k) {
            step.emplace_back(it.index()[k], it.ext().offset()[k], it.ext().size()[k]);
        }
        steps.push_back(step);
    }
    return steps;
}

TEST(NdIter, BlockOffsetSizeSequences) {
    struct Row {
        U64s begin, end, block_shape;
        std::vector<BlockStep> expected;
    };
    // In the first row, block 0 covers elements 0..4 and the box starts at 2, giving offset 2 and
    // size 2; block 1 is whole; block 2 covers 8..12 and the box ends at 10, giving offset 0 and
    // size 2. When both ends fall in one block, as for 5..7 in blocks of 8, that single step has
    // both an offset and a cut size.
    const Row rows[] = {
        {{2}, {10}, {4}, {{{0, 2, 2}}, {{1, 0, 4}}, {{2, 0, 2}}}},
        {{0}, {8}, {4}, {{{0, 0, 4}}, {{1, 0, 4}}}},
        {{5}, {7}, {8}, {{{0, 5, 2}}}},
        {{3}, {3}, {4}, {}},
        {{9}, {10}, {4}, {{{2, 1, 1}}}},
        {{4}, {9}, {4}, {{{1, 0, 4}}, {{2, 0, 1}}}},
        // The second dimension wraps back to its first block's offset and size on every row.
        {{0, 2},
         {8, 10},
         {4, 4},
         {{{0, 0, 4}, {0, 2, 2}},
          {{0, 0, 4}, {1, 0, 4}},
          {{0, 0, 4}, {2, 0, 2}},
          {{1, 0, 4}, {0, 2, 2}},
          {{1, 0, 4}, {1, 0, 4}},
          {{1, 0, 4}, {2, 0, 2}}}},
        {{1, 3}, {3, 3}, {2, 2}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "begin " << r.begin[0] << " end " << r.end[0]);
        EXPECT_EQ(block_steps(r.begin, r.end, r.block_shape), r.expected);
    }
}

TEST(NdIter, RowMajorOrderAndZeroDimensions) {
    const U64s begin = {0, 0}, end = {2, 3};
    std::vector<U64s> seen;
    for (auto it = NdIterBuilder(begin, end).build(); !it.done(); it.advance()) {
        // The index is copied out, because the next advance moves it on.
        seen.emplace_back(it.index().begin(), it.index().end());
    }
    // The last dimension runs fastest.
    EXPECT_EQ(seen, (std::vector<U64s>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));

    // With no dimensions there is still one step, with an empty index, as a scalar has one
    // element.
    auto scalar = NdIter<>::new_with_begin({}, {}, NoExt{});
    ASSERT_FALSE(scalar.done());
    EXPECT_EQ(scalar.ndim(), 0u);
    scalar.advance();
    EXPECT_TRUE(scalar.done());
}

TEST(NdIter, NonZeroBeginAndEmptyDimension) {
    const U64s begin = {3, 7}, end = {5, 9};
    std::vector<U64s> seen;
    for (auto it = NdIter<>::new_with_begin(begin, end, {}); !it.done(); it.advance()) {
        seen.emplace_back(it.index().begin(), it.index().end());
    }
    EXPECT_EQ(seen, (std::vector<U64s>{{3, 7}, {3, 8}, {4, 7}, {4, 8}}));
    // The first dimension still has the indices 3 and 4, but the second is 7..7, and one empty
    // dimension ends the walk before its first step.
    const U64s empty_end = {5, 7};
    EXPECT_TRUE(NdIter<>::new_with_begin(begin, empty_end, {}).done());
}

// Extents whose product wraps to 0 in 64 bits still make a walk.
TEST(NdIter, WrappingProductIsNotEmpty) {
    // 2^32 * 2^32 is 2^64, which is 0 in 64 bits, so emptiness has to be judged dimension by
    // dimension and not from the number of steps.
    const U64s begin = {0, 0}, end = {std::uint64_t(1) << 32, std::uint64_t(1) << 32};
    auto it = NdIter<>::new_with_begin(begin, end, {});
    ASSERT_FALSE(it.done());
    it.advance();
    ASSERT_FALSE(it.done());
    EXPECT_EQ(it.index()[1], 1u);
}

// Compares the running offsets with ones computed afresh at each step. Offsets count from begin:
// the first step has the start value itself, not the start plus begin times the strides.
TEST(NdIter, StridesOffsetsFollowTheIndex) {
    const U64s begin = {1, 0, 2}, end = {4, 3, 5};
    // Negative strides rely on unsigned wrap-around. At index {2, 0, 2} the first offset is 1000 -
    // 96 = 904; at {1, 1, 2} the second is -8, held as 2^64 - 8, and both sides of the comparison
    // wrap alike.
    const std::vector<std::ptrdiff_t> s0 = {-96, 32, 4};
    const std::vector<std::ptrdiff_t> s1 = {0, -8, 120};
    const std::size_t start0 = 1000;
    using Multi = NdIterExtStridesOffsetMulti<2>;
    using Single = NdIterExtStridesOffset<std::uint64_t>;
    using Both = ExtPair<Single, Multi>;
    // One walk drives both halves of the pair. The single extension and the first lane of the
    // double one share strides and start, so they must agree at every step.
    Both ext{Single(std::span<const std::ptrdiff_t>(s0), start0),
             Multi({std::span<const std::ptrdiff_t>(s0), std::span<const std::ptrdiff_t>(s1)}, {start0, 0})};
    std::size_t steps = 0;
    for (auto it = NdIter<Both>::new_with_begin(begin, end, ext); !it.done(); it.advance(), ++steps) {
        std::size_t want0 = start0, want1 = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            want0 += (it.index()[k] - begin[k]) * static_cast<std::size_t>(s0[k]);
            want1 += (it.index()[k] - begin[k]) * static_cast<std::size_t>(s1[k]);
        }
        ASSERT_EQ(it.ext().first.offset(), want0);
        ASSERT_EQ(it.ext().second.offset(0), want0);
        ASSERT_EQ(it.ext().second.offset(1), want1);
    }
    // 3 * 3 * 3 steps. The checks inside the loop would also pass for a walk that ended early, so
    // the count is needed too.
    EXPECT_EQ(steps, 27u);
}

TEST(NdIter, FatalPreconditions) {
    // One assertion covers four conditions and its text is compared whole, so rewording the
    // condition in the iterator means changing this string as well.
    const std::string long_text =
        "assertion failed: begin.size() == ndim && end.size() == ndim && ext.check_ndim(ndim) && begin <= end in "
        "every dimension";
    const U64s one = {1}, two = {1, 2}, five = {5}, four = {4}, zero = {0};
    EXPECT_EQ(panic_message([&] { NdIter<>::new_with_begin(five, four, {}); }), long_text);
    EXPECT_EQ(panic_message([&] { NdIter<>::new_with_begin(one, two, {}); }), long_text);
    EXPECT_EQ(panic_message([&] { NdIterBuilder(five, four).build(); }), long_text);
    // An extension built for another number of dimensions.
    EXPECT_EQ(panic_message([&] {
                  // The range 1,2 to 1,2 is empty but valid, since begin may equal end. Only the
                  // extension, built from one stride for two dimensions, can set off the stop.
                  NdIter<NdIterExtStridesOffset<>>::new_with_begin(
                      two, two, NdIterExtStridesOffset<>(std::span<const std::uint64_t>(one)));
              }),
              long_text);
    // The extension checks its own arguments when made, before any iterator exists, and with texts
    // of its own.
    EXPECT_EQ(panic_message([&] { NdIterExtBlockOffsetSize::make(five, four, four); }),
              "assertion failed: begin[dim] <= end[dim]");
    EXPECT_EQ(panic_message([&] { NdIterExtBlockOffsetSize::make(one, two, one); }),
              "assertion failed: ndim == end.size() && ndim == block_shape.size()");
    // A block extent of zero must stop too, but the wording is left open: any message other than
    // the helper's "<no panic>" passes.
    EXPECT_NE(panic_message([&] { NdIterExtBlockOffsetSize::make(one, five, zero); }), "<no panic>");
}

}  // namespace
