/*
 * Instantiates the bool max, min, all and any reductions from the fold templates.
 */
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_EXTREMA_GROUP_BOOL(INSTANTIATE)
