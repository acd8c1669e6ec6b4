// The level builds of the products' row-group folds: every build gives the baseline's bits, and each state takes
// its rows in order (the bits of merging row by row).
#include <gtest/gtest.h>

#include "tests/cpp/ops/reduction_level_support.hpp"

namespace {

using namespace qel_test::reduction_levels;

TEST(SimdReductionProductRows, EveryBuildGivesTheBaselinesBits){
#define QEL_ROWS_CHECK_(T, K) check_rows<T, K>(#T " " #K);
    QEL_REDUCTION_LEVEL_PRODUCT_CASES(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

TEST(ReductionProductRows, EachStateTakesItsRowsInOrder) {
#define QEL_ROWS_CHECK_(T, K) check_rows_against_row_by_row<T, K>(#T " " #K);
    QEL_REDUCTION_LEVEL_PRODUCT_CASES(QEL_ROWS_CHECK_)
#undef QEL_ROWS_CHECK_
}

}  // namespace
