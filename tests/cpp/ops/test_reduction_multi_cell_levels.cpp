// The level builds of the sum and product multi-cell folds (first visit and merge) give the baseline's bits at
// every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "tests/cpp/ops/reduction_level_support.hpp"

namespace {

using namespace qel_test::reduction_levels;

// Runs one element type and kernel through the level checker: an element stream and a state stream
// feed the build that the level picks from the table, and same_state_bytes compares the resulting
// states. FIRST chooses the table of first visits or of merges, and the test covers both for the
// listed sum and product cases.
template <class T, class K, bool FIRST>
void check_multi_cell(const std::string& name) {
    using S = StateOf<T, K>;
    diff::Family family;
    family.name = name + (FIRST ? " multi-cell first visit" : " multi-cell merge");
    family.inputs = {diff::stream_of<T>(), diff::stream_of<S>()};
    family.out_elem_size = sizeof(S);
    family.widest_bytes = std::max(sizeof(T), sizeof(S));
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // The fold updates its states in place, so the output must first hold the incoming states
        // for a merge to add to.
        std::memcpy(out, in[1], n * sizeof(S));
        qel::ops::reduction::MultiCellBuilds<T, K, FIRST>::table[level](in[0], out, n);
    };
    family.same = same_state_bytes<S>;
    diff::check_levels_against_baseline(family);
}

TEST(SimdReductionMultiCell, EveryBuildGivesTheBaselinesBits) {
#define QEL_MULTI_CELL_CHECK_(T, K)          \
    check_multi_cell<T, K, true>(#T " " #K); \
    check_multi_cell<T, K, false>(#T " " #K);
    QEL_REDUCTION_LEVEL_SUM_CASES(QEL_MULTI_CELL_CHECK_)
    QEL_REDUCTION_LEVEL_PRODUCT_CASES(QEL_MULTI_CELL_CHECK_)
#undef QEL_MULTI_CELL_CHECK_
}

}  // namespace
