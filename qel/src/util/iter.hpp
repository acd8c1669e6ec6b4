// Ordered n-dimensional iteration over a box of u64 indices (row-major), with extensions that follow each step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::util::iter {

using Indices = ArrayVec<std::uint64_t, NDIM_MAX>;

[[noreturn]] void new_with_begin_fail();

}  // namespace qel::util::iter

namespace qel::util::iter::nd {

// An extension sees every move of the index:
//   bool check_ndim(size_t ndim) const;        whether it fits ndim dimensions
//   void on_step(size_t k, u64 index_k);       dimension k has just advanced by one
//   void on_reset(size_t k, u64 index_k, u64 length_k);  dimension k has just wrapped back to its begin
struct NoExt {
    bool check_ndim(std::size_t) const { return true; }
    void on_step(std::size_t, std::uint64_t) {}
    void on_reset(std::size_t, std::uint64_t, std::uint64_t) {}
};

// Two extensions driven together.
template <class A, class B>
struct ExtPair {
    A first;
    B second;

    bool check_ndim(std::size_t ndim) const { return first.check_ndim(ndim) && second.check_ndim(ndim); }
    void on_step(std::size_t k, std::uint64_t index_k) {
        first.on_step(k, index_k);
        second.on_step(k, index_k);
    }
    void on_reset(std::size_t k, std::uint64_t index_k, std::uint64_t length_k) {
        first.on_reset(k, index_k, length_k);
        second.on_reset(k, index_k, length_k);
    }
};

// Visits every index of begin..end, the last dimension fastest:
//   for (auto it = NdIter<E>::new_with_begin(b, e, ext); !it.done(); it.advance()) { it.index(); it.ext(); }
template <class E = NoExt>
class NdIter {
public:
    static NdIter new_with_begin(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end, E ext) {
        const std::size_t ndim = begin.size();
        bool ok = end.size() == ndim && ndim <= NDIM_MAX && ext.check_ndim(ndim);
        for (std::size_t k = 0; ok && k < ndim; ++k) ok = begin[k] <= end[k];
        if (!ok) [[unlikely]]
            new_with_begin_fail();
        NdIter it(std::move(ext));
        it.done_ = false;
        for (std::size_t k = 0; k < ndim; ++k) {
            const std::uint64_t len = end[k] - begin[k];
            it.lengths_.push(len);
            it.counters_.push(len);
            it.index_.push(begin[k]);
            // Any zero extent, not a zero product: the product of large extents can wrap to 0.
            if (len == 0) it.done_ = true;
        }
        return it;
    }

    bool done() const { return done_; }
    std::size_t ndim() const { return index_.size(); }
    const Indices& index() const { return index_; }
    const Indices& lengths() const { return lengths_; }
    const E& ext() const { return ext_; }
    E& ext() { return ext_; }

    // Moves to the next index; with no dimensions the single step is followed by done.
    void advance() {
        if (done_) return;
        for (std::size_t k = index_.size(); k-- > 0;) {
            if (--counters_[k] != 0) {
                ++index_[k];
                ext_.on_step(k, index_[k]);
                return;
            }
            index_[k] -= lengths_[k] - 1;
            counters_[k] = lengths_[k];
            ext_.on_reset(k, index_[k], lengths_[k]);
        }
        done_ = true;
    }

private:
    explicit NdIter(E ext) : ext_(std::move(ext)) {}

    Indices lengths_;
    Indices counters_;  // steps left in each dimension before it wraps, the current one included
    Indices index_;
    E ext_;
    bool done_ = true;
};

}  // namespace qel::util::iter::nd

namespace qel::util::iter::block {

// The index is a block index of a grid of equal blocks; each step also gives, per dimension, where the element
// box starts inside the block and how many of its elements the box covers.
class NdIterExtBlockOffsetSize {
public:
    struct DimRecord {
        std::uint64_t first_block;
        std::uint64_t first_offset;
        std::uint64_t first_size;
        std::uint64_t last_block;
        std::uint64_t last_offset;
        std::uint64_t last_size;
    };

    // For the element box begin..end in blocks of block_shape.
    static NdIterExtBlockOffsetSize make(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                                         std::span<const std::uint64_t> block_shape);

    const Indices& block_shape() const { return block_shape_; }
    const Indices& offset() const { return offset_; }
    const Indices& size() const { return size_; }
    const ArrayVec<DimRecord, NDIM_MAX>& records() const { return records_; }

    bool check_ndim(std::size_t ndim) const {
        return block_shape_.size() == ndim && records_.size() == ndim && offset_.size() == ndim && size_.size() == ndim;
    }
    void on_step(std::size_t k, std::uint64_t index_k) {
        const DimRecord& r = records_[k];
        enter_block(k, index_k == r.last_block, r.last_offset, r.last_size);
    }
    void on_reset(std::size_t k, std::uint64_t index_k, std::uint64_t) {
        const DimRecord& r = records_[k];
        enter_block(k, index_k == r.first_block, r.first_offset, r.first_size);
    }

private:
    // Dimension k enters a block: the box's edge block (at_edge) covers only its part of the box, any other
    // block the whole block from 0.
    void enter_block(std::size_t k, bool at_edge, std::uint64_t edge_offset, std::uint64_t edge_size) {
        if (at_edge) {
            offset_[k] = edge_offset;
            size_[k] = edge_size;
        } else {
            offset_[k] = 0;
            size_[k] = block_shape_[k];
        }
    }

    Indices block_shape_;
    ArrayVec<DimRecord, NDIM_MAX> records_;
    Indices offset_;
    Indices size_;
};

}  // namespace qel::util::iter::block

namespace qel::util::iter::strides {

// A running byte offset per operand from per-dimension byte strides; all arithmetic wraps (strides may be
// negative, held in two's complement).
template <std::size_t N>
class NdIterExtStridesOffsetMulti {
public:
    using Strides = ArrayVec<std::size_t, NDIM_MAX>;

    NdIterExtStridesOffsetMulti() = default;
    // Each operand's strides (one per dimension) and starting offset.
    explicit NdIterExtStridesOffsetMulti(const std::array<std::span<const std::ptrdiff_t>, N>& strides,
                                         const std::array<std::size_t, N>& start = {})
        : offsets_(start) {
        for (std::size_t i = 0; i < N; ++i) {
            QEL_ASSERT(strides[i].size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
            for (std::ptrdiff_t s : strides[i]) strides_[i].push(static_cast<std::size_t>(s));
        }
    }

    const std::array<std::size_t, N>& offsets() const { return offsets_; }
    std::size_t offset(std::size_t i) const { return offsets_[i]; }

    bool check_ndim(std::size_t ndim) const {
        for (const Strides& s : strides_)
            if (s.size() != ndim) return false;
        return true;
    }
    void on_step(std::size_t k, std::uint64_t) {
        for (std::size_t i = 0; i < N; ++i) offsets_[i] += strides_[i][k];
    }
    void on_reset(std::size_t k, std::uint64_t, std::uint64_t length_k) {
        for (std::size_t i = 0; i < N; ++i) offsets_[i] -= (length_k - 1) * strides_[i][k];
    }

private:
    std::array<Strides, N> strides_{};
    std::array<std::size_t, N> offsets_{};
};

// The same for one operand, with the offset's unsigned type as a parameter.
template <class Off = std::size_t>
class NdIterExtStridesOffset {
    static_assert(std::is_unsigned_v<Off>, "offsets wrap: an unsigned type");

public:
    NdIterExtStridesOffset() = default;
    template <class S>
        requires(sizeof(S) <= sizeof(Off))
    explicit NdIterExtStridesOffset(std::span<const S> strides, Off start = 0) : offset_(start) {
        QEL_ASSERT(strides.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
        for (S s : strides) strides_.push(static_cast<Off>(s));
    }

    Off offset() const { return offset_; }

    bool check_ndim(std::size_t ndim) const { return strides_.size() == ndim; }
    void on_step(std::size_t k, std::uint64_t) { offset_ += strides_[k]; }
    void on_reset(std::size_t k, std::uint64_t, std::uint64_t length_k) {
        offset_ -= static_cast<Off>(length_k - 1) * strides_[k];
    }

private:
    ArrayVec<Off, NDIM_MAX> strides_;
    Off offset_ = 0;
};

}  // namespace qel::util::iter::strides

namespace qel::util::iter::nd {

// Collects the index range and an extension, then makes the iterator.
template <class E = NoExt>
class NdIterBuilder {
public:
    NdIterBuilder(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end)
        requires std::is_same_v<E, NoExt>
        : begin_(begin), end_(end) {}

    // Adds the block extension for the element box begin..end; the builder's own range stays.
    NdIterBuilder<block::NdIterExtBlockOffsetSize> with_block_offset_size_ext(
        std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
        std::span<const std::uint64_t> block_shape) const {
        return NdIterBuilder<block::NdIterExtBlockOffsetSize>(
            begin_, end_, block::NdIterExtBlockOffsetSize::make(begin, end, block_shape));
    }

    NdIter<E> build() const { return NdIter<E>::new_with_begin(begin_, end_, ext_); }

    const Indices& begin() const { return begin_; }
    const Indices& end() const { return end_; }
    const E& ext() const { return ext_; }

private:
    template <class>
    friend class NdIterBuilder;

    NdIterBuilder(const Indices& begin, const Indices& end, E ext) : begin_(begin), end_(end), ext_(std::move(ext)) {}

    Indices begin_;
    Indices end_;
    E ext_{};
};

}  // namespace qel::util::iter::nd
