// The complex part nodes and the inner loops of their pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/complex.hpp"

QEL_FOR_EACH_COMPLEX_PART_COMBINATION(QEL_OP1_NODE_AND_LOOPS_INSTANTIATE)
