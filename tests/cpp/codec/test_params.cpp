// Codec settings: defaults and the two checked setters.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/codec/params.hpp"

namespace {

using qel::codec::EncoderParams;
using qel::codec::filter::Filter;

TEST(EncoderParams, DefaultIsLevelThreeWithByteShuffle) {
    EncoderParams p;
    EXPECT_EQ(p.level(), 3);
    ASSERT_EQ(p.filters().size(), 1u);
    EXPECT_EQ(p.filters()[0], Filter::ByteShuffle);
    // The numeric values and the one-byte size are pinned too, so reordering the enumerators or
    // widening the type fails here.
    EXPECT_EQ(static_cast<int>(Filter::ByteShuffle), 0);
    EXPECT_EQ(static_cast<int>(Filter::BitShuffle), 1);
    EXPECT_EQ(sizeof(Filter), 1u);
}

TEST(EncoderParams, LevelRange) {
    struct Row {
        std::int32_t level;
        bool accepted;
    };
    // The accepted levels are those of a signed 8-bit integer, with both ends and their outer
    // neighbours listed. Narrowing without a check would turn 128 into -128 and INT32_MAX into -1,
    // both of which look valid.
    const Row rows[] = {{-128, true},  {127, true},  {0, true},          {-1, true},        {22, true},
                        {-129, false}, {128, false}, {INT32_MAX, false}, {INT32_MIN, false}};
    for (const Row& r : rows) {
        EncoderParams p;
        // Level 5 is neither the default nor in any row, so a refused call that reset or overwrote
        // the level would show.
        ASSERT_TRUE(p.level(5).has_value());
        auto res = p.level(r.level);
        if (r.accepted) {
            EXPECT_TRUE(res.has_value()) << r.level;
            EXPECT_EQ(p.level(), r.level);
        } else {
            ASSERT_FALSE(res.has_value()) << r.level;
            EXPECT_EQ(res.error().kind(), qel::ErrorKind::InvalidArgument);
            EXPECT_EQ(res.error().message(),
                      fmt::format("compression level {} is out of the supported range", r.level));
            EXPECT_EQ(p.level(), 5) << "a refused level leaves the settings unchanged";
        }
        // Setting a level, accepted or refused, must leave the number of filters alone.
        EXPECT_EQ(p.filters().size(), 1u);
    }
}

TEST(EncoderParams, FilterLists) {
    using enum Filter;
    // An empty list is valid, four entries are the limit, and repeated kinds and either order are
    // allowed.
    const std::vector<std::vector<Filter>> accepted = {
        {}, {BitShuffle}, {ByteShuffle, ByteShuffle, BitShuffle, BitShuffle}, {BitShuffle, ByteShuffle}};
    for (const auto& list : accepted) {
        EncoderParams p;
        ASSERT_TRUE(p.filters(list).has_value());
        // Equality covers order and duplicates, so the setter may neither sort nor merge entries.
        EXPECT_EQ(std::vector<Filter>(p.filters().begin(), p.filters().end()), list);
        EXPECT_EQ(p.level(), 3);
    }

    EncoderParams p;
    // This list differs from the default, so falling back to the default after a refusal would not
    // pass as unchanged.
    ASSERT_TRUE(p.filters(std::vector<Filter>{BitShuffle, BitShuffle}).has_value());
    const EncoderParams before = p;
    // Five copies of one kind, one over the limit; the parentheses make 5 a count.
    auto res = p.filters(std::vector<Filter>(5, ByteShuffle));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), qel::ErrorKind::InvalidArgument);
    EXPECT_EQ(res.error().message(), "At most 4 filters are supported");
    EXPECT_EQ(p, before) << "the previous list stays in place";
}

}  // namespace
