// The variance and standard deviation reductions of complex elements: read entries, folds and level builds.
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_INSTANTIATE(::qel::c32)
QEL_VARIANCE_INSTANTIATE(::qel::c64)
