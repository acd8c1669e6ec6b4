// The variance and standard deviation reductions of f16 elements: read entries, folds and level builds.
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_INSTANTIATE(::qel::f16)
