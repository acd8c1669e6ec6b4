/*
 * Instantiates the argmax and argmin reductions for bool elements.
 */
#include "qel/src/ops/reduction_arg_folds.hpp"

// Needs `ArgFolds` defined, hence the folds header above.
QEL_ARG_GROUP_BOOL(INSTANTIATE)
