// The test family's pipelines, compiled once here (every other test file sees them declared extern).
#include "tests/cpp/storage/engine_kernels.hpp"

#define QEL_TEST_ENGINE_INSTANTIATE_TYPED_(T)                                  \
    QEL_ELEMENTWISE_PIPELINE(INSTANTIATE, ::qel_test::engine::CopyPipeline<T>) \
    QEL_ELEMENTWISE_PIPELINE(INSTANTIATE, ::qel_test::engine::AddPipeline<T>)
#define QEL_TEST_ENGINE_INSTANTIATE_(P) QEL_ELEMENTWISE_PIPELINE(INSTANTIATE, P)
QEL_TEST_ENGINE_ADD_TYPES(QEL_TEST_ENGINE_INSTANTIATE_TYPED_)
QEL_TEST_ENGINE_PIPELINES(QEL_TEST_ENGINE_INSTANTIATE_)
