// Per-level builds and their dispatch, shown on a small add family run through the differential harness.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "qel/src/element_type.hpp"
#include "qel/src/util/simd_builds.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace {

using qel::util::simd::blocked_loop;
using qel::util::simd::kernel_block;
using qel::util::simd::level_name;
using qel::util::simd::LevelBuilds;
using qel::util::simd::load_element;
using qel::util::simd::SimdLevel;
using qel::util::simd::store_element;
namespace diff = qel::testing::level_diff;

// Integers wrap (added in the unsigned type), floats add once, complex numbers part by part.
template <class T>
T add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        return T{a.re + b.re, a.im + b.im};
    }
}

template <class T>
struct AddLoop {
    template <SimdLevel L>
    static void run(const std::byte* a, const std::byte* b, std::byte* out, std::size_t n) {
        blocked_loop<kernel_block<L>(sizeof(T))>(
            n, [=](std::size_t i) { store_element(out, i, add(load_element<T>(a, i), load_element<T>(b, i))); });
    }
};

template <class T>
using AddBuilds = LevelBuilds<AddLoop<T>, void(const std::byte*, const std::byte*, std::byte*, std::size_t)>;

// The same loop with its AVX-512 build in 256-bit vectors (the instruction check holds it to ymm registers).
template <class T>
struct AddLoopYmm : AddLoop<T> {
    static constexpr bool AVX512_YMM = true;
};
template <class T>
using AddYmmBuilds = LevelBuilds<AddLoopYmm<T>, void(const std::byte*, const std::byte*, std::byte*, std::size_t)>;
static_assert(qel::util::simd::PrefersYmmAtAvx512<AddLoopYmm<float>> &&
              !qel::util::simd::PrefersYmmAtAvx512<AddLoop<float>>);

template <class T>
class SimdAddLevels : public ::testing::Test {};

using AddTypes = ::testing::Types<std::uint8_t, std::int16_t, std::int32_t, std::uint64_t, float, double, qel::c64>;
TYPED_TEST_SUITE(SimdAddLevels, AddTypes);

// Every supported build writes the baseline's bytes, and the baseline matches a plain loop; at either vector
// width of the AVX-512 build.
template <class T, class Builds>
void check_add_builds(std::string_view width) {
    diff::Family family{
        .name = fmt::format("add {} ({})", qel::element_type::dtype_of<T>().to_string(), width),
        .inputs = {diff::stream_of<T>(), diff::stream_of<T>()},
        .out_elem_size = sizeof(T),
        .widest_bytes = sizeof(T),
        .run =
            [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
                Builds::table[level](in[0], in[1], out, n);
                if (level != SimdLevel::Baseline) return;
                // Through a pointer, so that add<T> is also emitted out of line for this baseline caller (the
                // instruction check then sees that copy free of the builds' instructions).
                static T (*volatile reference)(T, T) = &add<T>;
                for (std::size_t i = 0; i < n; ++i) {
                    T want = reference(load_element<T>(in[0], i), load_element<T>(in[1], i));
                    ASSERT_TRUE(
                        diff::same_up_to_nan_choice<T>(reinterpret_cast<const std::byte*>(&want), out + i * sizeof(T)))
                        << "baseline element " << i;
                }
            },
        // Two NaNs meeting in an add may give either one; everything else is bit-exact.
        .same = diff::same_up_to_nan_choice<T>,
    };
    diff::check_levels_against_baseline(family);
}

TYPED_TEST(SimdAddLevels, EveryBuildMatchesBaseline) {
    check_add_builds<TypeParam, AddBuilds<TypeParam>>("zmm");
    check_add_builds<TypeParam, AddYmmBuilds<TypeParam>>("ymm");
}

// A faulty family: its SSE4.2 build changes the last element of long runs and writes one element past
// short ones. The harness must report both.
struct FaultyLoop {
    template <SimdLevel L>
    static void run(const std::byte* a, const std::byte* b, std::byte* out, std::size_t n) {
        AddLoop<std::int32_t>::run<L>(a, b, out, n);
        if constexpr (L == SimdLevel::Sse42) {
            if (n == 8192) store_element<std::int32_t>(out, n - 1, 12345);
            if (n == 1) store_element<std::int32_t>(out, n, 0);
        }
    }
};
using FaultyBuilds = LevelBuilds<FaultyLoop, void(const std::byte*, const std::byte*, std::byte*, std::size_t)>;

TEST(SimdHarness, ReportsDifferingAndStrayWrites) {
    if (diff::supported_levels().size() < 2) GTEST_SKIP() << "only the baseline runs here";
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        diff::check_levels_against_baseline(diff::Family{
            .name = "faulty",
            .inputs = {diff::stream_of<std::int32_t>(), diff::stream_of<std::int32_t>()},
            .out_elem_size = 4,
            .widest_bytes = 4,
            .run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out,
                      std::size_t n) { FaultyBuilds::table[level](in[0], in[1], out, n); },
        });
    }
    std::string all;
    for (int i = 0; i < failures.size(); ++i) all += std::string(failures.GetTestPartResult(i).message()) + "\n";
    EXPECT_NE(all.find("n=8192 misalignment row 0: "), std::string::npos) << all;
    EXPECT_NE(all.find("differs at element 8191"), std::string::npos) << all;
    EXPECT_NE(all.find("n=1 misalignment row 0: "), std::string::npos) << all;
    EXPECT_NE(all.find("build wrote outside its output"), std::string::npos) << all;
}

// Reports the level it was built for, to see which build a dispatch entered.
struct WhichLevel {
    template <SimdLevel L>
    static SimdLevel run() {
        return L;
    }
};
using WhichBuilds = LevelBuilds<WhichLevel, SimdLevel()>;

TEST(SimdDispatch, TableIsInLevelCodeOrder) {
    for (SimdLevel level : diff::supported_levels()) {
        EXPECT_EQ(WhichBuilds::table[level](), level) << level_name(level);
    }
}

TEST(SimdDispatch, RunEntersTheBuildOfTheDetectedLevel) {
    EXPECT_EQ(WhichBuilds::run(), qel::simd_level());
    EXPECT_EQ(WhichBuilds::table.current(), WhichBuilds::table[qel::simd_level()]);
}

}  // namespace
