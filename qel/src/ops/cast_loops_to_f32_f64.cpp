// The engine loops of the casts to f32 and f64 targets, at every vector level.
#include "qel/src/ops/cast.hpp"

QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(QEL_CAST_LOOPS_INSTANTIATE)
