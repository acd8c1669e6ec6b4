// The argmax and argmin reductions of u16, i16 and f16 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARGMAX_ARGMIN_INSTANTIATE(std::uint16_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(std::int16_t)
QEL_ARGMAX_ARGMIN_INSTANTIATE(::qel::f16)
