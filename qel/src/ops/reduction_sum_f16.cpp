// The sum, mean and product reductions of f16 elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

#define QEL_SUM_FAMILY_(T)                                              \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::SumKernel, T);     \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MeanKernel, T);    \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::ProductKernel, T);

QEL_SUM_FAMILY_(::qel::f16)
