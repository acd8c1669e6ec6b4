// Walk over one to three strided operands of one shape, line by line, in the fastest order the strides allow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"
#include "qel/src/util/iter.hpp"

namespace qel::util::nd_iter_unordered {

// Element layout of one operand, in bytes.
struct ElemLayout {
    std::uint16_t itemsize;
    std::uint16_t alignment;  // a power of two
};

// Per operand, the byte offset of a line's first element from the operand's base (wrapping).
template <std::size_t N>
using LineOffsets = std::array<std::size_t, N>;
// Per operand, the byte stride along a line.
template <std::size_t N>
using LineStrides = std::array<std::ptrdiff_t, N>;

using Strides = ArrayVec<std::ptrdiff_t, NDIM_MAX>;

[[noreturn]] void walk_empty_shape_fail();
[[noreturn]] void stride_index_fail(std::size_t len, std::size_t index);

template <std::size_t N, class D, class F>
void nd_iter_unordered_nd_walk_impl(std::span<const std::size_t> shape, const std::array<Strides, N>& strides,
                                    F& visitor);

// The simplified iteration space: unit dimensions dropped, dimensions ordered largest stride first (when asked)
// and neighbours merged where every operand runs through them as one run. Plain data, built for one walk.
template <std::size_t N>
struct NdIterUnordered {
    static_assert(N >= 1 && N <= 4, "one to four operands");

    // Merged extents, outermost first, never empty; the last is the line length.
    ArrayVec<std::size_t, NDIM_MAX> shape;
    // Per operand, the stride of the innermost given dimension of each merged dimension.
    std::array<Strides, N> strides{};
    // Per operand: every merged stride is a multiple of the operand's alignment.
    std::array<bool, N> aligned{};
    // Per operand: the innermost merged stride equals the itemsize.
    std::array<bool, N> contiguous{};

    // Broken preconditions (a stride list not as long as the shape, more than 8 dimensions of extent other
    // than 1) are fatal stops.
    static NdIterUnordered new_with(std::span<const std::size_t> shape,
                                    const std::array<std::span<const std::ptrdiff_t>, N>& strides,
                                    const std::array<ElemLayout, N>& layouts, const std::array<bool, N>& reorder);

    std::size_t line_len() const { return shape.back(); }
    LineStrides<N> line_strides() const {
        LineStrides<N> s;
        for (std::size_t i = 0; i < N; ++i) s[i] = strides[i].back();
        return s;
    }

    // Calls visitor(const LineOffsets<N>&, size_t len, const LineStrides<N>&) once per line, the outer merged
    // dimensions in row-major order. An empty space gives one call of length 0.
    template <class F>
    void walk(F&& visitor) const {
        switch (shape.size()) {
            case 1: {
                const LineOffsets<N> zero{};
                visitor(zero, shape[0], line_strides());
                return;
            }
            case 2:
                nd_iter_unordered_nd_walk_impl<N, Dim<1>>(shape, strides, visitor);
                return;
            case 3:
                nd_iter_unordered_nd_walk_impl<N, Dim<2>>(shape, strides, visitor);
                return;
            case 4:
                nd_iter_unordered_nd_walk_impl<N, Dim<3>>(shape, strides, visitor);
                return;
            default:
                nd_iter_unordered_nd_walk_impl<N, DimDyn>(shape, strides, visitor);
                return;
        }
    }
};

extern template struct NdIterUnordered<1>;
extern template struct NdIterUnordered<2>;
extern template struct NdIterUnordered<3>;
extern template struct NdIterUnordered<4>;

namespace detail {

// K nested loops over the outer dimensions; each level keeps its own offsets, so a wrap needs no subtraction.
template <std::size_t N, std::size_t K, std::size_t k, class F>
inline void fixed_nest(const std::array<std::uint64_t, K>& extents,
                       const std::array<std::array<std::size_t, N>, K>& steps, LineOffsets<N> offsets, std::size_t len,
                       const LineStrides<N>& line_strides, F& visitor) {
    for (std::uint64_t i = 0; i < extents[k]; ++i) {
        if constexpr (k + 1 == K) {
            visitor(std::as_const(offsets), len, line_strides);
        } else {
            fixed_nest<N, K, k + 1>(extents, steps, offsets, len, line_strides, visitor);
        }
        for (std::size_t n = 0; n < N; ++n) offsets[n] += steps[k][n];
    }
}

template <class D>
struct OuterCount;
template <std::size_t K>
struct OuterCount<Dim<K>> {
    static constexpr std::size_t value = K;
};

}  // namespace detail

// The loop nest for two or more merged dimensions; D types the outer dimensions (Dim<1>, Dim<2>, Dim<3> or
// DimDyn).
template <std::size_t N, class D, class F>
void nd_iter_unordered_nd_walk_impl(std::span<const std::size_t> shape, const std::array<Strides, N>& strides,
                                    F& visitor) {
    const std::size_t m = shape.size();
    if (m == 0) [[unlikely]]
        walk_empty_shape_fail();
    const std::size_t line = m - 1;
    LineStrides<N> line_strides;
    for (std::size_t i = 0; i < N; ++i) {
        if (strides[i].size() <= line) [[unlikely]]
            stride_index_fail(strides[i].size(), line);
        line_strides[i] = strides[i][line];
    }
    const std::size_t len = shape[line];
    const std::size_t outer = line;

    if constexpr (std::is_same_v<D, DimDyn>) {
        QEL_ASSERT(outer <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
        std::array<std::span<const std::ptrdiff_t>, N> outer_strides;
        for (std::size_t i = 0; i < N; ++i) outer_strides[i] = strides[i].as_span().first(outer);
        const std::uint64_t zeros[NDIM_MAX] = {};
        using Ext = iter::strides::NdIterExtStridesOffsetMulti<N>;
        // The iterator treats any zero extent as an empty box.
        for (auto it = iter::nd::NdIter<Ext>::new_with_begin(std::span<const std::uint64_t>(zeros, outer),
                                                             shape.first(outer), Ext(outer_strides));
             !it.done(); it.advance()) {
            visitor(it.ext().offsets(), len, std::as_const(line_strides));
        }
    } else {
        constexpr std::size_t K = detail::OuterCount<D>::value;
        if constexpr (K != 1) {
            if (outer != K) [[unlikely]]
                error::assert_dim_fail_fixed(outer, K);
        }
        std::array<std::uint64_t, K> extents;
        std::array<std::array<std::size_t, N>, K> steps;
        for (std::size_t k = 0; k < K; ++k) {
            extents[k] = shape[k];
            // Any zero extent, not a zero product: the product of large extents can wrap to 0.
            if (extents[k] == 0) return;
            for (std::size_t i = 0; i < N; ++i) steps[k][i] = static_cast<std::size_t>(strides[i][k]);
        }
        detail::fixed_nest<N, K, 0>(extents, steps, LineOffsets<N>{}, len, line_strides, visitor);
    }
}

}  // namespace qel::util::nd_iter_unordered
