// The max, min, all and any reductions of bool elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_MAX_MIN_INSTANTIATE(::qel::Bool)
QEL_ALL_ANY(INSTANTIATE)
