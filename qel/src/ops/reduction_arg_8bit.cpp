// The argmax and argmin reductions of bool, u8 and i8 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARGMAX_ARGMIN_INSTANTIATE(::qel::Bool)
QEL_ARGMAX_ARGMIN_INSTANTIATE(std::uint8_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(std::int8_t)
