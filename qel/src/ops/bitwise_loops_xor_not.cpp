// The xor and not nodes and the inner loops of their pipelines,
// every layout variant and level build, compiled once.
#include "qel/src/ops/bitwise.hpp"

#define QEL_BITWISE_INSTANTIATE_(T)                                      \
    QEL_BITWISE_INSTANTIATE_BINARY(::qel::ops::bitwise::XorKernel, T, T) \
    QEL_BITWISE_INSTANTIATE_UNARY(::qel::ops::bitwise::NotKernel, T)
QEL_BITWISE_LOGIC_TYPES(QEL_BITWISE_INSTANTIATE_)
