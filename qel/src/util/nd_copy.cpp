// Strided copy entry points: the region is simplified by the unordered walk, one line kernel is chosen for the
// whole copy from the innermost line, and it runs once per line. Elements are moved with memcpy-style loads and
// stores, so any address and stride is served and no aligned variant is needed.
#include "qel/src/util/nd_copy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "qel/src/util/nd_iter_unordered.hpp"

namespace qel::util::nd_copy {

namespace {

using nd_iter_unordered::ElemLayout;
using nd_iter_unordered::LineOffsets;
using nd_iter_unordered::LineStrides;
using nd_iter_unordered::NdIterUnordered;

// Addresses are computed as integers: strides may be negative and offsets wrap, which pointer arithmetic
// would not allow.
using Addr = std::uintptr_t;

Addr addr(const std::byte* p) { return reinterpret_cast<Addr>(p); }
void* ptr(Addr a) { return reinterpret_cast<void*>(a); }

template <class W>
W load(Addr a) {
    W w;
    std::memcpy(&w, ptr(a), sizeof(W));
    return w;
}

template <class W>
void store(Addr a, const W& w) {
    std::memcpy(ptr(a), &w, sizeof(W));
}

void block_copy(Addr src, Addr dst, std::size_t bytes) {
    if (bytes != 0) std::memcpy(ptr(dst), ptr(src), bytes);
}

// A line kernel copies n elements from src to dst with the given byte strides along the line.
using LineFn = void (*)(Addr src, Addr dst, std::size_t n, std::ptrdiff_t src_stride, std::ptrdiff_t dst_stride);

template <class W, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
void inner_loop(Addr src, Addr dst, std::size_t n, std::ptrdiff_t src_stride, std::ptrdiff_t dst_stride) {
    if constexpr (SRC_CONTIGUOUS && DST_CONTIGUOUS) {
        block_copy(src, dst, n * sizeof(W));
    } else {
        const std::size_t src_step = SRC_CONTIGUOUS ? sizeof(W) : static_cast<std::size_t>(src_stride);
        const std::size_t dst_step = DST_CONTIGUOUS ? sizeof(W) : static_cast<std::size_t>(dst_stride);
        for (std::size_t i = 0; i < n; ++i) {
            store<W>(dst, load<W>(src));
            src += src_step;
            dst += dst_step;
        }
    }
}

// A contiguous run written backwards, or read backwards into contiguous memory (a flip of the line): element
// i moves from src - i × sizeof(W) to dst + i × sizeof(W), or from src + i × sizeof(W) to dst - i × sizeof(W).
// With both steps known the compiler moves whole vectors and reverses them in registers.
template <class W, bool SRC_BACKWARDS>
void inner_loop_reversed(Addr src, Addr dst, std::size_t n, std::ptrdiff_t, std::ptrdiff_t) {
    constexpr std::size_t S = sizeof(W);
    if constexpr (SRC_BACKWARDS) {
        for (std::size_t i = 0; i < n; ++i) store<W>(dst + i * S, load<W>(src - i * S));
    } else {
        for (std::size_t i = 0; i < n; ++i) store<W>(dst - i * S, load<W>(src + i * S));
    }
}

// The source stride is 0: one element written n times.
template <class W, bool DST_CONTIGUOUS>
void inner_loop_broadcast(Addr src, Addr dst, std::size_t n, std::ptrdiff_t, std::ptrdiff_t dst_stride) {
    if constexpr (DST_CONTIGUOUS && sizeof(W) == 1) {
        if (n != 0) std::memset(ptr(dst), std::to_integer<int>(load<std::byte>(src)), n);
    } else {
        const W w = load<W>(src);
        const std::size_t dst_step = DST_CONTIGUOUS ? sizeof(W) : static_cast<std::size_t>(dst_stride);
        for (std::size_t i = 0; i < n; ++i) {
            store<W>(dst, w);
            dst += dst_step;
        }
    }
}

// A contiguous line whose byte size is known in advance; n and the strides are implied by it.
template <std::size_t BYTES>
void inner_loop_contiguous_const_len(Addr src, Addr dst, std::size_t, std::ptrdiff_t, std::ptrdiff_t) {
    std::memcpy(ptr(dst), ptr(src), BYTES);
}

constexpr LineFn CONST_LEN_COPIES[] = {
    inner_loop_contiguous_const_len<1>,   inner_loop_contiguous_const_len<2>,   inner_loop_contiguous_const_len<4>,
    inner_loop_contiguous_const_len<8>,   inner_loop_contiguous_const_len<16>,  inner_loop_contiguous_const_len<32>,
    inner_loop_contiguous_const_len<64>,  inner_loop_contiguous_const_len<128>, inner_loop_contiguous_const_len<256>,
    inner_loop_contiguous_const_len<512>,
};

// The one kernel for every line of a copy, chosen from the innermost line.
template <class W>
LineFn choose_kernel(std::size_t n, std::ptrdiff_t src_stride, std::ptrdiff_t dst_stride) {
    constexpr std::size_t S = sizeof(W);
    const bool src_contiguous = static_cast<std::size_t>(src_stride) == S;
    const bool dst_contiguous = static_cast<std::size_t>(dst_stride) == S;
    if (src_stride == 0) { return dst_contiguous ? inner_loop_broadcast<W, true> : inner_loop_broadcast<W, false>; }
    if (src_contiguous && dst_contiguous) {
        if (std::has_single_bit(n) && n <= 64 && n * S <= 512) { return CONST_LEN_COPIES[std::countr_zero(n * S)]; }
        return inner_loop<W, true, true>;
    }
    const std::ptrdiff_t backwards = -static_cast<std::ptrdiff_t>(S);
    if (src_stride == backwards && dst_contiguous) return inner_loop_reversed<W, true>;
    if (src_contiguous && dst_stride == backwards) return inner_loop_reversed<W, false>;
    if (src_contiguous) return inner_loop<W, true, false>;
    if (dst_contiguous) return inner_loop<W, false, true>;
    return inner_loop<W, false, false>;
}

[[noreturn]] void empty_strides_fail() { panic("index out of bounds: the len is 0 but the index is 0"); }

// Prepares the walk over the destination (operand 0, which decides the order) and the source (operand 1).
NdIterUnordered<2> prepare_walk(const NdCopier& c, ElemLayout layout) {
    return NdIterUnordered<2>::new_with(c.shape, {c.dst_strides, c.src_strides}, {layout, layout}, {true, true});
}

// Runs one typed line kernel over every line of the walk; one instance serves all element words.
void walk_lines(const NdIterUnordered<2>& it, Addr src, Addr dst, LineFn kernel) {
    it.walk([src, dst, kernel](const LineOffsets<2>& offsets, std::size_t n, const LineStrides<2>& strides) {
        kernel(src + offsets[1], dst + offsets[0], n, strides[1], strides[0]);
    });
}

// Byte-wise kernels for elements of any size b.
void inner_loop_untyped_strided(Addr src, Addr dst, std::size_t n, std::ptrdiff_t src_stride, std::ptrdiff_t dst_stride,
                                std::size_t b) {
    for (std::size_t i = 0; i < n; ++i) {
        if (b != 0) std::memcpy(ptr(dst), ptr(src), b);
        src += static_cast<std::size_t>(src_stride);
        dst += static_cast<std::size_t>(dst_stride);
    }
}

void inner_loop_untyped_contiguous(Addr src, Addr dst, std::size_t n, std::ptrdiff_t, std::ptrdiff_t, std::size_t b) {
    block_copy(src, dst, n * b);
}

// Fills a contiguous destination with n copies of b bytes by doubling the filled prefix: about log2(n) block
// copies, and the source is read once.
void fill_by_doubling(Addr src, Addr dst, std::size_t n, std::size_t b) {
    if (n == 0) return;
    block_copy(src, dst, b);
    std::size_t filled = b;
    const std::size_t total = n * b;
    while (filled < total) {
        const std::size_t chunk = std::min(filled, total - filled);
        std::memcpy(ptr(dst + filled), ptr(dst), chunk);
        filled += chunk;
    }
}

void inner_loop_untyped_broadcast(Addr src, Addr dst, std::size_t n, std::ptrdiff_t, std::ptrdiff_t, std::size_t b) {
    fill_by_doubling(src, dst, n, b);
}

using UntypedLineFn = void (*)(Addr, Addr, std::size_t, std::ptrdiff_t, std::ptrdiff_t, std::size_t);

UntypedLineFn choose_untyped_kernel(std::ptrdiff_t src_stride, std::ptrdiff_t dst_stride, std::size_t b) {
    const bool dst_contiguous = static_cast<std::size_t>(dst_stride) == b;
    if (dst_contiguous && static_cast<std::size_t>(src_stride) == b) return inner_loop_untyped_contiguous;
    if (dst_contiguous && src_stride == 0) return inner_loop_untyped_broadcast;
    return inner_loop_untyped_strided;
}

template <class W>
void fill_words(const std::byte* value, std::byte* dst, std::size_t n) {
    const W w = load<W>(addr(value));
    for (std::size_t i = 0; i < n; ++i) store<W>(addr(dst) + i * sizeof(W), w);
}

}  // namespace

NdCopyFn NdCopier::select_fn(const Dtype& dtype) {
    const std::uint16_t itemsize = dtype.itemsize();
    const std::uint16_t alignment = dtype.alignment().get();
    if (itemsize == 1 && alignment == 1) return scalar_fn<std::uint8_t>;
    if (itemsize == 2 && alignment == 2) return scalar_fn<std::uint16_t>;
    if (itemsize == 4 && alignment == 4) return scalar_fn<std::uint32_t>;
    if (itemsize == 8 && alignment == 8) return scalar_fn<std::uint64_t>;
    if (itemsize == 8 && alignment == 4) return scalar_fn<u32x2>;
    if (itemsize == 16 && alignment == 8) return scalar_fn<u64x2>;
    return copy_untyped;
}

template <class W>
void NdCopier::scalar_fn(const NdCopier& c) {
    const Addr src = addr(c.src);
    const Addr dst = addr(c.dst);
    if (c.shape.size() == 1) {
        const std::size_t n = c.shape[0];
        if (n == 1) {
            store<W>(dst, load<W>(src));
            return;
        }
        if (c.src_strides.empty() || c.dst_strides.empty()) [[unlikely]]
            empty_strides_fail();
        const std::ptrdiff_t ss = c.src_strides[0];
        const std::ptrdiff_t ds = c.dst_strides[0];
        choose_kernel<W>(n, ss, ds)(src, dst, n, ss, ds);
        return;
    }
    if (c.shape.size() == 2 && c.src_strides.size() == 2 && c.dst_strides.size() == 2) {
        // Rows of contiguous elements that do not merge into one line (a piece of a block, a block of a region): row by
        // row, without the walk's set-up, which costs more than the copy of a few short rows.
        const std::size_t rows = c.shape[0], n = c.shape[1];
        const std::ptrdiff_t ss = c.src_strides[0], ds = c.dst_strides[0];
        constexpr auto S = static_cast<std::ptrdiff_t>(sizeof(W));
        const auto line = static_cast<std::ptrdiff_t>(n) * S;
        if (rows != 0 && n >= 2 && c.src_strides[1] == S && c.dst_strides[1] == S && ss >= line && ds >= line &&
            (ss != line || ds != line)) {
            const LineFn kernel = choose_kernel<W>(n, S, S);
            for (std::size_t r = 0; r < rows; ++r) {
                kernel(src + r * static_cast<std::size_t>(ss), dst + r * static_cast<std::size_t>(ds), n, S, S);
            }
            return;
        }
    }
    const NdIterUnordered<2> it = prepare_walk(c, ElemLayout{sizeof(W), alignof(W)});
    const std::size_t n = it.line_len();
    const LineStrides<2> line = it.line_strides();
    const LineFn kernel = choose_kernel<W>(n, line[1], line[0]);
    if (it.shape.size() == 1) {
        kernel(src, dst, n, line[1], line[0]);
        return;
    }
    walk_lines(it, src, dst, kernel);
}

template void NdCopier::scalar_fn<std::uint8_t>(const NdCopier&);
template void NdCopier::scalar_fn<std::uint16_t>(const NdCopier&);
template void NdCopier::scalar_fn<std::uint32_t>(const NdCopier&);
template void NdCopier::scalar_fn<std::uint64_t>(const NdCopier&);
template void NdCopier::scalar_fn<u32x2>(const NdCopier&);
template void NdCopier::scalar_fn<u64x2>(const NdCopier&);

void NdCopier::copy_untyped(const NdCopier& c) {
    const std::size_t b = c.dtype.itemsize();
    const Addr src = addr(c.src);
    const Addr dst = addr(c.dst);
    if (c.shape.size() == 1) {
        const std::size_t n = c.shape[0];
        if (n == 1) {
            block_copy(src, dst, b);
            return;
        }
        if (c.src_strides.empty() || c.dst_strides.empty()) [[unlikely]]
            empty_strides_fail();
        const std::ptrdiff_t ss = c.src_strides[0];
        const std::ptrdiff_t ds = c.dst_strides[0];
        choose_untyped_kernel(ss, ds, b)(src, dst, n, ss, ds, b);
        return;
    }
    const NdIterUnordered<2> it = prepare_walk(c, ElemLayout{static_cast<std::uint16_t>(b), 1});
    const std::size_t n = it.line_len();
    const LineStrides<2> line = it.line_strides();
    const UntypedLineFn kernel = choose_untyped_kernel(line[1], line[0], b);
    if (it.shape.size() == 1) {
        kernel(src, dst, n, line[1], line[0], b);
        return;
    }
    it.walk([src, dst, kernel, b](const LineOffsets<2>& offsets, std::size_t len, const LineStrides<2>& strides) {
        kernel(src + offsets[1], dst + offsets[0], len, strides[1], strides[0], b);
    });
}

void fill_contiguous(const std::byte* value, std::byte* dst, std::size_t n, std::size_t itemsize) {
    if (n == 0) return;
    switch (itemsize) {
        case 1:
            std::memset(dst, std::to_integer<int>(*value), n);
            return;
        case 2:
            fill_words<std::uint16_t>(value, dst, n);
            return;
        case 4:
            fill_words<std::uint32_t>(value, dst, n);
            return;
        case 8:
            fill_words<u32x2>(value, dst, n);
            return;
        case 16:
            fill_words<u64x2>(value, dst, n);
            return;
        default:
            fill_by_doubling(addr(value), addr(dst), n, itemsize);
            return;
    }
}

}  // namespace qel::util::nd_copy
