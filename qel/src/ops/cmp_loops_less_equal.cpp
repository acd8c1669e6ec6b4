/*
 * Compiles the less-or-equal group of the comparison family in this one unit.
 */
#include "qel/src/ops/cmp.hpp"

QEL_CMP_GROUP_LESS_EQUAL(INSTANTIATE)
