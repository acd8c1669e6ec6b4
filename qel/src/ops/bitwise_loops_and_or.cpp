// GCC 12 takes the pool buffer inside a moved-from read result for maybe uninitialised once the two-input
// read of these nodes is inlined (a false positive of its variant analysis). Set before the includes: the
// warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qel/src/ops/bitwise.hpp"

QEL_BITWISE_GROUP_AND_OR(INSTANTIATE)
