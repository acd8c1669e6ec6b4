// Every admitted pair's cast node, its one-input node and the record of a handle over it, compiled once.
#include "qel/src/ops/cast.hpp"

QEL_FOR_EACH_CAST_PAIR(QEL_CAST_NODE_INSTANTIATE)
