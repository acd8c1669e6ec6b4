// The max, min, all and any reductions of bool elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MaxKernel, ::qel::Bool);
QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MinKernel, ::qel::Bool);
QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::AllKernel, ::qel::Bool);
QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::AnyKernel, ::qel::Bool);
