// Every admitted combination's named math node, its one-input node and the record of a handle over it,
// compiled once.
#include "qel/src/ops/op1_math.hpp"

QEL_FOR_EACH_OP1_COMBINATION(QEL_OP1_MATH_NODES_INSTANTIATE)
