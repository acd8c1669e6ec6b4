// The max and min reductions of f16, f32 and f64 elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_MAX_MIN_INSTANTIATE(::qel::f16)
QEL_MAX_MIN_INSTANTIATE(float)
QEL_MAX_MIN_INSTANTIATE(double)
