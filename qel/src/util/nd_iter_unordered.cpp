// Simplification of the unordered walk's iteration space: drop unit dimensions, reorder, merge.
#include "qel/src/util/nd_iter_unordered.hpp"

#include <fmt/format.h>

namespace qel::util::nd_iter_unordered {

namespace {

[[noreturn]] void stride_len_fail(std::size_t left, std::size_t right) {
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

enum class Order { PassOver, Before, Stop };

// Where dimension a goes relative to dimension b: the first operand allowed to reorder whose strides of a and b
// are both non-zero and differ decides, comparing them as unsigned words (a negative stride counts as larger).
template <std::size_t N>
Order compare_dims(std::size_t a, std::size_t b, const std::array<std::span<const std::ptrdiff_t>, N>& strides,
                   const std::array<bool, N>& reorder) {
    bool compared = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!reorder[i]) continue;
        const auto sa = static_cast<std::size_t>(strides[i][a]);
        const auto sb = static_cast<std::size_t>(strides[i][b]);
        if (sa == 0 || sb == 0) continue;
        if (sa != sb) return sa > sb ? Order::Before : Order::Stop;
        compared = true;
    }
    return compared ? Order::Stop : Order::PassOver;
}

template <std::size_t N>
void set_flags(NdIterUnordered<N>& it, const std::array<ElemLayout, N>& layouts) {
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t mask = std::size_t(layouts[i].alignment) - 1;
        bool aligned = true;
        for (std::ptrdiff_t s : it.strides[i]) aligned = aligned && (static_cast<std::size_t>(s) & mask) == 0;
        it.aligned[i] = aligned;
        it.contiguous[i] = static_cast<std::size_t>(it.strides[i].back()) == layouts[i].itemsize;
    }
}

// One line of extent 0 or 1 whose stride is each operand's itemsize.
template <std::size_t N>
NdIterUnordered<N> single_line(std::size_t extent, const std::array<ElemLayout, N>& layouts) {
    NdIterUnordered<N> it;
    it.shape.push(extent);
    for (std::size_t i = 0; i < N; ++i) {
        it.strides[i].push(layouts[i].itemsize);
        it.aligned[i] = true;
        it.contiguous[i] = true;
    }
    return it;
}

}  // namespace

void walk_empty_shape_fail() { panic("assertion failed: !shape.empty()"); }

void stride_index_fail(std::size_t len, std::size_t index) {
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

template <std::size_t N>
NdIterUnordered<N> NdIterUnordered<N>::new_with(std::span<const std::size_t> shape,
                                                const std::array<std::span<const std::ptrdiff_t>, N>& strides,
                                                const std::array<ElemLayout, N>& layouts,
                                                const std::array<bool, N>& reorder) {
    for (std::size_t i = 0; i < N; ++i) {
        if (strides[i].size() != shape.size()) [[unlikely]]
            stride_len_fail(strides[i].size(), shape.size());
    }

    ArrayVec<std::uint8_t, NDIM_MAX> kept;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 0) return single_line<N>(0, layouts);
        if (shape[d] != 1) kept.push(static_cast<std::uint8_t>(d));
    }
    if (kept.empty()) return single_line<N>(1, layouts);

    // Stable insertion sort, largest stride outermost.
    for (std::size_t k = 1; k < kept.size(); ++k) {
        const std::uint8_t a = kept[k];
        std::size_t insert_at = k;
        for (std::size_t j = k; j-- > 0;) {
            const Order order = compare_dims<N>(a, kept[j], strides, reorder);
            if (order == Order::Stop) break;
            if (order == Order::Before) insert_at = j;
        }
        for (std::size_t j = k; j > insert_at; --j) kept[j] = kept[j - 1];
        kept[insert_at] = a;
    }

    // Merge: d joins the merged dimension before it when, in every operand, that dimension's stride is d's
    // extent times d's stride (wrapping, as addresses do). A merged extent that would overflow stays split, so a
    // walk never loses elements to a wrapped extent.
    NdIterUnordered it;
    for (std::size_t pos = 0; pos < kept.size(); ++pos) {
        const std::size_t d = kept[pos];
        const std::size_t extent = shape[d];
        bool join = pos > 0;
        std::size_t joined_extent = 0;
        if (join) join = !__builtin_mul_overflow(it.shape.back(), extent, &joined_extent);
        for (std::size_t i = 0; join && i < N; ++i) {
            const auto outer = static_cast<std::size_t>(it.strides[i].back());
            join = outer == extent * static_cast<std::size_t>(strides[i][d]);
        }
        if (join) {
            it.shape.back() = joined_extent;
            for (std::size_t i = 0; i < N; ++i) it.strides[i].back() = strides[i][d];
        } else {
            it.shape.push(extent);
            for (std::size_t i = 0; i < N; ++i) it.strides[i].push(strides[i][d]);
        }
    }
    set_flags(it, layouts);
    return it;
}

template struct NdIterUnordered<1>;
template struct NdIterUnordered<2>;
template struct NdIterUnordered<3>;
template struct NdIterUnordered<4>;

}  // namespace qel::util::nd_iter_unordered
