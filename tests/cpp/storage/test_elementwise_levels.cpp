// The engine's inner loops at every vector level: each pipeline's level builds and layout variants against
// its baseline build, and whole evaluations at the process's level against a naive loop. These suites also
// run on emulated processors of each level.
#include <gtest/gtest.h>

#include "qel/src/storage/elementwise_pipeline.hpp"
#include "tests/cpp/storage/engine_kernels.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

using namespace qel_test::engine;
using qel::element_type::dtype_of;
namespace diff = qel::testing::level_diff;
using qel::testing::pipeline_diff::check_pipeline_builds;

// Two NaNs meeting in an addition may give either one, at any level (the operands of a commutative
// operation may be swapped by the vectoriser); everything else is bit-exact.
template <class T>
bool same_sum(const std::byte* a, const std::byte* b) {
    if constexpr (std::is_same_v<T, qel::f16>) {
        std::uint16_t x, y;
        std::memcpy(&x, a, 2);
        std::memcpy(&y, b, 2);
        auto is_nan = [](std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0; };
        return x == y || (is_nan(x) && is_nan(y));
    } else {
        return diff::same_up_to_nan_choice<T>(a, b);
    }
}

template <class T>
class SimdPipelineBuilds : public ::testing::Test {};
using AddTypes = ::testing::Types<std::int8_t, std::int16_t, std::int32_t, std::uint64_t, qel::f16, float, double,
                                  qel::c32, qel::c64>;
TYPED_TEST_SUITE(SimdPipelineBuilds, AddTypes);

TYPED_TEST(SimdPipelineBuilds, CopyAndAdd) {
    using T = TypeParam;
    const std::string type = dtype_of<T>().to_string();
    const CopyKernel copy;
    const AddKernel add;
    check_pipeline_builds<CopyPipeline<T>, T>("copy " + type, CopyPipeline<T>{cursor_leaf<T>(), copy});
    check_pipeline_builds<AddPipeline<T>, T, T>("add " + type, AddPipeline<T>{cursor_leaf<T>(), cursor_leaf<T>(), add},
                                                same_sum<T>);
}

TEST(SimdPipelineBuilds, OtherShapes) {
    const CopyKernel copy;
    check_pipeline_builds<CopyPipeline<qel::Bool>, qel::Bool>("copy bool",
                                                              CopyPipeline<qel::Bool>{cursor_leaf<qel::Bool>(), copy});
    const SubKernel sub;
    check_pipeline_builds<SubPipeline, std::int32_t, std::int32_t>(
        "sub i32", SubPipeline{cursor_leaf<std::int32_t>(), cursor_leaf<std::int32_t>(), sub});
    const LessKernel less;
    check_pipeline_builds<LessPipeline, std::int16_t, std::int16_t>(
        "less i16", LessPipeline{cursor_leaf<std::int16_t>(), cursor_leaf<std::int16_t>(), less});
    const WidenScaleKernel widen;
    check_pipeline_builds<WidenScalePipeline, std::uint8_t, double>(
        "u8 times f64", WidenScalePipeline{cursor_leaf<std::uint8_t>(), cursor_leaf<double>(), widen},
        diff::same_up_to_nan_choice<double>);
    const SquareKernel square;
    const ScaleKernel scale{-1.5f};
    check_pipeline_builds<SquareScalePipeline, float>("square then scale f32",
                                                      SquareScalePipeline{{cursor_leaf<float>(), square}, scale},
                                                      diff::same_up_to_nan_choice<float>);
}

// Whole evaluations, whose all-contiguous chunks run the build of this processor's level.
template <class T>
class SimdEngine : public ::testing::Test {};
TYPED_TEST_SUITE(SimdEngine, AddTypes);

TYPED_TEST(SimdEngine, CopyAndAddAgainstANaiveLoop) {
    for (const EvalCase& c : eval_cases()) check_case<TypeParam>(c);
}

}  // namespace
