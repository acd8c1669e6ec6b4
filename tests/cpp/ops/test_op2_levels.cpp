// The inner loops of the 64 arithmetic pipelines: every level build and layout variant against the baseline,
// and where an integer division stops in each of them (which groups or blocks are written before it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/op2.hpp"
#include "qel/src/util/simd_builds.hpp"
#include "tests/cpp/ops/op2_test_support.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

namespace diff = qel::testing::level_diff;
namespace ep = qel::storage::elementwise_pipeline;
namespace op2 = qel::ops::op2;
using qel::element_type::dtype_of;
using qel::util::simd::kernel_block;
using qel::util::simd::SimdLevel;
using qel_test::engine::cursor_leaf;
using qel_test::op2::comparison;
using qel_test::op2::divisors;

template <class K, class A, class B>
void check_pipeline(const char* kernel) {
    using P = op2::TypedOp2Pipeline<K, A, B>;
    using Out = typename P::Output;
    static_assert(std::is_same_v<Out, op2::arith_output_t<K, A, B>>);
    const K k;
    const P pipeline{cursor_leaf<A>(), cursor_leaf<B>(), k};
    std::vector<diff::Stream> inputs;
    if constexpr (op2::kernel_may_fault_v<K, A, B>) inputs = {diff::stream_of<A>(), divisors<B>()};
    qel::testing::pipeline_diff::check_pipeline_builds<P, A, B>(
        fmt::format("{} {} {}", kernel, dtype_of<A>().to_string(), dtype_of<B>().to_string()), pipeline,
        comparison<K, Out>(), inputs);
}

TEST(SimdOp2Pipelines, EveryArithmeticPipelineMatchesItsBaseline){
#define QEL_CHECK_PIPELINE_(K, A, B, Out) check_pipeline<K, A, B>(#K);
    QEL_FOR_EACH_ARITH_COMBINATION(QEL_CHECK_PIPELINE_)
#undef QEL_CHECK_PIPELINE_
}

TEST(SimdOp2Pipelines, OnlyIntegerDivisionMayStop) {
    EXPECT_TRUE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::DivKernel, std::int8_t, std::int8_t>>()));
    EXPECT_TRUE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::DivKernel, std::uint64_t, std::uint64_t>>()));
    EXPECT_FALSE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::DivKernel, float, float>>()));
    EXPECT_FALSE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::DivKernel, qel::f16, qel::f16>>()));
    EXPECT_FALSE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::PowKernel, std::int32_t, std::uint32_t>>()));
    EXPECT_FALSE((ep::pipeline_may_stop<op2::TypedOp2Pipeline<op2::AddKernel, std::int32_t, std::int32_t>>()));
}

// ---------------------------------------------------------------------------------------------------
// Where a division stops

std::string util_level_name(SimdLevel level) { return std::string(qel::util::simd::level_name(level)); }

// A run of n divisions with one faulting element at k (a zero divisor, or the minimum over -1), the others
// dividing by 3; the output starts as a canary.
template <class T>
struct FaultRun {
    std::vector<T> a, b;
    std::vector<T> out;
    static constexpr T CANARY = T(0x5a);

    FaultRun(std::size_t n, std::size_t k, bool overflow) : a(n), b(n, T(3)), out(n, CANARY) {
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<T>(i * 7 + 1);
        if (overflow) {
            a[k] = std::numeric_limits<T>::min();
            b[k] = T(-1);
        } else {
            b[k] = T(0);
        }
    }

    bool faults(std::size_t i) const {
        return b[i] == T(0) || (std::is_signed_v<T> && a[i] == std::numeric_limits<T>::min() && b[i] == T(-1));
    }

    // How many leading outputs hold their quotient; the rest must still hold the canary.
    std::size_t written() const {
        std::size_t w = 0;
        while (w < out.size() && !faults(w) && out[w] == static_cast<T>(a[w] / b[w])) ++w;
        for (std::size_t i = w; i < out.size(); ++i) {
            if (out[i] != CANARY) return static_cast<std::size_t>(-1);
        }
        return w;
    }
};

template <class T>
using DivPipeline = op2::TypedOp2Pipeline<op2::DivKernel, T, T>;

// The message of the stop `run` makes, or "<no stop>".
template <class F>
std::string stop_message(F&& run) {
    try {
        run();
    } catch (const qel::Panic& p) { return p.message; }
    return "<no stop>";
}

// One contiguous run of a level's build: the elements written before a stop at k are the whole blocks before
// k's block, or everything before k when k lies in the remainder.
template <class T>
void check_contiguous_stops(SimdLevel level, std::size_t block) {
    const op2::DivKernel kernel;
    const DivPipeline<T> pipeline{cursor_leaf<T>(), cursor_leaf<T>(), kernel};
    for (std::size_t n : {std::size_t{1}, block - 1, block, block + 3, 2 * block + 5}) {
        const std::size_t whole = n / block * block;
        for (std::size_t k : {std::size_t{0}, block / 2, block - 1, block, block + 1, n - 1}) {
            if (k >= n) continue;
            for (bool overflow : {false, true}) {
                if (overflow && !std::is_signed_v<T>) continue;
                FaultRun<T> run(n, k, overflow);
                pipeline.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.a.data()), sizeof(T));
                pipeline.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.b.data()), sizeof(T));
                const std::string message = stop_message([&] {
                    ep::InnerLoopBuilds<DivPipeline<T>>::table[level](
                        pipeline, reinterpret_cast<std::uint8_t*>(run.out.data()), n);
                });
                const std::string where =
                    fmt::format("{} {} n={} k={}", util_level_name(level), dtype_of<T>().to_string(), n, k);
                EXPECT_EQ(message, overflow ? "attempt to divide with overflow" : "attempt to divide by zero") << where;
                const std::size_t expected = k < whole ? k / block * block : k;
                EXPECT_EQ(run.written(), expected) << where;
            }
        }
    }
}

template <class T>
class SimdOp2DivisionStops : public ::testing::Test {};
using IntegerTypes = ::testing::Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                                      std::int32_t, std::uint64_t, std::int64_t>;
TYPED_TEST_SUITE(SimdOp2DivisionStops, IntegerTypes);

TYPED_TEST(SimdOp2DivisionStops, ContiguousRunsWriteTheBlocksBeforeTheStop) {
    using T = TypeParam;
    for (SimdLevel level : diff::supported_levels()) {
        check_contiguous_stops<T>(level, qel::util::simd::native_vector_bytes(level) * 4 / sizeof(T));
    }
}

// The strided variants work in groups of 4: a stop writes the groups before its own.
TYPED_TEST(SimdOp2DivisionStops, StridedRunsWriteTheGroupsBeforeTheStop) {
    using T = TypeParam;
    const op2::DivKernel kernel;
    const DivPipeline<T> pipeline{cursor_leaf<T>(), cursor_leaf<T>(), kernel};
    using Variant = void (*)(const DivPipeline<T>&, qel::util::PtrMutNoalias<std::uint8_t>, std::size_t, std::size_t);
    const std::pair<const char*, Variant> variants[] = {
        {"strided inputs, strided output", ep::inner_loop<T, DivPipeline<T>, false, false>},
        {"strided inputs, contiguous output", ep::inner_loop<T, DivPipeline<T>, false, true>},
        {"contiguous inputs, strided output", ep::inner_loop<T, DivPipeline<T>, true, false>},
    };
    for (const auto& [name, variant] : variants) {
        for (std::size_t n : {1, 3, 4, 10, 13}) {
            for (std::size_t k = 0; k < n; ++k) {
                FaultRun<T> run(n, k, std::is_signed_v<T> && k % 2 == 1);
                // The strides the variant reads equal the element size: the same memory serves every variant.
                pipeline.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.a.data()), sizeof(T));
                pipeline.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.b.data()), sizeof(T));
                const std::string message = stop_message([&] {
                    variant(pipeline,
                            qel::util::PtrMutNoalias<std::uint8_t>{reinterpret_cast<std::uint8_t*>(run.out.data()),
                                                                   n * sizeof(T)},
                            sizeof(T), n);
                });
                EXPECT_NE(message, "<no stop>") << name;
                const std::size_t expected = k < n / 4 * 4 ? k / 4 * 4 : k;
                EXPECT_EQ(run.written(), expected) << fmt::format("{} n={} k={}", name, n, k);
            }
        }
    }
}

// The worked cases: an i32 run of 40 with a zero divisor at 20 writes 0..15 at baseline and SSE4.2, nothing at
// AVX2 (its first block is 0..31) and 0..19 at AVX-512 (all remainder); at 36 every level writes 0..35.
TEST(SimdOp2DivisionStops, WorkedI32Run) {
    const op2::DivKernel kernel;
    const DivPipeline<std::int32_t> pipeline{cursor_leaf<std::int32_t>(), cursor_leaf<std::int32_t>(), kernel};
    struct Row {
        SimdLevel level;
        std::size_t zero_at;
        std::size_t written;
    };
    const Row rows[] = {
        {SimdLevel::Baseline, 20, 16}, {SimdLevel::Sse42, 20, 16},    {SimdLevel::Avx2, 20, 0},
        {SimdLevel::Avx512, 20, 20},   {SimdLevel::Baseline, 36, 36}, {SimdLevel::Sse42, 36, 36},
        {SimdLevel::Avx2, 36, 36},     {SimdLevel::Avx512, 36, 36},
    };
    for (const Row& row : rows) {
        if (!qel::util::simd::level_supported(row.level)) continue;
        FaultRun<std::int32_t> run(40, row.zero_at, false);
        pipeline.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.a.data()), 4);
        pipeline.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(run.b.data()), 4);
        EXPECT_EQ(stop_message([&] {
                      ep::InnerLoopBuilds<DivPipeline<std::int32_t>>::table[row.level](
                          pipeline, reinterpret_cast<std::uint8_t*>(run.out.data()), 40);
                  }),
                  "attempt to divide by zero");
        EXPECT_EQ(run.written(), row.written) << util_level_name(row.level) << " zero at " << row.zero_at;
    }
}

// The zero test comes first: the minimum over 0 reports the zero divisor, at every level and variant.
TEST(SimdOp2DivisionStops, ZeroDivisorIsTestedBeforeOverflow) {
    const op2::DivKernel kernel;
    const DivPipeline<std::int8_t> pipeline{cursor_leaf<std::int8_t>(), cursor_leaf<std::int8_t>(), kernel};
    std::vector<std::int8_t> a(70, -128), b(70, 0), out(70);
    b[0] = -1;  // an overflow after the first zero would be reported by a loop testing out of order
    b[1] = 0;
    a[0] = 5;
    pipeline.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(a.data()), 1);
    pipeline.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(b.data()), 1);
    for (SimdLevel level : diff::supported_levels()) {
        EXPECT_EQ(stop_message([&] {
                      ep::InnerLoopBuilds<DivPipeline<std::int8_t>>::table[level](
                          pipeline, reinterpret_cast<std::uint8_t*>(out.data()), 70);
                  }),
                  "attempt to divide by zero")
            << util_level_name(level);
    }
    EXPECT_EQ(stop_message([&] {
                  ep::inner_loop<std::int8_t, DivPipeline<std::int8_t>, false, false>(
                      pipeline, qel::util::PtrMutNoalias<std::uint8_t>{reinterpret_cast<std::uint8_t*>(out.data()), 70},
                      1, 70);
              }),
              "attempt to divide by zero");
}

}  // namespace
