/*
 * Compiles the nine predicate nodes, three kernels by three float types, and their loops.
 */
#include "qel/src/ops/logical1.hpp"

QEL_LOGICAL1_GROUPS(INSTANTIATE)
