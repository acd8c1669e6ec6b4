// The max and min reductions of 8- and 16-bit integer elements: their read entries and every fold they reach.
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"

QEL_MAX_MIN_INSTANTIATE(std::int8_t)
QEL_MAX_MIN_INSTANTIATE(std::uint8_t)
QEL_MAX_MIN_INSTANTIATE(std::int16_t)
QEL_MAX_MIN_INSTANTIATE(std::uint16_t)
