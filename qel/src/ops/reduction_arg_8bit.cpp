// The argmax and argmin reductions of bool, u8 and i8 elements: read entries and every fold they reach.
#include "qel/src/ops/reduction_arg_folds.hpp"

QEL_ARG_REDUCTION_DEFINE(::qel::Bool)
QEL_ARG_REDUCTION_DEFINE(std::uint8_t)
QEL_ARG_REDUCTION_DEFINE(std::int8_t)
