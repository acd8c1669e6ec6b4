// The log-with-base nodes and the inner loops of their fused pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/map.hpp"

#define QEL_LOG_BASE_INSTANTIATE_(F) \
    QEL_LOG_BASE_NODES_(, F)        \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::map::LogBasePipeline<F>);
QEL_FOR_EACH_LOG_BASE_TYPE(QEL_LOG_BASE_INSTANTIATE_)
