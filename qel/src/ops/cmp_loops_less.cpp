// The less-than and greater-than nodes and the inner loops of their one pipeline per type, every layout
// variant and level build, compiled once.
#include "qel/src/ops/cmp.hpp"

#define QEL_CMP_INSTANTIATE_(T) QEL_CMP_LESS_TYPES(INSTANTIATE, T)
QEL_CMP_ORDERED_TYPES(QEL_CMP_INSTANTIATE_)
