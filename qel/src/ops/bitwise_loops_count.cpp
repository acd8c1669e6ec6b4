/*
 * Instantiates the bitwise family's count group, compiled once in this unit.
 */
#include "qel/src/ops/bitwise.hpp"

QEL_BITWISE_GROUP_COUNT(INSTANTIATE)
