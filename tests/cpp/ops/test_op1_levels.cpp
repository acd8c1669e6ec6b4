// Every unary math, predicate, complex-part and log-with-base pipeline: each vector-level build of the
// all-contiguous loop and each strided layout variant against the baseline build, over random bit patterns
// and edge values (the kernel tests compare the results with their rules and the C library). These suites also
// run on emulated processors of each level.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "qel/src/element_type.hpp"
#include "qel/src/ops/complex.hpp"
#include "qel/src/ops/logical1.hpp"
#include "qel/src/ops/map.hpp"
#include "qel/src/ops/op1_math.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

using qel::f16;
using qel::element_type::dtype_of;
using qel::testing::level_diff::same_up_to_nan_choice;
using qel::testing::level_diff::SameFn;
using qel_test::engine::cursor_leaf;
namespace op1 = qel::ops::op1;
namespace map = qel::ops::map;

// f16 results whose NaNs may come from either operand of a product of two NaNs.
bool same_f16_up_to_nan_choice(const std::byte* a, const std::byte* b) {
    f16 x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return x.bits == y.bits || (x.is_nan() && y.is_nan());
}

// Where the compiler may exchange the operands of a product of two NaNs (the complex square's parts, the
// logarithm times a NaN factor), either NaN is a correct result; every other pipeline is compared by bytes.
template <class K, class In>
SameFn same_for() {
    if constexpr (std::is_same_v<K, op1::SquareKernel> && qel::element_type::is_complex_v<In>) {
        return &same_up_to_nan_choice<In>;
    } else {
        return nullptr;
    }
}

template <class K, class In>
void check_builds() {
    const K kernel;
    const auto name = fmt::format("{} over {}", K::NAME, dtype_of<In>().to_string());
    using P = op1::Op1Pipeline<op1::OperandTyped<In>, K, In>;
    qel::testing::pipeline_diff::check_pipeline_builds<P, In>(name, P{cursor_leaf<In>(), kernel}, same_for<K, In>());
}

using Check = void (*)();
#define QEL_TEST_OP1_(K, In) &check_builds<K, In>,

TEST(SimdUnaryBuilds, NegationAbsoluteValueSignAndSquare) {
    for (Check check : {QEL_FOR_EACH_OP1_BITWISE_COMBINATION(QEL_TEST_OP1_)}) check();
}
TEST(SimdUnaryBuilds, SquareRootAndRounding) {
    for (Check check : {QEL_FOR_EACH_OP1_EXACT_FLOAT_COMBINATION(QEL_TEST_OP1_)}) check();
}
TEST(SimdUnaryBuilds, MathLibraryKernels) {
    for (Check check : {QEL_FOR_EACH_OP1_LIBM_COMBINATION(QEL_TEST_OP1_)}) check();
}
TEST(SimdUnaryBuilds, FloatingPointPredicates) {
    for (Check check : {QEL_FOR_EACH_LOGICAL1_COMBINATION(QEL_TEST_OP1_)}) check();
}
TEST(SimdUnaryBuilds, ComplexParts) {
    for (Check check : {QEL_FOR_EACH_COMPLEX_PART_COMBINATION(QEL_TEST_OP1_)}) check();
}

#undef QEL_TEST_OP1_

// The fused pipeline: the natural-logarithm stage with the factor on top, for ordinary and degenerate factors
// (base 1 gives +inf, base 0 gives -0, a negative base NaN).
template <class F>
void check_log_base_builds(double factor64) {
    const op1::LnKernel ln;
    const map::LogBaseFn<F> fn{map::log_factor_as<F>(factor64)};
    using Inner = op1::MathPipeline<op1::LnKernel, F>;
    using P = map::LogBasePipeline<F>;
    const SameFn same = std::is_same_v<F, f16> ? &same_f16_up_to_nan_choice : &same_up_to_nan_choice<F>;
    qel::testing::pipeline_diff::check_pipeline_builds<P, F>(
        fmt::format("log with factor {} over {}", factor64, dtype_of<F>().to_string()),
        P{Inner{cursor_leaf<F>(), ln}, fn}, same);
}

TEST(SimdUnaryBuilds, LogarithmWithABase) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double factor : {1.0 / std::log(2.0), 1.0 / std::log(10.0), inf, -0.0, std::nan("")}) {
        check_log_base_builds<f16>(factor);
        check_log_base_builds<float>(factor);
        check_log_base_builds<double>(factor);
    }
}

}  // namespace
