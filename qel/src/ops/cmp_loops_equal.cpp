// The equality nodes and the inner loops of their pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/cmp.hpp"

#define QEL_CMP_INSTANTIATE_(T) QEL_CMP_EQUAL_TYPES(INSTANTIATE, T)
QEL_CMP_EQUALITY_TYPES(QEL_CMP_INSTANTIATE_)
