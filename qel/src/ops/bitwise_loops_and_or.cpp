// The and and or nodes and the inner loops of their pipelines,
// every layout variant and level build, compiled once.
// GCC 12 takes the pool buffer inside a moved-from read result for maybe uninitialised once the two-input
// read of these nodes is inlined (a false positive of its variant analysis). Set before the includes: the
// warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qel/src/ops/bitwise.hpp"

#define QEL_BITWISE_INSTANTIATE_(T) QEL_BITWISE_AND_OR_ROWS(INSTANTIATE, T)
QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_INSTANTIATE_)
