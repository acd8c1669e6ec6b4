// The max and min reductions of 8- and 16-bit integer elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

#define QEL_EXTREMA_FAMILY_(T)                                      \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MaxKernel, T); \
    QEL_REDUCTION_INSTANTIATE(::qel::ops::reduction::MinKernel, T);

QEL_EXTREMA_FAMILY_(std::int8_t)
QEL_EXTREMA_FAMILY_(std::uint8_t)
QEL_EXTREMA_FAMILY_(std::int16_t)
QEL_EXTREMA_FAMILY_(std::uint16_t)
