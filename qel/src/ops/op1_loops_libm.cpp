// The engine loops of the exponential, the natural logarithm and the trigonometric kernels, every layout
// variant and level build; each calls the C math library once per element.
#include "qel/src/ops/op1_math.hpp"

QEL_FOR_EACH_OP1_LIBM_COMBINATION(QEL_OP1_MATH_LOOPS_INSTANTIATE)
