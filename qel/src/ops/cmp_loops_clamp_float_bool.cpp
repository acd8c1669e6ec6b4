// The clamp nodes over f16, f32, f64 and bool and the inner loops of their pipelines, every layout
// variant and level build, compiled once.
#include "qel/src/ops/cmp.hpp"

QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, ::qel::f16)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, float)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, double)
QEL_CMP_CLAMP_FN_TYPES(INSTANTIATE, ::qel::Bool)
