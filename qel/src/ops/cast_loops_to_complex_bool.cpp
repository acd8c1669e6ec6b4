// The engine loops of the casts to complex and bool targets, at every vector level.
#include "qel/src/ops/cast.hpp"

QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(QEL_CAST_LOOPS_INSTANTIATE)
