// The variance and standard deviation reductions of bool and 8- and 16-bit integer elements: read entries,
// folds and level builds.
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_INSTANTIATE(::qel::Bool)
QEL_VARIANCE_INSTANTIATE(std::uint8_t)
QEL_VARIANCE_INSTANTIATE(std::int8_t)
QEL_VARIANCE_INSTANTIATE(std::uint16_t)
QEL_VARIANCE_INSTANTIATE(std::int16_t)
