// The predicate nodes and the inner loops of their pipelines, every layout variant and level build, compiled
// once.
#include "qel/src/ops/logical1.hpp"

#define QEL_LOGICAL1_INSTANTIATE_(K, In) \
    QEL_LOGICAL1_NODES_(, K, In)        \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::logical1::PredicatePipeline<K, In>);
QEL_FOR_EACH_LOGICAL1_COMBINATION(QEL_LOGICAL1_INSTANTIATE_)
