// Strided copies and contiguous fills over raw buffers, against naive element-by-element copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qel/src/util/nd_copy.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using qel::util::nd_copy::fill_contiguous;
using qel::util::nd_copy::NdCopier;
using qel::util::nd_copy::NdCopyFn;
using qel::util::nd_copy::u32x2;
using qel::util::nd_copy::u64x2;
using Sizes = std::vector<std::size_t>;
using Ints = std::vector<std::ptrdiff_t>;
using Bytes = std::vector<std::byte>;

using qel_test::panic_message;

// An element description of any (itemsize, alignment): only these two matter to a copy.
qel::Dtype element(std::uint16_t itemsize, std::uint16_t alignment) {
    return qel::Dtype::from_static_fields({}, qel::dtype::StructLayout::Aligned, {}, itemsize,
                                          qel::Alignment::of(alignment));
}

Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
    Bytes b(n);
    for (auto& x : b) x = std::byte(rng() & 0xff);
    return b;
}

// Byte span of a strided view: the offset of its lowest element and the bytes up to the end of its highest one.
std::pair<std::ptrdiff_t, std::size_t> extent_of(const Sizes& shape, const Ints& strides, std::size_t itemsize) {
    // Both ends start at 0 because the element with all indices 0 sits at the base. A negative
    // stride moves the low end and a positive one the high end: extent 9 with stride -4 reaches
    // -32, so 4-byte elements give an offset of -32 and 32 + 4 = 36 bytes.
    std::ptrdiff_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // No element exists when an extent is 0, so whatever earlier dimensions added is dropped.
        // Returning here also keeps shape[k] - 1 below from wrapping.
        if (shape[k] == 0) return {0, 0};
        const std::ptrdiff_t reach = std::ptrdiff_t(shape[k] - 1) * strides[k];
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, std::size_t(hi - lo) + itemsize};
}

struct CopyCase {
    std::uint16_t itemsize, alignment;
    Sizes shape;
    Ints src_strides, dst_strides;
};

// Copies with the selected entry point and with copy_untyped into buffers placed at odd addresses, and compares
// every destination byte (gaps included) with a naive copy.
void check_copy(const CopyCase& c, std::mt19937_64& rng) {
    const std::size_t b = c.itemsize;
    const auto [src_lo, src_bytes] = extent_of(c.shape, c.src_strides, b);
    const auto [dst_lo, dst_bytes] = extent_of(c.shape, c.dst_strides, b);
    const std::size_t src_pad = rng() % 16, dst_pad = rng() % 16;
    const Bytes src = random_bytes(src_pad + src_bytes + 16, rng);
    // The pad before the view and the 16 bytes after it belong to no element. They hold random
    // content that must survive, so a stray write just outside the view shows up in the final
    // comparison.
    const Bytes dst_before = random_bytes(dst_pad + dst_bytes + 16, rng);
    // The low offset is 0 or negative, so subtracting it moves the base up until the lowest
    // element lands exactly at the pad: pad 3 with low offset -32 gives base 35, and 35 - 32 = 3.
    const std::size_t src_base = src_pad - std::size_t(src_lo);
    const std::size_t dst_base = dst_pad - std::size_t(dst_lo);

    Bytes expected = dst_before;
    // An empty shape leaves the product at 1, which means one element, while an extent of 0 makes
    // it 0 and the expected bytes stay those of dst_before.
    std::size_t total = 1;
    for (std::size_t e : c.shape) total *= e;
    Sizes idx(c.shape.size(), 0);
    for (std::size_t n = 0; n < total; ++n) {
        std::size_t s = src_base, d = dst_base;
        for (std::size_t k = 0; k < idx.size(); ++k) {
            // A negative stride turns into a huge unsigned number here, and the sum wraps back to
            // the right offset: base 35, index 2 and stride -4 end at 27.
            s += idx[k] * std::size_t(c.src_strides[k]);
            d += idx[k] * std::size_t(c.dst_strides[k]);
        }
        std::memcpy(expected.data() + d, src.data() + s, b);
        // Steps the index like an odometer with the last dimension fastest: a dimension that
        // reaches its extent returns to 0 and carries into the one before it.
        for (std::size_t k = idx.size(); k-- > 0;) {
            if (++idx[k] < c.shape[k]) break;
            idx[k] = 0;
        }
    }

    const qel::Dtype dtype = element(c.itemsize, c.alignment);
    for (NdCopyFn fn : {NdCopier::select_fn(dtype), NdCopyFn(NdCopier::copy_untyped)}) {
        // Each entry point starts from untouched bytes; reusing the buffer would let the second
        // one pass on what the first had written.
        Bytes dst = dst_before;
        const NdCopier copier{src.data() + src_base,
                              src.size() - src_base,
                              dst.data() + dst_base,
                              dst.size() - dst_base,
                              c.shape,
                              c.src_strides,
                              c.dst_strides,
                              dtype};
        fn(copier);
        ASSERT_EQ(dst, expected) << "itemsize " << b << " alignment " << c.alignment
                                 << (fn == NdCopier::copy_untyped ? " (untyped)" : "");
    }
}

TEST(NdCopy, SelectsEntryPointByItemsizeAndAlignment) {
    struct Row {
        std::uint16_t itemsize, alignment;
        NdCopyFn expected;
    };
    // A typed kernel is expected only for certain exact pairs of itemsize and alignment: 8 bytes
    // aligned to 4 take u32x2, yet 4 bytes aligned to 2 and 16 bytes aligned to 16 fall back to
    // copy_untyped.
    const Row rows[] = {
        {1, 1, NdCopier::scalar_fn<std::uint8_t>},
        {2, 2, NdCopier::scalar_fn<std::uint16_t>},
        {4, 4, NdCopier::scalar_fn<std::uint32_t>},
        {8, 8, NdCopier::scalar_fn<std::uint64_t>},
        {8, 4, NdCopier::scalar_fn<u32x2>},
        {16, 8, NdCopier::scalar_fn<u64x2>},
        {16, 16, NdCopier::copy_untyped},
        {2, 1, NdCopier::copy_untyped},
        {12, 4, NdCopier::copy_untyped},
        {3, 1, NdCopier::copy_untyped},
        {0, 1, NdCopier::copy_untyped},
        {32, 8, NdCopier::copy_untyped},
        {4, 2, NdCopier::copy_untyped},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(NdCopier::select_fn(element(r.itemsize, r.alignment)), r.expected)
            << r.itemsize << ", " << r.alignment;
    }
    EXPECT_EQ(NdCopier::select_fn(qel::Dtype::scalar(qel::ScalarKind::F64)), NdCopier::scalar_fn<std::uint64_t>);
    EXPECT_EQ(NdCopier::select_fn(qel::Dtype::scalar(qel::ScalarKind::ComplexF32)), NdCopier::scalar_fn<u32x2>);
    EXPECT_EQ(NdCopier::select_fn(qel::Dtype::scalar(qel::ScalarKind::ComplexF64)), NdCopier::scalar_fn<u64x2>);
}

// Lines of every kernel family: fixed-size, block, strided, negative, broadcast, byte-wise doubling.
TEST(NdCopy, LayoutsOfEveryKernel) {
    // Each row gives itemsize, alignment, shape, source strides and destination strides. Shape {3,
    // 4} with strides {16, 4} has rows of 4 * 4 = 16 bytes that touch, so it forms a single run of
    // 12 elements; with source strides {4, 12} the source is stored column by column and does not.
    const CopyCase cases[] = {
        {4, 4, {16}, {4}, {4}},
        {4, 4, {12}, {4}, {4}},
        {4, 4, {16}, {8}, {4}},
        {4, 4, {9}, {-4}, {4}},
        {4, 4, {9}, {4}, {-8}},
        {16, 8, {32}, {16}, {16}},
        {16, 8, {64}, {16}, {16}},
        {1, 1, {64}, {1}, {1}},
        {1, 1, {128}, {1}, {1}},
        {2, 2, {64}, {2}, {2}},
        {4, 4, {3, 4}, {16, 4}, {16, 4}},
        {4, 4, {3, 4}, {4, 12}, {16, 4}},
        // Rows that do not merge into one line, copied row by row: a block's piece into the rows of a region (packed
        // source), a region's rows into a block (packed destination), both gapped, and rows of the widest words.
        {2, 2, {16, 3}, {6, 2}, {40, 2}},
        {4, 4, {5, 7}, {36, 4}, {28, 4}},
        {8, 8, {4, 2}, {24, 8}, {40, 8}},
        {16, 8, {3, 5}, {96, 16}, {80, 16}},
        {1, 1, {37}, {0}, {1}},
        {1, 1, {5, 7}, {0, 0}, {7, 1}},
        {8, 4, {6}, {0}, {24}},
        {3, 1, {10}, {0}, {3}},
        {3, 1, {10}, {0}, {6}},
        {3, 1, {4, 5}, {0, 0}, {15, 3}},
        {12, 4, {2, 3, 2}, {-72, 24, 12}, {12, 24, 72}},
        {16, 16, {7}, {16}, {16}},
        {2, 1, {5}, {3}, {2}},
        {0, 1, {4, 3}, {0, 0}, {0, 0}},
        {4, 4, {}, {}, {}},
        {8, 8, {3, 0, 2}, {48, 16, 8}, {48, 16, 8}},
        {8, 8, {0}, {8}, {8}},
        {4, 4, {2, 3, 2, 2, 2}, {4, -8, 48, 96, 192}, {96, 32, 16, 8, 4}},
        // Reversed runs of every word, read or written backwards, with odd lengths and vector remainders.
        {1, 1, {67}, {-1}, {1}},
        {2, 2, {33}, {2}, {-2}},
        {4, 4, {1001}, {-4}, {4}},
        {4, 4, {7}, {4}, {-4}},
        {8, 8, {19}, {-8}, {8}},
        {8, 4, {18}, {8}, {-8}},
        {16, 8, {5}, {-16}, {16}},
        {3, 1, {11}, {-3}, {3}},
        // Every dimension reversed over 8 dimensions, and a reversed inner line below broadcast ones.
        {4,
         4,
         {3, 1, 2, 3, 1, 2, 3, 5},
         {-720, -720, -360, -120, -120, -60, -20, -4},
         {720, 720, 360, 120, 120, 60, 20, 4}},
        {2, 2, {2, 3, 9}, {0, 0, -2}, {54, 18, 2}},
    };
    std::mt19937_64 rng(7);
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ndim " << c.shape.size() << " itemsize " << c.itemsize);
        check_copy(c, rng);
    }
}

// Random strided views for itemsizes 1, 2, 3, 4, 8, 12 and 16: permuted, gapped, negative and broadcast strides.
TEST(NdCopy, RandomViewsMatchNaiveCopy) {
    struct Layout {
        std::uint16_t itemsize, alignment;
    };
    const Layout layouts[] = {{1, 1}, {2, 2}, {2, 1}, {3, 1}, {4, 4}, {8, 8}, {8, 4}, {12, 4}, {16, 8}, {16, 16}};
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> pick(0, 99);
    for (int round = 0; round < 3000; ++round) {
        const Layout l = layouts[round % std::size(layouts)];
        const std::ptrdiff_t b = l.itemsize;
        CopyCase c{l.itemsize, l.alignment, {}, {}, {}};
        const std::size_t ndim = pick(rng) % 7;
        std::size_t total = 1;
        for (std::size_t k = 0; k < ndim; ++k) {
            const int p = pick(rng);
            // About 3 in 100 extents are 0. A lone dimension otherwise gets odd lengths from 7 to
            // 199, while several get 1 to 6 each, or 1 to 3 above three dimensions, which caps
            // those views at 3^6 = 729 elements.
            const std::size_t e = p < 3 ? 0 : ndim == 1 ? 1 + p * 2 : 1 + p % (ndim > 3 ? 3 : 6);
            c.shape.push_back(e);
            total *= std::max<std::size_t>(e, 1);
        }
        // Destination: a packed or gapped layout in a random dimension order, some dimensions reversed.
        // Source: the same kind of layout, or broadcast dimensions, or arbitrary (even unaligned) strides.
        auto layout = [&](bool destination) {
            Ints strides(ndim);
            std::vector<std::size_t> order(ndim);
            for (std::size_t k = 0; k < ndim; ++k) order[k] = k;
            if (pick(rng) < 60) std::shuffle(order.begin(), order.end(), rng);
            std::ptrdiff_t step = b * (pick(rng) < 70 ? 1 : 2);
            const bool arbitrary = !destination && pick(rng) < 20;
            // Walks the order backwards, so its last dimension gets the smallest stride. With
            // 4-byte elements, shape {2, 3}, order 0, 1 and step 4, dimension 1 gets stride 4, the
            // step grows to 12 and dimension 0 gets 12.
            for (auto k = order.rbegin(); k != order.rend(); ++k) {
                const int p = pick(rng);
                if (arbitrary) {
                    // Gives a byte stride from -3 * b to 3 * b, so elements may overlap. A source
                    // is only read, but overlaps in a destination would make the result depend on
                    // the copy order, so it never takes this branch.
                    strides[*k] = std::ptrdiff_t(pick(rng) % (6 * b + 1)) - 3 * b;
                } else if (!destination && p < 15) {
                    // The step stays as it is, so the remaining dimensions are laid out as if this
                    // one were not there.
                    strides[*k] = 0;
                } else {
                    strides[*k] = p < 30 ? -step : step;
                    // An extent of 0 counts as 1, or every later stride would become 0.
                    step *= std::ptrdiff_t(std::max<std::size_t>(c.shape[*k], 1));
                }
            }
            return strides;
        };
        c.dst_strides = layout(true);
        c.src_strides = pick(rng) < 25 ? c.dst_strides : layout(false);
        SCOPED_TRACE(testing::Message() << "round " << round << " ndim " << ndim << " elements " << total);
        check_copy(c, rng);
        if (HasFatalFailure()) return;
    }
}

TEST(NdCopy, SingleElementLineReadsNoStrides) {
    const std::uint32_t value = 0xdeadbeef;
    std::uint32_t out = 0;
    const Sizes shape = {1};
    const qel::Dtype u32 = element(4, 4), odd = element(3, 1);
    // The stride lists are empty although the shape has one dimension. A line of one element never
    // steps, so no stride may be looked up.
    NdCopier c{
        reinterpret_cast<const std::byte*>(&value), 4, reinterpret_cast<std::byte*>(&out), 4, shape, {}, {}, u32};
    NdCopier::select_fn(u32)(c);
    EXPECT_EQ(out, value);
    out = 0;
    NdCopier untyped{c.src, 4, c.dst, 4, shape, {}, {}, odd};
    NdCopier::copy_untyped(untyped);
    // Only three bytes are copied into a cleared word, so the fourth stays 0; on a little-endian
    // machine that leaves 0xadbeef.
    EXPECT_EQ(out, value & 0xffffff);

    // Two elements do need a stride, and looking up entry 0 of the empty list must panic instead
    // of reading past it.
    const Sizes two = {2};
    NdCopier longer{c.src, 4, c.dst, 4, two, {}, {}, u32};
    EXPECT_EQ(panic_message([&] { NdCopier::select_fn(u32)(longer); }),
              "index out of bounds: the len is 0 but the index is 0");
}

TEST(NdCopy, FillContiguous) {
    std::mt19937_64 rng(3);
    for (std::size_t itemsize : {0, 1, 2, 3, 4, 6, 8, 12, 16, 20}) {
        for (std::size_t n : {0, 1, 2, 5, 17, 100}) {
            const std::size_t pad = 1 + rng() % 7;
            // The extra leading byte puts the value at offset 1 and keeps the buffer non-empty at
            // itemsize 0.
            const Bytes value = random_bytes(itemsize + 1, rng);
            const Bytes before = random_bytes(pad + n * itemsize + 16, rng);
            Bytes expected = before;
            for (std::size_t i = 0; i < n; ++i)
                if (itemsize != 0) std::memcpy(expected.data() + pad + i * itemsize, value.data() + 1, itemsize);
            Bytes out = before;
            fill_contiguous(value.data() + 1, out.data() + pad, n, itemsize);
            EXPECT_EQ(out, expected) << "itemsize " << itemsize << " n " << n;
        }
    }
}

}  // namespace
