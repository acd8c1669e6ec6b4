// The engine loops of the casts to f16, at every vector level.
#include "qel/src/ops/cast.hpp"

QEL_FOR_EACH_CAST_PAIR_TO_F16(QEL_CAST_LOOPS_INSTANTIATE)
