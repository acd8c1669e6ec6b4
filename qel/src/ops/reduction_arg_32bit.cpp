// The argmax and argmin reductions of i32, u32 and f32 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARGMAX_ARGMIN_INSTANTIATE(std::int32_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(std::uint32_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(float)
