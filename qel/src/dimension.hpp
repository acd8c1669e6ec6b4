// Shapes: DimDyn (run-time number of dimensions, at most 8) and Dim<N>, and half-open index ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::dimension {

// Holds shapes in two forms: a list of at most eight extents whose length is a run-time value, and
// a fixed array whose length is part of the type. A plain span of extents enters either form
// through assert_dim or assert_dim_fixed, which check the number of dimensions before they copy.
// Both forms hand the extents back as a span, which is what size_of multiplies up. The fmt
// formatters at the end let shapes and ranges be printed in messages.
inline constexpr std::size_t NDIM_MAX = 8;

// A half-open range of indices along one dimension; prints as start..end.
struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    // Needs start <= end, since the subtraction is unsigned: 2..5 has length 3 and 4..4 has length
    // 0.
    constexpr std::uint64_t len() const { return end - start; }
    friend constexpr bool operator==(const Range&, const Range&) = default;
};

using Ranges = ArrayVec<Range, NDIM_MAX>;

class DimDyn : public ArrayVec<std::uint64_t, NDIM_MAX> {
    using Base = ArrayVec<std::uint64_t, NDIM_MAX>;

public:
    constexpr DimDyn() = default;
    DimDyn(std::initializer_list<std::uint64_t> extents)
        : DimDyn(std::span<const std::uint64_t>(extents.begin(), extents.size())) {}
    // The count is checked before the copy because the storage has a fixed capacity.
    explicit DimDyn(std::span<const std::uint64_t> extents) {
        QEL_ASSERT(extents.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
        Base::extend(extents);
    }
    // zeros(3) has three extents of 0, ready to be overwritten by index; zeros(0) has no
    // dimensions.
    static DimDyn zeros(std::size_t ndim) {
        QEL_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
        DimDyn d;
        for (std::size_t i = 0; i < ndim; ++i) d.push(0);
        return d;
    }

    std::size_t ndim() const { return size(); }
    std::span<const std::uint64_t> extents() const { return as_span(); }
};

// The accessors share their names with DimDyn's, so a template can take either form. Indexing is
// unchecked: i must be below N.
template <std::size_t N>
struct Dim {
    std::array<std::uint64_t, N> extents{};

    static constexpr std::size_t NDIM = N;
    constexpr std::size_t size() const { return N; }
    constexpr std::size_t ndim() const { return N; }
    constexpr std::uint64_t& operator[](std::size_t i) { return extents[i]; }
    constexpr const std::uint64_t& operator[](std::size_t i) const { return extents[i]; }
    constexpr const std::uint64_t* begin() const { return extents.data(); }
    constexpr const std::uint64_t* end() const { return extents.data() + N; }
    constexpr std::span<const std::uint64_t> as_span() const { return {extents.data(), N}; }
    friend constexpr bool operator==(const Dim&, const Dim&) = default;
};

// Product of the extents without an overflow check (callers have checked the shape).
inline std::uint64_t size_of(std::span<const std::uint64_t> shape) {
    // Starting from 1 gives a shape without dimensions one element; {2, 3, 4} gives 24, and a
    // single zero extent gives 0.
    std::uint64_t n = 1;
    for (auto e : shape) n *= e;
    return n;
}

}  // namespace qel::dimension

namespace qel::error {

[[noreturn]] void assert_dim_fail_dyn(std::size_t ndim);
[[noreturn]] void assert_dim_fail_fixed(std::size_t ndim, std::size_t expected);

// A shape made inside the library must fit the dimension type the code requires.
inline dimension::DimDyn assert_dim(std::span<const std::uint64_t> shape) {
    // Tested ahead of the DimDyn constructor's own assertion, so that the failure receives the
    // actual count.
    if (shape.size() > dimension::NDIM_MAX) [[unlikely]]
        assert_dim_fail_dyn(shape.size());
    return dimension::DimDyn(shape);
}

template <std::size_t N>
dimension::Dim<N> assert_dim_fixed(std::span<const std::uint64_t> shape) {
    // The count must be exactly N: the loop below reads N extents, and a shorter span would be
    // read past its end.
    if (shape.size() != N) [[unlikely]]
        assert_dim_fail_fixed(shape.size(), N);
    dimension::Dim<N> d;
    for (std::size_t i = 0; i < N; ++i) d[i] = shape[i];
    return d;
}

}  // namespace qel::error

namespace qel {
using dimension::Dim;
using dimension::DimDyn;
using dimension::NDIM_MAX;
using dimension::Range;
using dimension::Ranges;
}  // namespace qel

template <>
struct fmt::formatter<qel::dimension::Range> {
    // Consumes nothing, so only a plain {} is accepted; fmt rejects a format spec such as {:>8}.
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qel::dimension::Range& r, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}..{}", r.start, r.end);
    }
};

// The 8 must stay equal to NDIM_MAX, because the base formatter has to be the one for DimDyn's own
// base class.
template <>
struct fmt::formatter<qel::dimension::DimDyn> : fmt::formatter<qel::ArrayVec<std::uint64_t, 8>> {};

template <std::size_t N>
struct fmt::formatter<qel::dimension::Dim<N>> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qel::dimension::Dim<N>& d, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "[{}]", fmt::join(d.begin(), d.end(), ", "));
    }
};
