// The max and min reductions of f16, f32 and f64 elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

#define QEL_EXTREMA_FAMILY_(T)                                      \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MaxKernel, T); \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MinKernel, T);

QEL_EXTREMA_FAMILY_(::qel::f16)
QEL_EXTREMA_FAMILY_(float)
QEL_EXTREMA_FAMILY_(double)
