// What the arithmetic kernel tests share: which results may differ between builds (the NaN two NaNs give),
// and divisor streams without the values integer division stops on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>

#include "qel/src/ops/op2_kernels.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace qel_test::op2 {

namespace diff = qel::testing::level_diff;
namespace op2 = qel::ops::op2;

inline bool same_f16_up_to_nan_choice(const std::byte* a, const std::byte* b) {
    std::uint16_t x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    auto is_nan = [](std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; };
    return x == y || (is_nan(x) && is_nan(y));
}

// Which NaN a result carries is free only where two NaNs meet in an addition or a multiplication (and inside
// a complex division); subtraction and real division always give the first operand's.
template <class Kernel, class T>
diff::SameFn comparison() {
    constexpr bool free_nan = std::is_same_v<Kernel, op2::AddKernel> || std::is_same_v<Kernel, op2::MulKernel> ||
                              (std::is_same_v<Kernel, op2::DivKernel> && qel::element_type::is_complex_v<T>);
    if constexpr (!free_nan) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, qel::f16>) {
        return same_f16_up_to_nan_choice;
    } else {
        return diff::same_up_to_nan_choice<T>;
    }
}

// Divisors without the two faulting cases, so that integer division runs through whole runs.
template <class T>
diff::Stream divisors() {
    diff::Stream s = diff::stream_of<T>();
    auto fill = s.fill;
    s.fill = [fill](std::byte* dst, std::size_t n, std::mt19937_64& rng) {
        fill(dst, n, rng);
        for (std::size_t i = 0; i < n; ++i) {
            T d;
            std::memcpy(&d, dst + i * sizeof(T), sizeof(T));
            if (d == T(0) || d == T(-1)) d = T(3);
            std::memcpy(dst + i * sizeof(T), &d, sizeof(T));
        }
    };
    return s;
}

}  // namespace qel_test::op2
