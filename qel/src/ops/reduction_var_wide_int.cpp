/*
 * Defines the variance family's wide-integer level builds, to which other units link.
 */
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_GROUP_WIDE_INT(INSTANTIATE)
