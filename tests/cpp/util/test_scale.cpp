// Read-region scaling: the worked examples and the boundary behaviour.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/error.hpp"
#include "qel/src/util/scale.hpp"

namespace {

using U64s = std::vector<std::uint64_t>;

struct ScaleCase {
    U64s start, region, whole;
    std::uint64_t min, max;
    std::vector<std::uint16_t> weights;
    std::vector<std::uint8_t> order;
    U64s expected;
};

U64s run(const ScaleCase& c) {
    U64s shape = c.start;
    qel::util::scale_read_shape(shape, c.region, c.whole, c.min, c.max, c.weights, c.order);
    return shape;
}

constexpr std::uint64_t BIG = (std::uint64_t(1) << 63) + 5;

TEST(ScaleReadShape, WorkedExamples) {
    const ScaleCase cases[] = {
        {{64, 64}, {1000, 1000}, {1000, 1000}, 8192, 131072, {32767, 32768}, {0, 1}, {256, 1000}},
        {{512, 512}, {10000, 10000}, {10000, 10000}, 1000, 20000, {100, 200}, {0, 1}, {39, 1024}},
        {{1, 64}, {500, 64}, {500, 64}, 4096, 65536, {0, 65535}, {0, 1}, {64, 64}},
        {{32, 32}, {10, 100}, {1000, 1000}, 1, 100000, {1, 1}, {0, 1}, {1000, 1000}},
        {{0, 5}, {0, 7}, {0, 7}, 1, 1, {1, 1}, {1, 0}, {1, 2}},
        {{8, 8, 8}, {100, 100, 100}, {100, 100, 100}, 1, 10, {1, 1, 1}, {0, 1, 2}, {1, 1, 16}},
        {{8, 8, 8}, {100, 100, 100}, {100, 100, 100}, 1, 10, {0, 0, 0}, {0, 1, 2}, {1, 1, 8}},
        {{1, 1, 1}, {4, 8, 16}, {4, 8, 16}, 2, 8, {1000, 2000, 3000}, {0, 1, 2}, {1, 1, 16}},
        {{2, 3}, {5, 5}, {5, 5}, 100, 100, {0, 0}, {0, 1}, {5, 5}},
        {{7}, {100}, {100}, 1, BIG, {1}, {0}, {100}},
        {{7}, {100}, {100}, 1, BIG, {0}, {0}, {7}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(run(cases[i]), cases[i].expected) << "row " << i + 1;
    }
}

TEST(ScaleReadShape, EdgeCases) {
    const ScaleCase cases[] = {
        // An empty order leaves the shape as it is, zero extents included.
        {{0, 9}, {4, 4}, {4, 4}, 1, 1, {1, 1}, {}, {0, 9}},
        // No dimensions.
        {{}, {}, {}, 1, 1, {}, {}, {}},
        // A dimension outside the order keeps its extent but counts in the product: 6 * 8 > 10 shrinks d1
        // to 1, then it grows within 2 * max = 20 to 3.
        {{6, 8}, {100, 100}, {100, 100}, 1, 10, {0, 1}, {1}, {6, 3}},
        // Growth in whole multiples, cut back to the region: 3 over 5 becomes 5, then the full extent.
        {{3}, {5}, {50}, 1, 100, {1}, {0}, {50}},
        // A single dimension that cannot bring the product within max drops to 1; the next one shrinks.
        {{4, 100}, {4, 100}, {4, 100}, 1, 50, {0, 0}, {0, 1}, {1, 50}},
        // Extent 0 counts as 1 when clamping and growing; the full-extent step sees the raw 0, so 1 stays.
        {{5}, {0}, {0}, 1, 10, {1}, {0}, {1}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) { EXPECT_EQ(run(cases[i]), cases[i].expected) << "case " << i; }
}

TEST(ScaleReadShape, MismatchedInputsAreFatal) {
    U64s shape{1, 1};
    const U64s two{4, 4}, one{4};
    const std::vector<std::uint16_t> w2{0, 0}, w1{0};
    const std::vector<std::uint8_t> ok{0, 1}, out_of_range{0, 2};
    EXPECT_THROW(qel::util::scale_read_shape(shape, one, two, 1, 1, w2, ok), qel::Panic);
    EXPECT_THROW(qel::util::scale_read_shape(shape, two, one, 1, 1, w2, ok), qel::Panic);
    EXPECT_THROW(qel::util::scale_read_shape(shape, two, two, 1, 1, w1, ok), qel::Panic);
    EXPECT_THROW(qel::util::scale_read_shape(shape, two, two, 1, 1, w2, out_of_range), qel::Panic);
    EXPECT_EQ(shape, (U64s{1, 1}));
}

}  // namespace
