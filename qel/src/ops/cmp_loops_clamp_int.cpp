// GCC 12 takes the pool buffer inside a moved-from read result for maybe uninitialised once the one-input
// read of the u8 clamp nodes is inlined (a false positive of its variant analysis). Set before the includes:
// the warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qel/src/ops/cmp.hpp"

QEL_CMP_GROUP_CLAMP_INT(INSTANTIATE)
