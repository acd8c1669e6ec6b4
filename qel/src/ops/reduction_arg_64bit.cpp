// The argmax and argmin reductions of i64, u64 and f64 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARGMAX_ARGMIN_INSTANTIATE(std::int64_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(std::uint64_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(double)
