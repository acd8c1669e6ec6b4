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
namespace op1 = qel::ops::op1;
namespace op2 = qel::ops::op2;
using qel::element_type::dtype_of;
using qel_test::engine::cursor_leaf;

template <class K, class A, class B>
void check_binary() {
    using P = op2::TypedOp2Pipeline<K, A, B>;
    const K kernel{};
    // Cursor leaves stand where a node would have its real inputs, so the kernel's loops are
    // exercised without any storage behind them.
    const P pipeline{cursor_leaf<A>(), cursor_leaf<B>(), kernel};
    // The label carries the kernel name and both operand dtypes, because one test runs many
    // combinations and a mismatch has to be traced to one of them.
    qel::testing::pipeline_diff::check_pipeline_builds<P, A, B>(
        fmt::format("{} {} {}", bw::BitwiseTagOf<K>::NAME, dtype_of<A>().to_string(), dtype_of<B>().to_string()),
        pipeline);
}

template <class K, class T>
void check_unary() {
    using P = op1::TypedOp1Pipeline<K, T>;
    const K kernel{};
    const P pipeline{cursor_leaf<T>(), kernel};
    // One-input kernels carry their name themselves, whereas the two-input ones above get it
    // through BitwiseTagOf.
    qel::testing::pipeline_diff::check_pipeline_builds<P, T>(fmt::format("{} {}", K::NAME, dtype_of<T>().to_string()),
                                                             pipeline);
}

TEST(SimdBitwisePipelines, AndOrXorNotMatchTheirBaseline){
// The type list takes this macro as its argument and applies it to its types. It is undefined
// again afterwards so that the next list can have its own body under the same name.
#define QEL_CHECK_(T)                    \
    check_binary<bw::AndKernel, T, T>(); \
    check_binary<bw::OrKernel, T, T>();  \
    check_binary<bw::XorKernel, T, T>(); \
    check_unary<bw::NotKernel, T>();
    QEL_BITWISE_LOGIC_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

TEST(SimdBitwisePipelines, ShiftsAndRotationsMatchTheirBaseline){
#define QEL_CHECK_(T)                                 \
    check_binary<bw::BitwiseShiftLeftKernel, T, T>(); \
    check_binary<bw::BitwiseShiftRightKernel, T, T>();
    // Shifts take the amount in the value's own type. Rotations take a u32 amount whatever T is,
    // so they get a second macro body and their own type list.
    QEL_BITWISE_INT_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
#define QEL_CHECK_(T)                                              \
    check_binary<bw::BitwiseRotateLeftKernel, T, std::uint32_t>(); \
    check_binary<bw::BitwiseRotateRightKernel, T, std::uint32_t>();
        QEL_BITWISE_ROTATE_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

TEST(SimdBitwisePipelines, CountsReversalAndByteSwapMatchTheirBaseline) {
#define QEL_CHECK_(T)                          \
    check_unary<bw::CountOnesKernel, T>();     \
    check_unary<bw::CountZerosKernel, T>();    \
    check_unary<bw::LeadingZerosKernel, T>();  \
    check_unary<bw::TrailingZerosKernel, T>(); \
    check_unary<bw::ReverseBitsKernel, T>();   \
    check_unary<bw::SwapBytesKernel, T>();
    // These kernels run over the same type list as the shifts.
    QEL_BITWISE_INT_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

}  // namespace
