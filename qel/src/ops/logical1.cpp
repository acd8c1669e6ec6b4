// The predicate nodes and the inner loops of their pipelines, every layout variant and level build, compiled
// once.
#include "qel/src/ops/logical1.hpp"

QEL_FOR_EACH_LOGICAL1_COMBINATION(QEL_OP1_NODE_AND_LOOPS_INSTANTIATE)
