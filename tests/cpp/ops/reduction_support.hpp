// Test sources and helpers for the reduction nodes and driver: a typed source whose tile extents, memory layout
// and read results are chosen by the test, which records the boxes it is asked for and can fail one read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/ops/reduction.hpp"
#include "qel/src/ops/reduction_arg.hpp"
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "qel/src/ops/reduction_var.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/iter.hpp"
#include "tests/cpp/support/panic.hpp"
#include "tests/cpp/support/read.hpp"

namespace qel_test::reduction {

using qel::DimDyn;
using qel::Range;
using qel::Ranges;
using qel::ops::reduction::Typed;
using qel::storage::ReadContext;
using qel::storage::any::ArrayStorageAny;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;
namespace params = qel::storage::params;

// The nodes by their display names, I a typed input.
#define QEL_TEST_REDUCTION_NODE_(NAME) \
    template <class I>                 \
    using NAME = qel::ops::reduction::Reduction<I, qel::ops::reduction::NAME##Kernel>;
QEL_TEST_REDUCTION_NODE_(Sum)
QEL_TEST_REDUCTION_NODE_(Mean)
QEL_TEST_REDUCTION_NODE_(Product)
QEL_TEST_REDUCTION_NODE_(Max)
QEL_TEST_REDUCTION_NODE_(Min)
QEL_TEST_REDUCTION_NODE_(All)
QEL_TEST_REDUCTION_NODE_(Any)
QEL_TEST_REDUCTION_NODE_(ArgMax)
QEL_TEST_REDUCTION_NODE_(ArgMin)
#undef QEL_TEST_REDUCTION_NODE_
using U64s = std::vector<std::uint64_t>;

using qel_test::make_ctx;
using qel_test::read_all;

struct SourceStats {
    int reads = 0;
    int destroyed = 0;
    std::vector<std::vector<Range>> requests;
};

// Where a source keeps its elements and what its reads return.
struct Layout {
    // The extents the read-size heuristic gives for a tile (the block shape, with a read size of their
    // product); empty: the whole array in one tile.
    U64s tile;
    // Memory order of the dimensions, outermost first; empty: row-major.
    std::vector<std::uint8_t> memory_order;
    // Elements lie `gap` element sizes apart in memory.
    std::size_t gap = 1;
    // The last dimension runs backwards in memory (a negative stride).
    bool flip_last = false;
    // Reads answer with pooled copies (in the same relative layout, at a start offset) instead of views.
    bool pooled = false;
};

inline Layout tiled(U64s tile) {
    Layout layout;
    layout.tile = std::move(tile);
    return layout;
}

// A source of elements of type T, given in row-major order; its hints are fresh leaf hints over the tile
// extents unless the test sets them.
template <class T>
class Source final : public qel::storage::ArrayStorage {
public:
    Source(U64s shape, std::vector<T> values, Layout layout = {}, std::shared_ptr<SourceStats> stats = nullptr)
        : shape_(shape),
          layout_(std::move(layout)),
          stats_(stats ? std::move(stats) : std::make_shared<SourceStats>()) {
        const std::size_t ndim = shape.size();
        std::uint64_t n = 1;
        for (std::uint64_t e : shape) n *= e;
        EXPECT_EQ(values.size(), n) << "one value per element";
        std::vector<std::uint8_t> order = layout_.memory_order;
        if (order.empty()) {
            for (std::size_t d = 0; d < ndim; ++d) order.push_back(static_cast<std::uint8_t>(d));
        }
        for (std::size_t d = 0; d < ndim; ++d) strides_.push(0);
        std::ptrdiff_t s = static_cast<std::ptrdiff_t>(sizeof(T) * layout_.gap);
        for (std::size_t k = order.size(); k-- > 0;) {
            strides_[order[k]] = s;
            s *= static_cast<std::ptrdiff_t>(std::max<std::uint64_t>(shape[order[k]], 1));
        }
        memory_.assign(static_cast<std::size_t>(s) + 64, 0xee);
        origin_ = 0;
        if (layout_.flip_last && ndim > 0 && shape[ndim - 1] > 0) {
            origin_ = static_cast<std::size_t>((shape[ndim - 1] - 1) * strides_[ndim - 1]);
            strides_[ndim - 1] = -strides_[ndim - 1];
        }
        for (std::uint64_t lin = 0; lin < n; ++lin) {
            std::memcpy(memory_.data() + offset_of_linear(lin), &values[lin], sizeof(T));
        }

        params::ArraySpecShared shared;
        U64s tile = layout_.tile.empty() ? shape : layout_.tile;
        std::uint64_t tile_elements = 1;
        params::ArraySpecDynamic hints;
        for (std::size_t d = 0; d < ndim; ++d) {
            const std::uint64_t t = std::max<std::uint64_t>(tile[d], 1);
            hints.block_shape.push(static_cast<std::uint32_t>(t));
            hints.weights.push(0);
            hints.layout_order.push(order[d]);
            tile_elements *= t;
        }
        hints.fixed_dims = qel::DimBitmap::filled(ndim, false);
        hints = params::ArraySpecDynamic(hints.block_shape, hints.fixed_dims, 1.0f, hints.weights, hints.layout_order);
        shared.read_size = {tile_elements * sizeof(T), tile_elements * sizeof(T)};
        shared.block_size = tile_elements * sizeof(T);
        spec_.emplace(std::make_shared<const params::ArraySpecShared>(shared), hints, params::SPEC_TAG_LEAF);
    }
    Source(Source&&) = default;
    ~Source() override {
        if (stats_) ++stats_->destroyed;
    }

    // Read number (1-based) that fails with an Io error; 0 never.
    int fail_at_read = 0;

    const std::shared_ptr<SourceStats>& stats() const { return stats_; }
    params::ArraySpecDynamic& hints() { return spec_->dynamic_mut(); }

    qel::Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        ++stats_->reads;
        stats_->requests.emplace_back(ranges.begin(), ranges.end());
        if (stats_->reads == fail_at_read) return qel::make_error(qel::ErrorKind::Io, "IO error: injected");
        std::size_t offset = origin_;
        for (std::size_t d = 0; d < ranges.size(); ++d) {
            offset += static_cast<std::size_t>(ranges[d].start) * static_cast<std::size_t>(strides_[d]);
        }
        EXPECT_EQ(out, nullptr) << "the reduction driver reads tiles without a destination";
        if (!layout_.pooled) {
            return StridedBuf::read_only(memory_.data() + offset, memory_.size() - offset, strides_);
        }
        // A pooled copy of the whole memory from the box's first element on, 24 bytes into the buffer.
        constexpr std::size_t START = 24;
        auto buf = ctx.pool().get(START + memory_.size(), qel::Alignment::of(alignof(T)));
        std::memcpy(buf.data() + START, memory_.data(), memory_.size());
        return StridedBuf::owned(START + offset, std::move(buf), strides_);
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const qel::Dtype& dtype() const override { return qel::element_type::dtype_of<T>(); }
    params::ArraySpec spec() const override { return spec_->as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Source"}; }

private:
    std::size_t offset_of_linear(std::uint64_t lin) const {
        std::size_t off = origin_;
        for (std::size_t d = shape_.size(); d-- > 0;) {
            const std::uint64_t e = shape_[d];
            off += static_cast<std::size_t>((lin % e) * static_cast<std::uint64_t>(strides_[d]));
            lin /= e;
        }
        return off;
    }

    DimDyn shape_;
    Layout layout_;
    std::shared_ptr<SourceStats> stats_;
    Strides strides_;
    std::vector<std::uint8_t> memory_;
    std::size_t origin_ = 0;
    std::optional<params::ArraySpecOwned> spec_;
};

template <class T>
Typed<T> typed(Source<T> source) {
    auto t = Typed<T>::create(ArrayStorageAny::create(std::move(source)));
    EXPECT_TRUE(t.has_value());
    return std::move(t).value();
}

// The region `ranges` of a buffer read with `extents`, as row-major values.
template <class T>
std::vector<T> values_of(const StridedBuf& buf, std::span<const std::size_t> extents) {
    std::vector<T> out;
    std::size_t n = 1;
    for (std::size_t e : extents) n *= e;
    const std::uint8_t* base = buf.data().data();
    for (std::size_t lin = 0; lin < n; ++lin) {
        std::size_t rest = lin;
        std::ptrdiff_t off = 0;
        for (std::size_t d = extents.size(); d-- > 0;) {
            off += static_cast<std::ptrdiff_t>(rest % extents[d]) * buf.strides()[d];
            rest /= extents[d];
        }
        T v;
        std::memcpy(&v, base + off, sizeof(T));
        out.push_back(v);
    }
    return out;
}

template <class T>
std::uint64_t bits_of(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, std::min(sizeof(T), sizeof(b)));
    return b;
}

}  // namespace qel_test::reduction
