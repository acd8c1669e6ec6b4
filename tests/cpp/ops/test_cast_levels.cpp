// Every cast pipeline's inner loops: each vector-level build of the all-contiguous loop and each strided
// layout variant against the baseline build, for all admitted pairs (the node tests compare whole reads with
// the per-element kernel). These suites also run on emulated processors of each level.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "qel/src/element_type.hpp"
#include "qel/src/ops/cast.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

using qel::element_type::dtype_of;
using qel::ops::cast::CastKernel;
using qel::ops::cast::CastPipeline;
using qel_test::engine::cursor_leaf;

template <class From, class To>
std::string pair_name() {
    return fmt::format("cast {} to {}", dtype_of<From>().to_string(), dtype_of<To>().to_string());
}

// Every build and layout variant against the baseline build.
template <class From, class To>
void check_builds() {
    const CastKernel<To> kernel;
    qel::testing::pipeline_diff::check_pipeline_builds<CastPipeline<From, To>, From>(
        pair_name<From, To>(), CastPipeline<From, To>{cursor_leaf<From>(), kernel});
}

using PairCheck = void (*)();
#define QEL_TEST_CAST_PAIR_(From, To) &check_builds<From, To>,

// One test per group of targets, so that a failing group shows in the list and the runs stay short.
TEST(SimdCastBuilds, SignedIntegerTargets) {
    for (PairCheck check : {QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(QEL_TEST_CAST_PAIR_)}) check();
}
TEST(SimdCastBuilds, UnsignedIntegerTargets) {
    for (PairCheck check : {QEL_FOR_EACH_CAST_PAIR_TO_UNSIGNED(QEL_TEST_CAST_PAIR_)}) check();
}
TEST(SimdCastBuilds, F16Targets) {
    for (PairCheck check : {QEL_FOR_EACH_CAST_PAIR_TO_F16(QEL_TEST_CAST_PAIR_)}) check();
}
TEST(SimdCastBuilds, F32AndF64Targets) {
    for (PairCheck check : {QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(QEL_TEST_CAST_PAIR_)}) check();
}
TEST(SimdCastBuilds, ComplexAndBoolTargets) {
    for (PairCheck check : {QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(QEL_TEST_CAST_PAIR_)}) check();
}

}  // namespace
