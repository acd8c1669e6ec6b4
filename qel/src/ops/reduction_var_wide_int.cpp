// The variance and standard deviation reductions of 32- and 64-bit integer elements: read entries, folds and
// level builds.
#include "qel/src/ops/reduction_var_folds.hpp"

QEL_VARIANCE_INSTANTIATE(std::uint32_t)
QEL_VARIANCE_INSTANTIATE(std::int32_t)
QEL_VARIANCE_INSTANTIATE(std::uint64_t)
QEL_VARIANCE_INSTANTIATE(std::int64_t)
