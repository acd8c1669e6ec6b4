// The max and min reductions of 32- and 64-bit integer elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

#define QEL_EXTREMA_FAMILY_(T)                                      \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MaxKernel, T); \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MinKernel, T);

QEL_EXTREMA_FAMILY_(std::int32_t)
QEL_EXTREMA_FAMILY_(std::uint32_t)
QEL_EXTREMA_FAMILY_(std::int64_t)
QEL_EXTREMA_FAMILY_(std::uint64_t)
