/*
 * Compiles, per float type, the node and loops that fuse the logarithm with its factor.
 */
#include "qel/src/ops/map.hpp"

QEL_LOG_BASE_GROUPS(INSTANTIATE)
