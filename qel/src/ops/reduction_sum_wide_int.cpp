/*
 * Instantiates the wide-integer sum, mean and product kernels, whose 64-bit states wrap.
 */
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

QEL_SUM_GROUP_WIDE_INT(INSTANTIATE)
