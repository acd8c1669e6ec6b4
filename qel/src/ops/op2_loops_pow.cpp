// GCC 12 takes the pool buffer inside a moved-from read result for maybe uninitialised once the scalar power
// loops change its inlining around the node's read (a false positive of its variant analysis). Set before the
// includes: the warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qel/src/ops/op2.hpp"

QEL_OP2_GROUP_POW(INSTANTIATE)
