// Every admitted pair's cast node and its one-input node, compiled once.
#include "qel/src/ops/cast.hpp"

#define QEL_CAST_NODE_INSTANTIATE_(From, To)                                                                   \
    template class ::qel::ops::op1::Op1<::qel::ops::cast::CastInput<From>, ::qel::ops::cast::CastKernel<To>>; \
    template class ::qel::ops::cast::Cast<::qel::ops::cast::CastInput<From>, To>;                              \
    template class ::qel::storage::any::AnyInnerImpl<::qel::ops::cast::Cast<::qel::ops::cast::CastInput<From>, To>>;
QEL_FOR_EACH_CAST_PAIR(QEL_CAST_NODE_INSTANTIATE_)
