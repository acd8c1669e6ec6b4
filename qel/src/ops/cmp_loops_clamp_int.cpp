// The clamp nodes over the integer types and the inner loops of their pipelines, every layout variant and
// level build, compiled once.
// GCC 12 takes the pool buffer inside a moved-from read result for maybe uninitialised once the one-input
// read of the u8 clamp nodes is inlined (a false positive of its variant analysis). Set before the includes:
// the warning points into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qel/src/ops/cmp.hpp"

QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::uint8_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::int8_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::uint16_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::int16_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::uint32_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::int32_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::uint64_t)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, std::int64_t)
