// The engine loops of the casts to signed integer targets, at every vector level.
#include "qel/src/ops/cast.hpp"

#define QEL_CAST_LOOPS_INSTANTIATE_(From, To) \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::cast::CastPipeline<From, To>);
QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(QEL_CAST_LOOPS_INSTANTIATE_)
