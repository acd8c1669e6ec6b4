// The leading- and trailing-zero count nodes and the inner loops of their pipelines,
// every layout variant and level build, compiled once.
#include "qel/src/ops/bitwise.hpp"

#define QEL_BITWISE_INSTANTIATE_(T) QEL_BITWISE_LEADING_TRAILING_ROWS(INSTANTIATE, T)
QEL_BITWISE_INT_TYPES(QEL_BITWISE_INSTANTIATE_)
