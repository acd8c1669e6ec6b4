// Naive strided-region helpers for tests: the byte reach of a view and an element-by-element copy that
// the library's copies and reads are compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace qel_test {

// The byte offset of a view's lowest element relative to element 0, and the bytes from there to the end of its
// highest element (0 when an extent is 0).
inline std::pair<std::ptrdiff_t, std::size_t> byte_reach(std::span<const std::size_t> shape,
                                                         std::span<const std::ptrdiff_t> strides,
                                                         std::size_t itemsize) {
    std::ptrdiff_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) return {0, 0};
        const std::ptrdiff_t reach = std::ptrdiff_t(shape[k] - 1) * strides[k];
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, std::size_t(hi - lo) + itemsize};
}

// Copies every element of the region one at a time, in row-major index order.
inline void naive_copy(const std::uint8_t* src, std::span<const std::ptrdiff_t> src_strides, std::uint8_t* dst,
                       std::span<const std::ptrdiff_t> dst_strides, std::span<const std::size_t> shape,
                       std::size_t itemsize) {
    for (std::size_t e : shape)
        if (e == 0) return;
    std::vector<std::size_t> idx(shape.size(), 0);
    while (true) {
        std::ptrdiff_t s = 0, d = 0;
        for (std::size_t k = 0; k < idx.size(); ++k) {
            s += std::ptrdiff_t(idx[k]) * src_strides[k];
            d += std::ptrdiff_t(idx[k]) * dst_strides[k];
        }
        std::memcpy(dst + d, src + s, itemsize);
        std::size_t k = idx.size();
        while (k > 0 && ++idx[k - 1] == shape[k - 1]) idx[--k] = 0;
        if (k == 0) return;
    }
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
}

}  // namespace qel_test
