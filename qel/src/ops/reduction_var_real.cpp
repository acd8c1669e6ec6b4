// The variance and standard deviation reductions of f32 and f64 elements: read entries, folds and level builds.
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_INSTANTIATE(float)
QEL_VARIANCE_INSTANTIATE(double)
