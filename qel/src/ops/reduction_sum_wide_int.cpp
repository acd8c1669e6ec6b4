// The sum, mean and product reductions of 32- and 64-bit integer elements: read entries and folds.
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"

#define QEL_SUM_FAMILY_(T)                                              \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::SumKernel, T);     \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MeanKernel, T);    \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::ProductKernel, T);

QEL_SUM_FAMILY_(std::int32_t)
QEL_SUM_FAMILY_(std::uint32_t)
QEL_SUM_FAMILY_(std::int64_t)
QEL_SUM_FAMILY_(std::uint64_t)
