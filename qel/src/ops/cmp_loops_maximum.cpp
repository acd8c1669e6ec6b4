// The maximum nodes and the inner loops of their pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/cmp.hpp"

#define QEL_CMP_INSTANTIATE_(T) QEL_CMP_MAXIMUM_TYPES(INSTANTIATE, T)
QEL_CMP_ORDERED_TYPES(QEL_CMP_INSTANTIATE_)
