// The inner loops of every bitwise-family pipeline: each level build against the baseline and each layout
// variant against the baseline's contiguous result, byte for byte, with random patterns and edge values (shift
// and rotation amounts of every size and sign, bool bytes other than 0 and 1 among them).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "qel/src/ops/bitwise.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

namespace bw = qel::ops::bitwise;
using qel::element_type::dtype_of;
using qel_test::engine::cursor_leaf;

template <class K, class A, class B>
void check_binary() {
    using P = bw::BinaryPipeline<K, A, B>;
    const K kernel{};
    const P pipeline{cursor_leaf<A>(), cursor_leaf<B>(), kernel};
    qel::testing::pipeline_diff::check_pipeline_builds<P, A, B>(
        fmt::format("{} {} {}", K::NAME, dtype_of<A>().to_string(), dtype_of<B>().to_string()), pipeline);
}

template <class K, class T>
void check_unary() {
    using P = bw::UnaryPipeline<K, T>;
    const K kernel{};
    const P pipeline{cursor_leaf<T>(), kernel};
    qel::testing::pipeline_diff::check_pipeline_builds<P, T>(fmt::format("{} {}", K::NAME, dtype_of<T>().to_string()),
                                                             pipeline);
}

#define QEL_BITWISE_CHECK_BINARY(K, A, B) check_binary<K, A, B>();
#define QEL_BITWISE_CHECK_UNARY(K, T) check_unary<K, T>();

TEST(SimdBitwisePipelines, AndOrXorNotMatchTheirBaseline) {
#define QEL_CHECK_(T) QEL_BITWISE_LOGIC_ROWS(CHECK, T)
    QEL_BITWISE_LOGIC_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

TEST(SimdBitwisePipelines, ShiftsAndRotationsMatchTheirBaseline) {
#define QEL_CHECK_(T) QEL_BITWISE_SHIFT_ROWS(CHECK, T)
    QEL_BITWISE_INT_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
#define QEL_CHECK_(T) QEL_BITWISE_ROTATE_ROWS(CHECK, T)
    QEL_BITWISE_ROTATE_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

TEST(SimdBitwisePipelines, CountsReversalAndByteSwapMatchTheirBaseline) {
#define QEL_CHECK_(T)                \
    QEL_BITWISE_COUNT_ROWS(CHECK, T) \
    QEL_BITWISE_REORDER_ROWS(CHECK, T)
    QEL_BITWISE_INT_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

}  // namespace
