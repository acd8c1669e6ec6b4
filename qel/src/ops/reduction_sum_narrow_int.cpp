// The sum, mean and product reductions of 8- and 16-bit integer and bool elements: read entries and folds.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

#define QEL_SUM_FAMILY_(T)                                              \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::SumKernel, T);     \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MeanKernel, T);    \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::ProductKernel, T);

QEL_SUM_FAMILY_(std::int8_t)
QEL_SUM_FAMILY_(std::uint8_t)
QEL_SUM_FAMILY_(std::int16_t)
QEL_SUM_FAMILY_(std::uint16_t)
// No product of bool.
QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::SumKernel, ::qel::Bool);
QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MeanKernel, ::qel::Bool);
