/*
 * Compiles the clamp group for float and bool elements, nodes and loops, once.
 */
#include "qel/src/ops/cmp.hpp"

QEL_CMP_GROUP_CLAMP_FLOAT_BOOL(INSTANTIATE)
