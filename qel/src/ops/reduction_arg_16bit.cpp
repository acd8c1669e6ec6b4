// The argmax and argmin reductions of u16, i16 and f16 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARG_REDUCTION_DEFINE(std::uint16_t)
QEL_ARG_REDUCTION_DEFINE(std::int16_t)
QEL_ARG_REDUCTION_DEFINE(::qel::f16)
