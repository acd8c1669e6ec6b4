/*
 * Emits the node definitions that the header's EXTERN pass only declares.
 */
#include "qel/src/ops/op1_math.hpp"

QEL_OP1_MATH_GROUP_NODES(INSTANTIATE)
