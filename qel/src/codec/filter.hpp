// The byte filters that a block passes through before compression: the one-byte kind and the interface
// every filter implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::dtype {
class Dtype;
}
namespace qel::util::buf_pool {
class BufferPool;
}

namespace qel::codec::filter {

enum class Filter : std::uint8_t {
    ByteShuffle = 0,
    BitShuffle = 1,
};

// A block filter: a value without fields. Both directions read a source run and write a destination run
// of the same length, not overlapping it; the element size is the dtype's itemsize (at least 1), and the
// pool lends the filter its scratch memory. Broken preconditions are fatal stops, never errors.
class FilterImpl {
public:
    virtual ~FilterImpl() = default;
    // Writes the filtered form of src into dst.
    virtual void encode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                        util::buf_pool::BufferPool& pool) const = 0;
    // Writes back the bytes whose filtered form is src: decode(encode(x)) == x.
    virtual void decode(std::span<const std::byte> src, std::span<std::byte> dst, const dtype::Dtype& dtype,
                        util::buf_pool::BufferPool& pool) const = 0;
};

// The implementation of a filter kind.
const FilterImpl& filter_impl(Filter kind);

}  // namespace qel::codec::filter
