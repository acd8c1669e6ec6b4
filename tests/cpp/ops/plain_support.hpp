// Test arrays for op nodes: plain nodes over memory the node owns, typed handles over them, and element
// access to read results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "qel/src/dimension.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/plain.hpp"

namespace qel_test::ops {

using qel::storage::any::ArrayStorageAny;
using qel::storage::buf::StridedBuf;
using Extents = std::vector<std::uint64_t>;

template <class T>
using Typed = qel::ops::into_type::IntoType<ArrayStorageAny, qel::element_type::Ty<T>>;

// Keeps the bytes a plain node reads.
class BytesOwner final : public qel::storage::plain::PlainOwner {
public:
    explicit BytesOwner(std::size_t n) : bytes(n) {}
    std::vector<std::byte> bytes;
};

// The n-th multi-index of a shape in row-major order.
inline Extents index_of(std::uint64_t n, std::span<const std::uint64_t> shape) {
    Extents idx(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        idx[d] = n % shape[d];
        n /= shape[d];
    }
    return idx;
}

inline std::uint64_t count_of(std::span<const std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (std::uint64_t e : shape) n *= e;
    return n;
}

// A plain node of the given shape and dtype holding the elements of `bytes` in row-major order. With
// `spread`, consecutive elements of the innermost dimension lie `spread` elements apart (a strided array).
inline ArrayStorageAny plain_of_bytes(std::span<const std::byte> bytes, const qel::Dtype& dtype, const Extents& shape,
                                      std::size_t spread = 1) {
    const std::size_t size = dtype.itemsize();
    const std::uint64_t n = count_of(shape);
    EXPECT_EQ(bytes.size(), n * size);
    std::vector<std::size_t> strides(shape.size());
    std::size_t step = size * spread;
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = step;
        step *= static_cast<std::size_t>(shape[d]);
    }
    auto owner = std::make_unique<BytesOwner>(std::max<std::size_t>(step, size));
    std::byte* base = owner->bytes.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        const Extents idx = index_of(i, shape);
        std::size_t off = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) off += idx[d] * strides[d];
        std::memcpy(base + off, bytes.data() + i * size, size);
    }
    auto node = qel::storage::plain::Plain::create(std::move(owner), base, shape, strides, dtype, {});
    return ArrayStorageAny::create(std::move(node).value());
}

template <class T>
ArrayStorageAny plain_of(const std::vector<T>& values, const Extents& shape, std::size_t spread = 1) {
    return plain_of_bytes(std::as_bytes(std::span<const T>(values)), qel::element_type::dtype_of<T>(), shape, spread);
}

template <class T>
Typed<T> typed(ArrayStorageAny handle) {
    return Typed<T>::create(std::move(handle)).value();
}

inline std::vector<qel::Range> whole(std::span<const std::uint64_t> shape) {
    std::vector<qel::Range> r;
    for (std::uint64_t e : shape) r.push_back(qel::Range{0, e});
    return r;
}

// The first byte of the element at a multi-index of a read result (indices relative to the region's start).
inline const std::uint8_t* element_ptr(const StridedBuf& buf, std::span<const std::uint64_t> idx) {
    std::ptrdiff_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += static_cast<std::ptrdiff_t>(idx[d]) * buf.strides()[d];
    return buf.data().data() + off;
}

template <class T>
T element_at(const StridedBuf& buf, std::span<const std::uint64_t> idx) {
    T v;
    std::memcpy(static_cast<void*>(&v), element_ptr(buf, idx), sizeof(T));
    return v;
}

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace qel_test::ops
