// The plan of a reduction's walk: the walk order from the layout order or the strides of an input read in place,
// the pairwise run (the innermost reduced dimensions, as far as an in-place input's strides merge them), and the
// tile extents cut so that each tile holds one stretch of each output's elements in the walk order, and the reads
// that hold such tiles.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "qel/src/ops/reduction.hpp"

namespace {

using qel::DimDyn;
using qel::ops::reduction::plan_walk;
using qel::ops::reduction::ReducedDims;
using qel::ops::reduction::WalkPlan;

ReducedDims flags(std::initializer_list<bool> f) {
    ReducedDims d;
    for (bool b : f) d.push(b);
    return d;
}

std::vector<unsigned> list(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }
std::vector<std::uint64_t> list(const DimDyn& v) { return {v.begin(), v.end()}; }

struct Case {
    const char* what;
    std::vector<std::uint64_t> shape;
    ReducedDims reduced;
    std::optional<std::vector<std::size_t>> strides;
    std::vector<std::uint8_t> layout;
    DimDyn heuristic;
    std::vector<unsigned> order;
    std::vector<unsigned> pairwise;
    std::vector<std::uint64_t> tile;
};

class WalkPlanCase : public ::testing::TestWithParam<Case> {};

TEST_P(WalkPlanCase, OrderRunAndTiles) {
    const Case& c = GetParam();
    std::optional<std::span<const std::size_t>> in_place;
    if (c.strides) in_place = std::span<const std::size_t>(*c.strides);
    const WalkPlan plan = plan_walk(c.shape, c.reduced, in_place, c.layout, c.heuristic);
    EXPECT_EQ(list(plan.order.as_span()), c.order) << c.what;
    EXPECT_EQ(list(plan.pairwise_dims.as_span()), c.pairwise) << c.what;
    EXPECT_EQ(list(plan.tile_extents), c.tile) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, WalkPlanCase,
    ::testing::Values(
        // Layout order given: the last dim reduced is the run; its tiles are left as they are.
        Case{"rows", {8, 100}, flags({false, true}), std::nullopt, {0, 1}, {2, 10}, {0, 1}, {1}, {2, 10}},
        // A leading dim reduced: no pairwise run (rows in order), tiles untouched.
        Case{"columns", {100, 8}, flags({true, false}), std::nullopt, {0, 1}, {10, 8}, {0, 1}, {}, {10, 8}},
        // Every dim reduced, the inner one cut: the outer one gives its extent to it.
        Case{"all, inner cut", {40, 100}, flags({true, true}), std::nullopt, {0, 1}, {4, 25}, {0, 1}, {1, 0}, {1, 100}},
        Case{"all, inner cut, little to give",
             {40, 100},
             flags({true, true}),
             std::nullopt,
             {0, 1},
             {2, 25},
             {0, 1},
             {1, 0},
             {1, 50}},
        // The inner one whole: tiles of whole rows stay.
        Case{"all, rows whole",
             {40, 100},
             flags({true, true}),
             std::nullopt,
             {0, 1},
             {4, 100},
             {0, 1},
             {1, 0},
             {4, 100}},
        // A layout order that puts dim 0 innermost walks and cuts by it; a kept dim between reduced ones keeps
        // its tile extent.
        Case{"fortran",
             {30, 5, 20},
             flags({true, false, true}),
             std::nullopt,
             {2, 1, 0},
             {3, 5, 4},
             {2, 1, 0},
             {0},
             {12, 5, 1}},
        Case{"kept between",
             {30, 5, 20},
             flags({true, false, true}),
             std::nullopt,
             {0, 1, 2},
             {3, 5, 4},
             {0, 1, 2},
             {2},
             {1, 5, 12}},
        // A layout order that does not list every dim once: index order.
        Case{"bad layout", {6, 7}, flags({false, true}), std::nullopt, {1}, {6, 7}, {0, 1}, {1}, {6, 7}},
        // In place: order by decreasing stride, the run as far as the strides merge.
        Case{"in place, C",
             {6, 7},
             flags({true, true}),
             std::vector<std::size_t>{28, 4},
             {0, 1},
             {6, 7},
             {0, 1},
             {1, 0},
             {6, 7}},
        Case{"in place, column view",
             {6, 7},
             flags({true, true}),
             std::vector<std::size_t>{64, 8},
             {0, 1},
             {6, 7},
             {0, 1},
             {1},
             {6, 7}},
        Case{"in place, Fortran",
             {6, 7},
             flags({true, false}),
             std::vector<std::size_t>{4, 24},
             {0, 1},
             {6, 7},
             {1, 0},
             {0},
             {6, 7}},
        // A broadcast dim (stride 0) keeps its place and ends the run.
        Case{"in place, broadcast",
             {6, 3, 7},
             flags({true, true, true}),
             std::vector<std::size_t>{28, 0, 4},
             {0, 1, 2},
             {6, 3, 7},
             {0, 1, 2},
             {2},
             {6, 3, 7}}));

// The reads of a plan: where tiles were cut to stretches, the heuristic's tile beyond the cut dim and the cut dim
// whole, so that the stretches of one read follow one another and its blocks are read once; a kernel that does not
// pause keeps the heuristic's tiles, read as they are.
struct ReadCase {
    const char* what;
    std::vector<std::uint64_t> shape;
    ReducedDims reduced;
    std::vector<std::uint8_t> layout;
    DimDyn heuristic;
    bool stretches;
    std::vector<std::uint64_t> tile;
    std::vector<std::uint64_t> read;
};

class WalkPlanReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WalkPlanReads, TilesAndReads) {
    const ReadCase& c = GetParam();
    const WalkPlan plan = plan_walk(c.shape, c.reduced, std::nullopt, c.layout, c.heuristic, c.stretches);
    EXPECT_EQ(list(plan.tile_extents), c.tile) << c.what;
    EXPECT_EQ(list(plan.read_extents), c.read) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, WalkPlanReads,
    ::testing::Values(
        ReadCase{"all, inner cut", {40, 100}, flags({true, true}), {0, 1}, {4, 25}, true, {1, 100}, {4, 100}},
        ReadCase{"all, inner cut, no pause", {40, 100}, flags({true, true}), {0, 1}, {4, 25}, false, {4, 25}, {4, 25}},
        ReadCase{"rows whole", {40, 100}, flags({true, true}), {0, 1}, {4, 100}, true, {4, 100}, {4, 100}},
        ReadCase{"kept between",
                 {30, 5, 20},
                 flags({true, false, true}),
                 {0, 1, 2},
                 {3, 5, 4},
                 true,
                 {1, 5, 12},
                 {3, 5, 20}},
        ReadCase{
            "fortran", {30, 5, 20}, flags({true, false, true}), {2, 1, 0}, {3, 5, 4}, true, {12, 5, 1}, {30, 5, 4}},
        ReadCase{"one row cut", {1, 100}, flags({true, true}), {0, 1}, {1, 25}, true, {1, 25}, {1, 25}}));

}  // namespace
