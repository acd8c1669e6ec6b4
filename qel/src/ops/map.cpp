// The log-with-base nodes and the inner loops of their fused pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/map.hpp"

#define QEL_LOG_BASE_INSTANTIATE_(F) QEL_LOG_BASE(INSTANTIATE, F)
QEL_FOR_EACH_LOG_BASE_TYPE(QEL_LOG_BASE_INSTANTIATE_)
