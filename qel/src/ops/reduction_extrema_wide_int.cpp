// The max and min reductions of 32- and 64-bit integer elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_MAX_MIN_INSTANTIATE(std::int32_t)
QEL_MAX_MIN_INSTANTIATE(std::uint32_t)
QEL_MAX_MIN_INSTANTIATE(std::int64_t)
QEL_MAX_MIN_INSTANTIATE(std::uint64_t)
