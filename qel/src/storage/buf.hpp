// The result and destination of every read: an n-dimensional region's bytes with one byte stride
// per dimension, held as a read-only view, a writable view or a pooled buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::storage::buf {

// Signed byte strides, one per dimension: 0 repeats one element, a negative stride walks back.
using Strides = ArrayVec<std::ptrdiff_t, dimension::NDIM_MAX>;

[[noreturn]] void panic_data_mut_read_only();
[[noreturn]] void panic_range_start(std::size_t offset, std::size_t len);

class StridedBuf {
public:
    // Memory owned elsewhere that outlives the buffer; never written.
    struct ReadOnlyView {
        const std::uint8_t* data;
        std::size_t len;
    };
    // The caller's memory (a destination), outliving the buffer.
    struct WritableView {
        std::uint8_t* data;
        std::size_t len;
    };
    // A buffer lent from a pool; the region starts `offset` bytes in and runs to its capacity.
    struct Owned {
        std::size_t offset;
        util::buf_pool::PoolBuf buf;
    };
    using Data = std::variant<ReadOnlyView, WritableView, Owned>;

    static StridedBuf read_only(const void* data, std::size_t len, Strides strides) {
        return StridedBuf(ReadOnlyView{static_cast<const std::uint8_t*>(data), len}, strides);
    }
    static StridedBuf writable(void* data, std::size_t len, Strides strides) {
        return StridedBuf(WritableView{static_cast<std::uint8_t*>(data), len}, strides);
    }
    static StridedBuf owned(std::size_t offset, util::buf_pool::PoolBuf buf, Strides strides) {
        return StridedBuf(Owned{offset, std::move(buf)}, strides);
    }

    StridedBuf(StridedBuf&&) noexcept = default;
    StridedBuf& operator=(StridedBuf&&) noexcept = default;
    StridedBuf(const StridedBuf&) = delete;
    StridedBuf& operator=(const StridedBuf&) = delete;

    const Data& variant() const { return data_; }
    bool is_read_only() const { return std::holds_alternative<ReadOnlyView>(data_); }
    bool is_owned() const { return std::holds_alternative<Owned>(data_); }

    std::size_t ndim() const { return strides_.size(); }
    const Strides& strides() const { return strides_; }

    // The region's first byte and the bytes available from there.
    std::span<const std::uint8_t> data() const;
    // As `data`, writable; none for a read-only view.
    std::optional<std::span<std::uint8_t>> data_mut_opt();
    // As `data`, writable; a read-only view is a fatal error.
    std::span<std::uint8_t> data_mut();

    // The same memory, variant and start offset seen through other strides (a re-arranged result).
    StridedBuf with_strides(const Strides& strides) && {
        strides_ = strides;
        return std::move(*this);
    }

    // The same memory seen from `bytes` further on, in the same variant: a view's start moves forward and
    // its length shrinks, a pooled buffer's start offset grows. A view shorter than `bytes` is a fatal error.
    StridedBuf advance_start(std::size_t bytes) &&;

    // Copies the box of `extents` from `src` (read through `src_strides`) into this buffer through its own
    // strides, with the copy kernel of the dtype's itemsize and alignment. Nothing is copied when an extent
    // is 0. A read-only destination, or a side whose memory does not cover the box, is a fatal error.
    void copy_from(std::span<const std::uint8_t> src, std::span<const std::ptrdiff_t> src_strides,
                   std::span<const std::size_t> extents, const dtype::Dtype& dtype);

private:
    StridedBuf(Data data, Strides strides) : data_(std::move(data)), strides_(strides) {}

    Data data_;
    Strides strides_;
};

// Validates a caller's destination before any work: as many strides as the node has dimensions,
// and writable. Stride values, lengths and alignment are the caller's responsibility.
Result<void> check_out_buf(const StridedBuf* out, std::span<const std::uint64_t> shape);

// The writable destination of a read: a view of the caller's destination, or a buffer lent from
// the pool laid out in `order` (dimension indices, outermost first; the last listed is innermost).
// A region whose byte size does not fit in memory is refused with InvalidArgument.
Result<StridedBuf> materialize_out_buf(StridedBuf* out, util::buf_pool::BufferPool& pool,
                                       std::span<const std::size_t> extents, std::uint16_t itemsize,
                                       dtype::Alignment alignment, std::span<const std::uint8_t> order);

// Byte strides of a row-major box of `extents` elements of `itemsize` bytes, the last dimension innermost.
Strides row_major_strides(std::span<const std::size_t> extents, std::size_t itemsize);

// Whether `strides` lay such a box out with those strides, its elements back to back; a dimension of extent 1 may
// have any stride. In word arithmetic: a box too large for memory lies in no destination.
inline bool is_row_major(std::span<const std::ptrdiff_t> strides, std::span<const std::size_t> extents,
                         std::size_t itemsize) {
    if (strides.size() != extents.size()) return false;
    std::size_t expected = itemsize;
    for (std::size_t d = extents.size(); d-- > 0;) {
        if (extents[d] == 1) continue;
        if (strides[d] != static_cast<std::ptrdiff_t>(expected)) return false;
        expected *= extents[d];
    }
    return true;
}

// Whether each position of a box of `extents` read through `strides` has `itemsize` bytes that no other position
// shares: no repeated element (a stride of 0), no overlap. Sufficient, not necessary: the dimensions taken by
// increasing stride, each stride must reach past everything the inner ones span. An empty box has no shared bytes.
bool distinct_positions(std::span<const std::ptrdiff_t> strides, std::span<const std::size_t> extents,
                        std::size_t itemsize);

}  // namespace qel::storage::buf
