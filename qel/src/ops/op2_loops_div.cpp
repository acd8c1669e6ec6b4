// The division nodes (true and truncating) and the inner loops of their pipelines, every layout variant and
// level build, compiled once.
#include "qel/src/ops/op2.hpp"

QEL_ARITH_DIVIDE_(QEL_OP2_ARITH_INSTANTIATE, ::qel::ops::op2::DivKernel)
QEL_ARITH_FLOOR_DIVIDE_(QEL_OP2_ARITH_INSTANTIATE, ::qel::ops::op2::DivKernel)
