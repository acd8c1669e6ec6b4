// The sum, mean and product reductions of 8- and 16-bit integer and bool elements: read entries and folds.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::int8_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::uint8_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::int16_t)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(std::uint16_t)
// No product of bool.
QEL_SUM_MEAN(INSTANTIATE, ::qel::Bool)
