// The sum, mean and product reductions of 32- and 64-bit integer elements: read entries and folds.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::int32_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::uint32_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::int64_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::uint64_t)
