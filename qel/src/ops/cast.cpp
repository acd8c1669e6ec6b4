/*
 * Compiles the cast node of every admitted pair once, without its loops.
 */
#include "qel/src/ops/cast.hpp"

QEL_CAST_GROUP_NODES(INSTANTIATE)
