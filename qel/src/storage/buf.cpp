// Byte access to strided buffers, the destination check and destination materialisation.
#include "qel/src/storage/buf.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qel/src/util/nd_copy.hpp"

namespace qel::storage::buf {

// Does not return, which lets `data_mut` dereference its optional straight after the check.
void panic_data_mut_read_only() { panic("data_mut on a read-only StridedBuf view"); }

void panic_range_start(std::size_t offset, std::size_t len) {
    panic(fmt::format("range start index {} out of range for slice of length {}", offset, len));
}

namespace {

// The span runs to the pool buffer's capacity, so it can be longer than the region that was asked
// for. An offset equal to the capacity gives an empty span; only one past it is fatal.
std::span<std::uint8_t> owned_bytes(const StridedBuf::Owned& owned) {
    const std::size_t capacity = owned.buf.capacity();
    if (owned.offset > capacity) [[unlikely]]
        panic_range_start(owned.offset, capacity);
    return {owned.buf.data() + owned.offset, capacity - owned.offset};
}

// Whether the forward reach of a non-empty box, read through `strides` from the start of `len` bytes, lies
// inside them. Negative strides walk back from the region's first byte into memory the view's owner holds,
// which the length does not describe. Overflow of an offset counts as outside.
bool box_inside(std::size_t len, std::span<const std::size_t> extents, std::span<const std::ptrdiff_t> strides,
                std::size_t itemsize) {
    // Reaches are summed by sign, so a dimension that walks back never offsets one that walks
    // forward. With extents {3, 4}, strides {16, 4} and 4-byte elements, `highest` is 32 + 12 = 44
    // and 48 bytes are needed; with strides {-16, 4} it is 12 and 16 bytes are enough. `lowest` is
    // kept only to catch its overflow.
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        std::int64_t reach = 0;
        // Extents must not be 0 here: the subtraction would wrap to SIZE_MAX and the box would be
        // refused.
        if (extents[d] - 1 > static_cast<std::size_t>(INT64_MAX) ||
            __builtin_mul_overflow(static_cast<std::int64_t>(extents[d] - 1), std::int64_t(strides[d]), &reach)) {
            return false;
        }
        if (__builtin_add_overflow(reach < 0 ? lowest : highest, reach, reach < 0 ? &lowest : &highest)) return false;
    }
    // `highest` starts at 0 and only grows, so the cast keeps its value, and adding an item size
    // in unsigned arithmetic cannot wrap.
    return static_cast<std::uint64_t>(highest) + itemsize <= len;
}

}  // namespace

std::span<const std::uint8_t> StridedBuf::data() const {
    // The case numbers follow the order of the alternatives in `Data`; if that order changes,
    // `std::get` throws here and in `data_mut_opt`.
    switch (data_.index()) {
        case 0: {
            const auto& v = std::get<ReadOnlyView>(data_);
            return {v.data, v.len};
        }
        case 1: {
            const auto& v = std::get<WritableView>(data_);
            return {v.data, v.len};
        }
        default:
            return owned_bytes(std::get<Owned>(data_));
    }
}

std::optional<std::span<std::uint8_t>> StridedBuf::data_mut_opt() {
    switch (data_.index()) {
        case 0:
            return std::nullopt;
        case 1: {
            const auto& v = std::get<WritableView>(data_);
            return std::span<std::uint8_t>(v.data, v.len);
        }
        default:
            return owned_bytes(std::get<Owned>(data_));
    }
}

std::span<std::uint8_t> StridedBuf::data_mut() {
    auto bytes = data_mut_opt();
    if (!bytes) [[unlikely]]
        panic_data_mut_read_only();
    return *bytes;
}

StridedBuf StridedBuf::advance_start(std::size_t bytes) && {
    // A view, read-only or writable, moves its start and shortens; an owned buffer keeps its bytes and moves
    // its offset.
    const auto advance_view = [bytes](auto& v) {
        // Advancing by exactly the length is allowed and leaves an empty view.
        if (bytes > v.len) [[unlikely]]
            panic_range_start(bytes, v.len);
        v.data += bytes;
        v.len -= bytes;
    };
    if (auto* v = std::get_if<ReadOnlyView>(&data_)) {
        advance_view(*v);
    } else if (auto* w = std::get_if<WritableView>(&data_)) {
        advance_view(*w);
    } else {
        // The new offset is not compared with the capacity here; `owned_bytes` does that when the
        // bytes are next asked for, so an offset too large panics there.
        std::get<Owned>(data_).offset += bytes;
    }
    return std::move(*this);
}

void StridedBuf::copy_from(std::span<const std::uint8_t> src, std::span<const std::ptrdiff_t> src_strides,
                           std::span<const std::size_t> extents, const dtype::Dtype& dtype) {
    // Taken before the test for an empty box, so a read-only destination is fatal even when there
    // is nothing to copy.
    std::span<std::uint8_t> dst = data_mut();
    QEL_ASSERT(src_strides.size() == extents.size() && strides_.size() == extents.size(),
               "assertion failed: one stride per dimension on both sides");
    // Must come before `box_inside`, which subtracts 1 from each extent.
    if (std::find(extents.begin(), extents.end(), 0) != extents.end()) return;
    // A destination or source that does not cover the box is a caller's fault; never write outside it.
    QEL_ASSERT(box_inside(dst.size(), extents, strides_.as_span(), dtype.itemsize()),
               "assertion failed: the box lies inside the destination buffer");
    QEL_ASSERT(box_inside(src.size(), extents, src_strides, dtype.itemsize()),
               "assertion failed: the box lies inside the source buffer");
    const util::nd_copy::NdCopier copier{reinterpret_cast<const std::byte*>(src.data()),
                                         src.size(),
                                         reinterpret_cast<std::byte*>(dst.data()),
                                         dst.size(),
                                         extents,
                                         src_strides,
                                         strides_.as_span(),
                                         dtype};
    util::nd_copy::NdCopier::select_fn(dtype)(copier);
}

Result<void> check_out_buf(const StridedBuf* out, std::span<const std::uint64_t> shape) {
    // No destination is valid: `materialize_out_buf` then lends a buffer from the pool.
    if (out == nullptr) return {};
    if (out->ndim() != shape.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "out buffer has {} strides but array has {} dimensions", out->ndim(),
                    shape.size());
    }
    if (out->is_read_only()) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view");
    }
    return {};
}

Result<StridedBuf> materialize_out_buf(StridedBuf* out, util::buf_pool::BufferPool& pool,
                                       std::span<const std::size_t> extents, std::uint16_t itemsize,
                                       dtype::Alignment alignment, std::span<const std::uint8_t> order) {
    if (out != nullptr) {
        // Panics on a read-only view, so `check_out_buf` has to run first for the caller to get an
        // error instead. The extents are not compared with the length on this path;
        // `read_compact_region` does so afterwards with `check_dst_covers`.
        std::span<std::uint8_t> bytes = out->data_mut();
        // The result only points into `out`'s memory, which must outlive it even where `out` owns
        // a pooled buffer.
        return StridedBuf::writable(bytes.data(), bytes.size(), out->strides());
    }
    QEL_ASSERT(extents.size() <= dimension::NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    QEL_ASSERT(order.size() == extents.size(), "assertion failed: one layout-order entry per dimension");

    // Region sizes come from users and files: the byte size must fit what the pool can lend.
    std::size_t bytes = itemsize;
    bool overflow = false;
    // The flag has to stick, because a wrapped product can look small: 8-byte elements times an
    // extent of 2^61 gives 0.
    for (std::size_t e : extents) overflow |= __builtin_mul_overflow(bytes, e, &bytes);
    const std::size_t class_align = std::max<std::size_t>(alignment.get(), util::buf_pool::SHARED_CLASS_ALIGN);
    if (overflow || bytes > util::aligned_vec::raw::max_alloc_len(class_align)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "buffer size overflows for extents [{}] with itemsize {}",
                    fmt::join(extents, ", "), itemsize);
    }

    util::buf_pool::PoolBuf lent = pool.get(bytes, alignment);
    Strides strides;
    // `order` may name the dimensions in any sequence, so every stride needs a slot before the
    // loop below assigns by index.
    for (std::size_t i = 0; i < extents.size(); ++i) strides.push(0);
    std::size_t p = itemsize;
    // Walks from the innermost listed dimension outwards. For extents {2, 3} of 4-byte elements,
    // order {0, 1} gives strides {12, 4} and order {1, 0} gives {4, 8}. `order` must name each
    // dimension once, as a dimension left out would keep stride 0.
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::size_t d = order[k];
        if (d >= extents.size()) [[unlikely]] {
            panic(fmt::format("index out of bounds: the len is {} but the index is {}", extents.size(), d));
        }
        strides[d] = static_cast<std::ptrdiff_t>(p);
        p *= extents[d];
    }
    return StridedBuf::owned(0, std::move(lent), strides);
}

bool distinct_positions(std::span<const std::ptrdiff_t> strides, std::span<const std::size_t> extents,
                        std::size_t itemsize) {
    if (strides.size() != extents.size()) return false;
    if (std::find(extents.begin(), extents.end(), 0) != extents.end()) return true;
    // (stride magnitude, extent) of the dimensions that move, innermost first.
    ArrayVec<std::pair<std::size_t, std::size_t>, dimension::NDIM_MAX> moving;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        // A dimension of extent 1 has a single position, so its stride, even 0, does not matter.
        if (extents[d] < 2) continue;
        if (strides[d] == 0) return false;
        const std::ptrdiff_t s = strides[d];
        // Negated as unsigned, so that the most negative stride has a magnitude too.
        moving.push({s < 0 ? std::size_t(0) - static_cast<std::size_t>(s) : static_cast<std::size_t>(s), extents[d]});
    }
    std::sort(moving.begin(), moving.end());
    // The bytes the inner dimensions span from a position's first byte.
    std::size_t reach = itemsize;
    for (const auto& [stride, extent] : moving) {
        // With 4-byte elements, extents {2, 3} and strides {12, 4}, `reach` goes 4, 12, 24 and the
        // box passes; an outer stride of 8 falls short of 12 and fails. The test can refuse a box
        // without overlap: 2-byte elements with extents {3, 2} and strides {4, 6} interleave
        // cleanly, but 6 is less than the 10 bytes spanned.
        if (stride < reach) return false;
        std::size_t span = 0;
        if (__builtin_mul_overflow(stride, extent - 1, &span) || __builtin_add_overflow(span, reach, &reach)) {
            return false;
        }
    }
    return true;
}

// Extents {2, 3, 4} of 8-byte elements give {96, 32, 8}. The product is unchecked, so the caller
// must have bounded the box's size, and an extent of 0 makes the strides of all dimensions outside
// it 0.
Strides row_major_strides(std::span<const std::size_t> extents, std::size_t itemsize) {
    Strides strides;
    for (std::size_t d = 0; d < extents.size(); ++d) strides.push(0);
    std::size_t s = itemsize;
    for (std::size_t d = extents.size(); d-- > 0;) {
        strides[d] = static_cast<std::ptrdiff_t>(s);
        s *= extents[d];
    }
    return strides;
}

}  // namespace qel::storage::buf
