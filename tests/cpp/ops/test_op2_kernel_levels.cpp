// The arithmetic kernels compiled into a plain contiguous loop at every level: each supported build gives the
// baseline's bits, so the kernels' expressions stay exact when the compiler vectorises them (f16 through f32
// in lanes, complex products never fused).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "qel/src/ops/op2_kernels.hpp"
#include "qel/src/util/simd_builds.hpp"
#include "tests/cpp/ops/op2_test_support.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using qel::util::simd::blocked_loop;
using qel::util::simd::kernel_block;
using qel::util::simd::LevelBuilds;
using qel::util::simd::load_element;
using qel::util::simd::SimdLevel;
using qel::util::simd::store_element;
namespace diff = qel::testing::level_diff;
namespace op2 = qel::ops::op2;
using qel_test::op2::comparison;
using qel_test::op2::divisors;

// Runs each admitted arithmetic kernel over byte buffers in one contiguous loop, built once per
// SIMD level, and compares the output of the levels with the baseline's. KernelLoop holds the
// loop, KernelBuilds makes of it a table of functions indexed by level, and check_combination
// passes that table to the comparison together with input streams for the two element types. The
// test expands the list of admitted combinations, so an entry added there is covered here without
// an edit.
template <class Kernel, class A, class B>
struct KernelLoop {
    using Out = op2::arith_output_t<Kernel, A, B>;
    // The largest of the three element sizes sets the block length, so inputs and output advance
    // by the same count: a double base with an int32_t exponent gives 8.
    static constexpr std::size_t widest = std::max({sizeof(A), sizeof(B), sizeof(Out)});

    template <SimdLevel L>
    static void run(const std::byte* a, const std::byte* b, std::byte* out, std::size_t n) {
        blocked_loop<kernel_block<L>(widest)>(
            n, [=](std::size_t i) { store_element(out, i, Kernel{}(load_element<A>(a, i), load_element<B>(b, i))); });
    }
};

template <class Kernel, class A, class B>
using KernelBuilds =
    LevelBuilds<KernelLoop<Kernel, A, B>, void(const std::byte*, const std::byte*, std::byte*, std::size_t)>;

template <class Kernel, class A, class B>
void check_combination(const char* kernel) {
    using Out = op2::arith_output_t<Kernel, A, B>;
    using Loop = KernelLoop<Kernel, A, B>;
    diff::Stream second = diff::stream_of<B>();
    // Kernels that can fault take their second input from a separate stream of divisors, because a
    // thrown stop would leave the loop before there is a full output to compare.
    if constexpr (op2::kernel_may_fault_v<Kernel, A, B>) second = divisors<B>();
    diff::check_levels_against_baseline(diff::Family{
        .name = fmt::format("{} {} {}", kernel, qel::element_type::dtype_of<A>().to_string(),
                            qel::element_type::dtype_of<B>().to_string()),
        .inputs = {diff::stream_of<A>(), second},
        .out_elem_size = sizeof(Out),
        .widest_bytes = Loop::widest,
        .run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                  std::size_t n) { KernelBuilds<Kernel, A, B>::table[level](in[0], in[1], out, n); },
        .same = comparison<Kernel, Out>(),
    });
}

TEST(SimdOp2Kernels, EveryCombinationMatchesTheBaselineAtEveryLevel) {
#define QEL_CHECK_COMBINATION_(Kernel, A, B, Out) check_combination<Kernel, A, B>(#Kernel);
    QEL_FOR_EACH_ARITH_COMBINATION(QEL_CHECK_COMBINATION_)
#undef QEL_CHECK_COMBINATION_
}

}  // namespace
