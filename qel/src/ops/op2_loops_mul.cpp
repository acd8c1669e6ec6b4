/*
 * Instantiates the multiplication group's templates here, so users needing only extern
 * declarations don't recompile them.
 */
#include "qel/src/ops/op2.hpp"

QEL_OP2_GROUP_MUL(INSTANTIATE)
