// The inner loops of every comparison-family pipeline (equality, ordering, maximum and minimum, approximate
// equality, clamp): each level build against the baseline and each layout variant against the baseline's
// contiguous result, byte for byte, NaN patterns and signed zeros included.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/cmp.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/pipeline_diff.hpp"

namespace {

namespace cmp = qel::ops::cmp;
namespace diff = qel::testing::level_diff;
namespace op2 = qel::ops::op2;
using qel::Bool;
using qel::f16;
using qel::element_type::dtype_of;
using qel_test::engine::cursor_leaf;

template <class T>
std::string type_name() {
    return dtype_of<T>().to_string();
}

// The pipeline has two leaf operands of the same T under one kernel. Kernels without state use the
// default k; ApproxEq passes one that carries its tolerances. The note is appended to the label
// with no separator, so a caller that passes one starts it with a space.
template <class K, class T>
void check_two_input(const char* kernel, const K& k = K{}, std::vector<diff::Stream> inputs = {},
                     const std::string& note = "") {
    using P = op2::TypedOp2Pipeline<K, T, T>;
    const P pipeline{cursor_leaf<T>(), cursor_leaf<T>(), k};
    qel::testing::pipeline_diff::check_pipeline_builds<P, T, T>(fmt::format("{} {}{}", kernel, type_name<T>(), note),
                                                                pipeline, nullptr, std::move(inputs));
}

TEST(SimdCmpPipelines, EqualityMatchesItsBaseline){
// The type list takes this macro by name and expands it once per type. No semicolon follows the
// list, so the macro body ends its own statements; the #undef lets the next test define the same
// name again.
#define QEL_CHECK_(T)                              \
    check_two_input<cmp::EqualKernel, T>("Equal"); \
    check_two_input<cmp::NotEqualKernel, T>("NotEqual");
    QEL_CMP_EQUALITY_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

TEST(SimdCmpPipelines, OrderingAndExtremaMatchTheirBaseline) {
// Maximum and Minimum share the list with the orderings because all four need ordered types,
// whereas the equality list also has to serve types that have no order.
#define QEL_CHECK_(T)                                      \
    check_two_input<cmp::LessKernel, T>("Less");           \
    check_two_input<cmp::LessEqualKernel, T>("LessEqual"); \
    check_two_input<cmp::MaximumKernel, T>("Maximum");     \
    check_two_input<cmp::MinimumKernel, T>("Minimum");
    QEL_CMP_ORDERED_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

// Values of similar magnitude (so that tolerances decide), mixed with random patterns and edge values.
template <class T>
diff::Stream near_values() {
    diff::Stream s = diff::stream_of<T>();
    // The original fill is copied out before s.fill is replaced. The new lambda holds that copy by
    // value, so it neither calls itself nor refers to the local stream after the return.
    auto fill = s.fill;
    s.fill = [fill](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
        fill(dst, n, rng);
        auto part = [&rng]<class F>(std::type_identity<F>) {
            // Draws run from 1.0 to 1 + 63/1024, about 1.0615, in steps of 1/1024. That step is
            // the spacing of f16 values between 1 and 2, so the draws are exact in f16 too, and
            // two draws can differ by less or by more than tolerances such as 0.005 or 0.01.
            const double v = 1.0 + static_cast<double>(rng() % 64) / 1024.0;
            if constexpr (std::is_same_v<F, f16>) {
                return f16::from_f32(static_cast<float>(v));
            } else {
                return static_cast<F>(v);
            }
        };
        for (std::size_t i = 0; i < n; ++i) {
            // About half of the elements keep what the base fill wrote, so random patterns and
            // edge values also meet near values in the other operand.
            if (rng() % 2 != 0) continue;
            T v;
            if constexpr (qel::element_type::is_complex_v<T>) {
                using F = decltype(T{}.re);
                // The two parts are drawn independently. Braces evaluate left to right, so a given
                // generator state yields the same complex value on each run.
                v = T{part(std::type_identity<F>{}), part(std::type_identity<F>{})};
            } else {
                v = part(std::type_identity<T>{});
            }
            // dst counts in bytes while n counts elements, hence the scaling by sizeof(T). The
            // copy makes no assumption about the alignment of dst.
            std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
        }
    };
    return s;
}

template <class T>
void check_approx_eq() {
    using K = cmp::ApproxEqKernel<T>;
    using R = typename K::Real;
    auto real = [](double v) {
        if constexpr (std::is_same_v<R, f16>) {
            return f16::from_f32(static_cast<float>(v));
        } else {
            return static_cast<R>(v);
        }
    };
    // The relative tolerance is a real number, but the absolute one has the element type: a
    // complex T takes both parts, and a real T drops the imaginary one.
    auto full = [&](double re, double im) {
        if constexpr (qel::element_type::is_complex_v<T>) {
            return T{real(re), real(im)};
        } else {
            (void)im;
            return real(re);
        }
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Tolerances {
        double rtol, atol_re, atol_im;
    };
    // One ordinary set, one with NaN beside a finite real part, and one with infinities beside a
    // zero imaginary part. For real types atol_im reaches the label but not the kernel.
    const Tolerances tolerances[] = {{0.01, 0.005, 0.02}, {nan, 0.01, nan}, {inf, inf, 0}};
    for (const Tolerances& t : tolerances) {
        const K k{real(t.rtol), full(t.atol_re, t.atol_im)};
        check_two_input<K, T>("ApproxEq", k, {near_values<T>(), near_values<T>()},
                              fmt::format(" rtol={} atol=({}, {})", t.rtol, t.atol_re, t.atol_im));
    }
}

TEST(SimdCmpPipelines, ApproximateEqualityMatchesItsBaseline) {
#define QEL_CHECK_(T) check_approx_eq<T>();
    QEL_CMP_APPROX_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

// Limits for the clamp pipelines of T: the type's extremes, zeros of both signs, ordinary values and (for
// the one-limit functions of the float types) NaNs.
template <class T>
std::vector<T> limits() {
    if constexpr (std::is_same_v<T, Bool>) {
        return {Bool{0}, Bool{1}};
    } else if constexpr (std::is_same_v<T, f16>) {
        // Raw bits fix the sign and payload of the NaN entries, which a conversion from float
        // might not keep.
        return {f16::from_bits(0x0000), f16::from_bits(0x8000), f16::from_bits(0x3c00), f16::from_bits(0xc200),
                f16::from_bits(0x7c00), f16::from_bits(0xfc00), f16::from_bits(0x7e00), f16::from_bits(0xfd01)};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {T(0),
                -T(0),
                T(1),
                T(-2.5),
                std::numeric_limits<T>::infinity(),
                -std::numeric_limits<T>::infinity(),
                std::numeric_limits<T>::quiet_NaN(),
                -std::numeric_limits<T>::quiet_NaN()};
    } else {
        using L = std::numeric_limits<T>;
        // Small types promote to int in the division, so the results are cast back. For int8 the
        // last two entries are 42 and -41; for uint8 they are 85 and 1, which makes 0 and 1 appear
        // twice in the list.
        return {L::min(), L::max(), T(0), T(1), static_cast<T>(L::max() / 3), static_cast<T>(L::min() / 3 + 1)};
    }
}

template <class T>
bool is_nan_limit(T v) {
    if constexpr (std::is_same_v<T, f16>) {
        return v.is_nan();
    } else if constexpr (std::is_floating_point_v<T>) {
        // NaN is the one floating-point value that differs from itself.
        return v != v;
    } else {
        return false;
    }
}

template <class T>
bool limit_less_equal(T a, T b) {
    if constexpr (std::is_same_v<T, Bool>) {
        return a.value <= b.value;
    } else if constexpr (std::is_same_v<T, f16>) {
        return a.to_f32() <= b.to_f32();
    } else {
        return a <= b;
    }
}

template <class F>
void check_clamp(const F& fn, const std::string& name) {
    using P = cmp::ClampPipeline<F>;
    using T = typename cmp::ClampFnElement<F>::type;
    // A clamp pipeline has a single operand, and the limits travel inside fn. The element type is
    // derived from the function type, so callers need not name it.
    const P pipeline{cursor_leaf<T>(), fn};
    qel::testing::pipeline_diff::check_pipeline_builds<P, T>(name, pipeline);
}

template <class T>
void check_clamp_type() {
    const std::vector<T> values = limits<T>();
    for (std::size_t i = 0; i < values.size(); ++i) {
        check_clamp(cmp::ClampLowerFn<T>{values[i]}, fmt::format("ClampLower {} #{}", type_name<T>(), i));
        check_clamp(cmp::ClampUpperFn<T>{values[i]}, fmt::format("ClampUpper {} #{}", type_name<T>(), i));
    }
    // The two-limit function is built only for ordered limits that are not NaN: a few such pairs, equal
    // limits among them.
    std::size_t pairs = 0;
    // Stepping j by two from i spreads the five pairs over the list. For float the accepted index
    // pairs are (0,0), (0,2), (0,4), (1,1) and (2,2); (1,3) is skipped because -0 is above -2.5.
    // Bool has two values and yields just (0,0) and (1,1).
    for (std::size_t i = 0; i < values.size() && pairs < 5; ++i) {
        for (std::size_t j = i; j < values.size() && pairs < 5; j += 2) {
            if (is_nan_limit(values[i]) || is_nan_limit(values[j]) || !limit_less_equal(values[i], values[j])) continue;
            check_clamp(cmp::ClampBothFn<T>{values[i], values[j]},
                        fmt::format("ClampBoth {} #{} #{}", type_name<T>(), i, j));
            ++pairs;
        }
    }
}

TEST(SimdCmpPipelines, ClampMatchesItsBaseline) {
#define QEL_CHECK_(T) check_clamp_type<T>();
    QEL_CMP_ORDERED_TYPES(QEL_CHECK_)
#undef QEL_CHECK_
}

}  // namespace
