// The engine loops of negation, absolute value, sign and square, every layout variant and level build.
#include "qel/src/ops/op1_math.hpp"

QEL_FOR_EACH_OP1_BITWISE_COMBINATION(QEL_OP1_MATH_LOOPS_INSTANTIATE)
