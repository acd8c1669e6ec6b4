/*
 * Compiles the loops of the casts to f16 from the 12 non-complex types.
 */
#include "qel/src/ops/cast.hpp"

QEL_CAST_GROUP_TO_F16(INSTANTIATE)
