// The sum, mean and product reductions of f32 and f64 elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

QEL_SUM_MEAN_PRODUCT_INSTANTIATE(float)
QEL_SUM_MEAN_PRODUCT_INSTANTIATE(double)
