// The complex part nodes and the inner loops of their pipelines, every layout variant and level build,
// compiled once.
#include "qel/src/ops/complex.hpp"

#define QEL_COMPLEX_PART_INSTANTIATE_(K, In) \
    QEL_COMPLEX_PART_NODES_(, K, In)        \
    QEL_ELEMENTWISE_PIPELINE_INSTANTIATE(::qel::ops::complex::PartPipeline<K, In>);
QEL_FOR_EACH_COMPLEX_PART_COMBINATION(QEL_COMPLEX_PART_INSTANTIATE_)
