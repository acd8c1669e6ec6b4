// The level builds of the row-group folds of the sums, the extrema, all and any: every build gives the baseline's
// bits, and each state takes its rows in order (the bits of merging row by row). The products' are in
// test_reduction_product_rows_levels.cpp.
#include <gtest/gtest.h>

#include "tests/cpp/ops/reduction_level_support.hpp"

namespace {

using namespace qel_test::reduction_levels;

TEST(SimdReductionRows, EveryBuildGivesTheBaselinesBits){
#define QEL_ROWS_CHECK_(T, K) check_rows<T, K>(#T " " #K);
    QEL_REDUCTION_LEVEL_SUM_CASES(QEL_ROWS_CHECK_) QEL_REDUCTION_LEVEL_ROWS_EXTRA_CASES(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

TEST(ReductionRows, EachStateTakesItsRowsInOrder) {
#define QEL_ROWS_CHECK_(T, K) check_rows_against_row_by_row<T, K>(#T " " #K);
    QEL_REDUCTION_LEVEL_SUM_CASES(QEL_ROWS_CHECK_)
    QEL_REDUCTION_LEVEL_ROWS_EXTRA_CASES(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

}  // namespace
