// The xor and not nodes and the inner loops of their pipelines,
// every layout variant and level build, compiled once.
#include "qel/src/ops/bitwise.hpp"

#define QEL_BITWISE_INSTANTIATE_(T) QEL_BITWISE_XOR_NOT_ROWS(INSTANTIATE, T)
QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_INSTANTIATE_)
