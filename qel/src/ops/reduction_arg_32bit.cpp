// The argmax and argmin reductions of i32, u32 and f32 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARG_REDUCTION_DEFINE(std::int32_t)
QEL_ARG_REDUCTION_DEFINE(std::uint32_t)
QEL_ARG_REDUCTION_DEFINE(float)
