// The engine loops of the casts to signed integer targets, at every vector level.
#include "qel/src/ops/cast.hpp"

QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(QEL_CAST_LOOPS_INSTANTIATE)
