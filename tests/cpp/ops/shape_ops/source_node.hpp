// A leaf node for the shape-view tests: distinct element bytes at every index, hints that cover every
// dimension, reads answered as a view, a pooled copy of the box, or written into the caller's buffer; and
// the reference check of a read result against the source elements its indices map to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/node_conformance.hpp"

namespace qel_shape_test {

using namespace qel_test;
using qel_test::node_conformance::CheckOrder;
using qel_test::node_conformance::expect_refusals;
using qel_test::node_conformance::expect_request_checks;
using qel_test::node_conformance::Refusal;
using Index = std::vector<std::uint64_t>;

// Row-major visit of every index of a box of extents.
inline void for_each_index(std::span<const std::uint64_t> extents, const std::function<void(const Index&)>& f) {
    for (std::uint64_t e : extents) {
        if (e == 0) return;
    }
    Index i(extents.size(), 0);
    while (true) {
        f(i);
        std::size_t d = extents.size();
        while (d > 0) {
            --d;
            if (++i[d] < extents[d]) break;
            i[d] = 0;
            if (d == 0) return;
        }
        if (extents.empty()) return;
    }
}

// Hints of n dimensions: blocks of 1, nothing pinned, no weight, row-major.
inline params::ArraySpecDynamic plain_hints(std::size_t n) {
    params::BlockShape block;
    params::Weights weights;
    params::DimOrder order;
    for (std::size_t d = 0; d < n; ++d) {
        block.push(1);
        weights.push(0);
        order.push(static_cast<std::uint8_t>(d));
    }
    return params::ArraySpecDynamic(block, qel::DimBitmap::filled(n, false), 1.0f, weights, order);
}

struct SourceOptions {
    // Answer reads with a pool buffer holding just the box, row-major.
    bool pooled = false;
    std::uint8_t tag = params::SPEC_TAG_LEAF;
    std::optional<params::ArraySpecDynamic> hints;
};

class SourceNode final : public ArrayStorage {
public:
    SourceNode(DimDyn shape, Dtype dtype, std::shared_ptr<NodeStats> stats = nullptr, SourceOptions options = {})
        : shape_(shape),
          dtype_(std::move(dtype)),
          spec_(make_spec(options.hints.value_or(plain_hints(shape.ndim())), options.tag)),
          stats_(std::move(stats)),
          pooled_(options.pooled) {
        const std::size_t n = qel::dimension::size_of(shape_.extents());
        const std::size_t itemsize = dtype_.itemsize();
        bytes_.resize(n * itemsize);
        for (std::size_t l = 0; l < n; ++l) {
            for (std::size_t b = 0; b < itemsize; ++b) bytes_[l * itemsize + b] = element_byte(l, b);
        }
        std::ptrdiff_t s = static_cast<std::ptrdiff_t>(itemsize);
        for (std::size_t d = shape_.ndim(); d-- > 0;) {
            strides_.insert(0, s);
            s *= static_cast<std::ptrdiff_t>(shape_[d]);
        }
    }
    SourceNode(SourceNode&&) = default;
    ~SourceNode() override {
        if (stats_) ++stats_->destroyed;
    }

    // The bytes of the element at a full index: the little-endian linear index plus one, then fillers.
    static std::uint8_t element_byte(std::size_t linear, std::size_t b) {
        return b < 4 ? static_cast<std::uint8_t>((linear + 1) >> (8 * b)) : static_cast<std::uint8_t>(0xA0 ^ b);
    }
    std::vector<std::uint8_t> element(const Index& index) const {
        std::size_t off = 0;
        for (std::size_t d = 0; d < index.size(); ++d) off += index[d] * std::size_t(strides_[d]);
        return {bytes_.begin() + off, bytes_.begin() + off + dtype_.itemsize()};
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, qel::storage::ReadContext& ctx,
                                 StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        if (stats_) {
            ++stats_->reads;
            stats_->requests.emplace_back(ranges.begin(), ranges.end());
            if (out != nullptr) stats_->into_bytes.push_back(out->data().size());
        }
        Index starts, extents;
        for (const Range& r : ranges) {
            starts.push_back(r.start);
            extents.push_back(r.len());
        }
        auto absolute = [&](const Index& i) {
            Index a = i;
            for (std::size_t d = 0; d < a.size(); ++d) a[d] += starts[d];
            return a;
        };
        const std::size_t itemsize = dtype_.itemsize();
        if (out != nullptr) {
            std::span<std::uint8_t> mem = out->data_mut();
            for_each_index(extents, [&](const Index& i) {
                std::ptrdiff_t off = 0;
                for (std::size_t d = 0; d < i.size(); ++d) off += std::ptrdiff_t(i[d]) * out->strides()[d];
                std::memcpy(mem.data() + off, element(absolute(i)).data(), itemsize);
            });
            return StridedBuf::writable(mem.data(), mem.size(), out->strides());
        }
        if (pooled_) {
            Strides box;
            std::ptrdiff_t s = static_cast<std::ptrdiff_t>(itemsize);
            for (std::size_t d = extents.size(); d-- > 0;) {
                box.insert(0, s);
                s *= static_cast<std::ptrdiff_t>(extents[d]);
            }
            auto buf = ctx.pool().get(static_cast<std::size_t>(s), dtype_.alignment());
            std::uint8_t* p = buf.data();
            for_each_index(extents, [&](const Index& i) {
                std::memcpy(p, element(absolute(i)).data(), itemsize);
                p += itemsize;
            });
            return StridedBuf::owned(0, std::move(buf), box);
        }
        std::size_t off = 0;
        for (std::size_t d = 0; d < starts.size(); ++d) off += starts[d] * std::size_t(strides_[d]);
        return StridedBuf::read_only(bytes_.data() + off, bytes_.size() - off, strides_);
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const Dtype& dtype() const override { return dtype_; }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Source"}; }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    static params::ArraySpecOwned make_spec(const params::ArraySpecDynamic& hints, std::uint8_t tag) {
        params::ArraySpecShared shared;
        shared.read_size = {1024, 4096};
        shared.block_size = 512;
        return params::ArraySpecOwned(std::make_shared<const params::ArraySpecShared>(shared), hints, tag);
    }

    DimDyn shape_;
    Dtype dtype_;
    params::ArraySpecOwned spec_;
    std::shared_ptr<NodeStats> stats_;
    bool pooled_;
    Strides strides_;
    std::vector<std::uint8_t> bytes_;
};

inline ArrayStorageAny source(DimDyn shape, Dtype dtype, std::shared_ptr<NodeStats> stats = nullptr,
                              SourceOptions options = {}) {
    return ArrayStorageAny::create(SourceNode(shape, std::move(dtype), std::move(stats), std::move(options)));
}

// A view made by View::create over a fresh source and the view's own arguments; a refused construction fails
// the test.
template <class View, class... Args>
View view_over(DimDyn shape, Dtype dtype, SourceOptions options, std::shared_ptr<NodeStats> stats, Args&&... args) {
    auto made = View::create(source(shape, std::move(dtype), std::move(stats), std::move(options)),
                             std::forward<Args>(args)...);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(made).value();
}

inline const SourceNode& source_of(const ArrayStorageAny& handle) {
    return dynamic_cast<const SourceNode&>(handle.storage());
}

// A node with metadata only, for shapes too large to hold: construction tests of views whose extents
// overflow. It is never read.
class ShapeOnlyNode final : public ArrayStorage {
public:
    ShapeOnlyNode(DimDyn shape, Dtype dtype, std::shared_ptr<NodeStats> stats,
                  std::optional<params::ArraySpecDynamic> hints = std::nullopt)
        : shape_(shape),
          dtype_(std::move(dtype)),
          spec_(std::make_shared<const params::ArraySpecShared>(), hints.value_or(plain_hints(shape.ndim())),
                params::SPEC_TAG_LEAF),
          stats_(std::move(stats)) {}
    ShapeOnlyNode(ShapeOnlyNode&&) = default;
    ~ShapeOnlyNode() override {
        if (stats_) ++stats_->destroyed;
    }

    Result<StridedBuf> read_data(std::span<const Range>, qel::storage::ReadContext&, StridedBuf*) const override {
        qel::panic("a shape-only node is never read");
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const Dtype& dtype() const override { return dtype_; }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "ShapeOnly"}; }

private:
    DimDyn shape_;
    Dtype dtype_;
    params::ArraySpecOwned spec_;
    std::shared_ptr<NodeStats> stats_;
};

inline ArrayStorageAny shape_only(DimDyn shape, Dtype dtype, std::shared_ptr<NodeStats> stats = nullptr,
                                  std::optional<params::ArraySpecDynamic> hints = std::nullopt) {
    return ArrayStorageAny::create(ShapeOnlyNode(shape, std::move(dtype), std::move(stats), std::move(hints)));
}

// Every element of `read` (the box `ranges` of a view) is `element_at(view index)`, and lies inside the memory
// the result gives.
inline void expect_elements(const StridedBuf& read, std::span<const Range> ranges, std::size_t itemsize,
                            const std::function<std::vector<std::uint8_t>(const Index&)>& element_at) {
    ASSERT_EQ(read.ndim(), ranges.size());
    const std::span<const std::uint8_t> mem = read.data();
    Index extents;
    for (const Range& r : ranges) extents.push_back(r.len());
    for_each_index(extents, [&](const Index& i) {
        std::ptrdiff_t off = 0;
        Index at = i;
        for (std::size_t d = 0; d < i.size(); ++d) {
            off += std::ptrdiff_t(i[d]) * read.strides()[d];
            at[d] += ranges[d].start;
        }
        ASSERT_GE(off, 0);
        ASSERT_LE(std::size_t(off) + itemsize, mem.size());
        std::vector<std::uint8_t> got(mem.begin() + off, mem.begin() + off + itemsize);
        EXPECT_EQ(got, element_at(at)) << "at view index [" << fmt::format("{}", fmt::join(at, ", ")) << "]";
    });
}

// Every element of `read` (the box `ranges` of a view) is the source element at map(view index).
inline void expect_box(const StridedBuf& read, std::span<const Range> ranges, const SourceNode& src,
                       const std::function<Index(const Index&)>& map) {
    expect_elements(read, ranges, src.dtype().itemsize(), [&](const Index& at) { return src.element(map(at)); });
}

// The source index that NumPy's broadcast_to shows at a view index: dimensions aligned at the end,
// length-1 source dimensions repeated.
inline Index broadcast_to_index(const Index& view_index, std::span<const std::uint64_t> source_shape) {
    const std::size_t k = view_index.size() - source_shape.size();
    Index s(source_shape.size());
    for (std::size_t d = 0; d < s.size(); ++d) s[d] = source_shape[d] == 1 ? 0 : view_index[d + k];
    return s;
}

// Fresh caller memory for a box, laid out in `order` (outermost first) with `pad` spare elements after
// each line of every dimension, so that strides differ from the box's own; filled with 0xEE.
struct CallerBuf {
    std::vector<std::uint8_t> mem;
    Strides strides;

    CallerBuf(std::span<const std::uint64_t> extents, std::size_t itemsize, std::vector<std::size_t> order,
              std::size_t pad = 1) {
        for (std::size_t d = 0; d < extents.size(); ++d) strides.push(0);
        std::ptrdiff_t s = static_cast<std::ptrdiff_t>(itemsize);
        for (std::size_t k = order.size(); k-- > 0;) {
            strides[order[k]] = s;
            s *= static_cast<std::ptrdiff_t>(extents[order[k]] + pad);
        }
        mem.assign(static_cast<std::size_t>(s), 0xEE);
    }
    StridedBuf view() { return StridedBuf::writable(mem.data(), mem.size(), strides); }
};

// Reads `box` of `node` without a caller's buffer, then into caller buffers laid out row-major and reversed
// (with padding, so that their strides differ from the box's own), and checks every element each time; a
// read into a caller's buffer returns a writable view of exactly that memory with its strides.
template <class Node>
void check_reads(const Node& node, std::span<const Range> box, std::size_t itemsize,
                 const std::function<std::vector<std::uint8_t>(const Index&)>& element_at,
                 qel::storage::ReadContext& ctx) {
    auto read = node.read_data(box, ctx, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    expect_elements(*read, box, itemsize, element_at);

    Index extents;
    for (const Range& r : box) extents.push_back(r.len());
    std::vector<std::size_t> row_major(box.size()), reversed(box.size());
    for (std::size_t d = 0; d < box.size(); ++d) {
        row_major[d] = d;
        reversed[d] = box.size() - 1 - d;
    }
    for (std::size_t pad : {0, 1}) {
        for (const auto& order : {row_major, reversed}) {
            CallerBuf caller(extents, itemsize, order, pad);
            StridedBuf out = caller.view();
            auto into = node.read_data(box, ctx, &out);
            ASSERT_TRUE(into.has_value()) << into.error().message();
            EXPECT_FALSE(into->is_read_only());
            EXPECT_FALSE(into->is_owned());
            EXPECT_EQ(into->data().data(), caller.mem.data());
            EXPECT_EQ(into->strides(), caller.strides);
            expect_elements(*into, box, itemsize, element_at);
        }
    }
}

template <class Node>
void check_reads(const Node& node, std::span<const Range> box, const SourceNode& src,
                 const std::function<Index(const Index&)>& map, qel::storage::ReadContext& ctx) {
    check_reads(node, box, src.dtype().itemsize(), [&](const Index& at) { return src.element(map(at)); }, ctx);
}

// Every box of a shape with extents up to 4: all ranges per dimension (empty ones included) when the shape is
// small, else a spread of them; the first box is the whole shape.
inline std::vector<std::vector<Range>> sample_boxes(std::span<const std::uint64_t> shape, std::size_t limit = 400) {
    std::vector<std::vector<Range>> per_dim;
    for (std::uint64_t e : shape) {
        std::vector<Range> ranges;
        for (std::uint64_t a = 0; a <= e; ++a) {
            for (std::uint64_t b = a; b <= e; ++b) ranges.push_back({a, b});
        }
        // The whole range first.
        std::stable_partition(ranges.begin(), ranges.end(), [e](const Range& r) { return r.start == 0 && r.end == e; });
        per_dim.push_back(std::move(ranges));
    }
    std::uint64_t total = 1;
    for (const auto& r : per_dim) total *= r.size();
    std::vector<std::vector<Range>> boxes;
    const std::uint64_t stride = total <= limit ? 1 : total / limit + 1;
    for (std::uint64_t k = 0; k < total; k += stride) {
        std::vector<Range> box;
        std::uint64_t rest = k;
        for (std::size_t d = per_dim.size(); d-- > 0;) {
            box.insert(box.begin(), per_dim[d][rest % per_dim[d].size()]);
            rest /= per_dim[d].size();
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
}

inline std::vector<Range> full_box(std::span<const std::uint64_t> shape) {
    std::vector<Range> box;
    for (std::uint64_t e : shape) box.push_back({0, e});
    return box;
}

inline std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The elements of a read of an i32 source, row-major: each is its source element's linear index plus one.
inline std::vector<std::int32_t> values_i32(const StridedBuf& read, std::span<const Range> box) {
    std::vector<std::int32_t> values;
    Index extents;
    for (const Range& r : box) extents.push_back(r.len());
    for_each_index(extents, [&](const Index& i) {
        std::ptrdiff_t off = 0;
        for (std::size_t d = 0; d < i.size(); ++d) off += std::ptrdiff_t(i[d]) * read.strides()[d];
        std::int32_t v = 0;
        std::memcpy(&v, read.data().data() + off, 4);
        values.push_back(v);
    });
    return values;
}

// Element types of every copy kernel: 1, 2, 4 bytes, 8 bytes at alignments 4 and 8, 16 bytes, and a 3-byte
// struct for the byte-wise kernel.
inline std::vector<Dtype> kernel_dtypes() {
    return {Dtype::scalar(qel::ScalarKind::U8),
            Dtype::scalar(qel::ScalarKind::I16),
            Dtype::scalar(qel::ScalarKind::F32),
            Dtype::scalar(qel::ScalarKind::ComplexF32),
            Dtype::scalar(qel::ScalarKind::F64),
            Dtype::scalar(qel::ScalarKind::ComplexF64),
            Dtype::new_struct({qel::dtype::Field{"a", 0, Dtype::scalar(qel::ScalarKind::U8)},
                               qel::dtype::Field{"b", 1, Dtype::scalar(qel::ScalarKind::I16)}},
                              {}, 3, qel::Alignment::of(1))
                .value()};
}

}  // namespace qel_shape_test
