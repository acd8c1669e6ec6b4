// The engine loops of the square root, floor, ceiling and rounding, every layout variant and level build.
#include "qel/src/ops/op1_math.hpp"

QEL_FOR_EACH_OP1_EXACT_FLOAT_COMBINATION(QEL_OP1_MATH_LOOPS_INSTANTIATE)
