/*
 * Defines the variance family's f16 level builds, which the folds header declares extern.
 */
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_GROUP_F16(INSTANTIATE)
