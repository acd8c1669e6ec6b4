// Array parameters (a caller's block layout and codec choices) and every node's spec with its layout hints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "qel/src/codec/params.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"
#include "qel/src/util/bitmap.hpp"
#include "qel/src/util/cpu_cache.hpp"
#include "qel/src/util/scale.hpp"

namespace qel::storage::params {

using util::ScaleWeight;
using BlockShape = ArrayVec<std::uint32_t, NDIM_MAX>;
using Weights = ArrayVec<ScaleWeight, NDIM_MAX>;
using DimOrder = ArrayVec<std::uint8_t, NDIM_MAX>;

// Spec tags: derived nodes, compact block storage, plain and scalar leaves. Only the NumPy read-out reads them.
inline constexpr std::uint8_t SPEC_TAG_DERIVED = 0;
inline constexpr std::uint8_t SPEC_TAG_COMPACT = 1;
inline constexpr std::uint8_t SPEC_TAG_LEAF = 2;

// The preferred byte range of one read region.
struct ReadSize {
    std::uint64_t min = 1;
    std::uint64_t max = 1;

    friend bool operator==(const ReadSize&, const ReadSize&) = default;
};

// The settings shared along a graph; made by `ArrayParams::into_spec` only, then immutable.
struct ArraySpecShared {
    ReadSize read_size;
    std::uint64_t block_size = 1;
    codec::EncoderParams encoder;

    friend bool operator==(const ArraySpecShared&, const ArraySpecShared&) = default;
};

// One input's block layout, borrowed from its hints.
struct BlockLayout {
    std::span<const std::uint32_t> block_shape;
    DimBitmap fixed_dims;
};

struct BlockLayoutOwned {
    BlockShape block_shape;
    DimBitmap fixed_dims;

    friend bool operator==(const BlockLayoutOwned&, const BlockLayoutOwned&) = default;
};

// One input's element-wise hints, borrowed from its hints.
struct ElementwiseHints {
    float cost = 1.0f;
    std::span<const ScaleWeight> weights;
    std::span<const std::uint8_t> layout_order;
};

struct ElementwiseHintsOwned {
    float cost = 1.0f;
    Weights weights;
    DimOrder layout_order;
};

// A node's layout hints, a plain value.
struct ArraySpecDynamic {
    BlockShape block_shape;
    float elementwise_cost = 1.0f;
    DimBitmap fixed_dims;
    Weights weights;
    // The layout order stably sorted by ascending weight.
    DimOrder scale_order;
    // Outermost first; the identity is row-major.
    DimOrder layout_order;

    ArraySpecDynamic() = default;
    // Stores the five values unchanged and derives the scale order; no other validation.
    ArraySpecDynamic(BlockShape block_shape, DimBitmap fixed_dims, float cost, Weights weights, DimOrder layout_order);
    ArraySpecDynamic(const BlockLayoutOwned& layout, const ElementwiseHintsOwned& hints);

    // Stacks one element-wise operation of cost x: the cost grows and every weight shrinks by the old share.
    void add_elementwise_cost(float x);

    BlockLayout block_layout() const { return {block_shape, fixed_dims}; }
    ElementwiseHints elementwise_hints() const { return {elementwise_cost, weights, layout_order}; }

    friend bool operator==(const ArraySpecDynamic&, const ArraySpecDynamic&) = default;
};

class ArraySpecOwned;

// The borrowed spec a node answers `spec()` with: small, passed by value, lives no longer than the node.
class ArraySpec {
public:
    ArraySpec(const std::shared_ptr<const ArraySpecShared>& shared, const ArraySpecDynamic& dynamic, std::uint8_t tag)
        : shared_(&shared), dynamic_(&dynamic), tag_(tag) {}
    // A borrowed spec must not outlive its parts.
    ArraySpec(std::shared_ptr<const ArraySpecShared>&&, const ArraySpecDynamic&, std::uint8_t) = delete;
    ArraySpec(const std::shared_ptr<const ArraySpecShared>&, ArraySpecDynamic&&, std::uint8_t) = delete;

    const std::shared_ptr<const ArraySpecShared>& shared() const { return *shared_; }
    const ArraySpecDynamic& dynamic() const { return *dynamic_; }
    std::uint8_t tag() const { return tag_; }

    const BlockShape& block_shape() const { return dynamic_->block_shape; }
    std::uint64_t block_size() const { return (*shared_)->block_size; }
    ReadSize read_size() const { return (*shared_)->read_size; }

    // Shares the shared part (its count goes up) and copies the hints and the tag.
    ArraySpecOwned to_owned() const;

    // The shape of one read region over `region` of a node of shape `whole`: the block shape scaled
    // toward the read size. D is a fixed-rank `Dim<N>` or the run-time rank `DimDyn`.
    template <class D>
    D read_shape_heuristic(std::span<const std::uint64_t> region, std::span<const std::uint64_t> whole,
                           std::uint16_t itemsize) const {
        return read_shape_heuristic<D>(region, whole, itemsize, read_size());
    }
    // The same toward `bytes` instead of the node's own read size (a caller that knows better, such as a read-out of a
    // costly node).
    template <class D>
    D read_shape_heuristic(std::span<const std::uint64_t> region, std::span<const std::uint64_t> whole,
                           std::uint16_t itemsize, ReadSize bytes) const;

private:
    const std::shared_ptr<const ArraySpecShared>* shared_;
    const ArraySpecDynamic* dynamic_;
    std::uint8_t tag_;
};

// An owned spec: copying it shares the shared part.
class ArraySpecOwned {
public:
    ArraySpecOwned(std::shared_ptr<const ArraySpecShared> shared, ArraySpecDynamic dynamic, std::uint8_t tag)
        : shared_(std::move(shared)), dynamic_(dynamic), tag_(tag) {}

    const std::shared_ptr<const ArraySpecShared>& shared() const { return shared_; }
    const ArraySpecDynamic& dynamic() const { return dynamic_; }
    // Leaf constructors adjust the hints of a fresh spec (cost, layout order) before publishing it.
    ArraySpecDynamic& dynamic_mut() { return dynamic_; }
    std::uint8_t tag() const { return tag_; }

    const BlockShape& block_shape() const { return dynamic_.block_shape; }
    std::uint64_t block_size() const { return shared_->block_size; }
    ReadSize read_size() const { return shared_->read_size; }

    ArraySpec as_spec() const { return ArraySpec(shared_, dynamic_, tag_); }

private:
    std::shared_ptr<const ArraySpecShared> shared_;
    ArraySpecDynamic dynamic_;
    std::uint8_t tag_;
};

inline ArraySpecOwned ArraySpec::to_owned() const { return ArraySpecOwned(*shared_, *dynamic_, tag_); }

// A caller's optional choices for the block layout and the codec of an array. A plain value.
class ArrayParams {
public:
    ArrayParams() = default;

    const std::optional<BlockShape>& block_shape() const { return block_shape_; }
    std::optional<std::uint64_t> block_size() const { return block_size_; }
    const std::optional<ReadSize>& read_size() const { return read_size_; }
    const std::optional<DimBitmap>& block_shape_fixed_dims() const { return block_shape_fixed_dims_; }
    const std::optional<codec::EncoderParams>& encoder() const { return encoder_; }
    std::optional<codec::Codec> codec() const { return codec_; }

    // More than 8 extents is a fatal stop.
    ArrayParams& block_shape(std::span<const std::uint32_t> extents);
    // Any value, 0 included (`tune` raises 0 to 1).
    ArrayParams& block_size(std::uint64_t bytes) {
        block_size_ = bytes;
        return *this;
    }
    // One flag per dimension, true = pinned; more than 8 is a fatal stop.
    ArrayParams& block_shape_fixed_dims(std::span<const bool> fixed);
    // min raised to 1, then max raised to min.
    ArrayParams& read_size(std::uint64_t min, std::uint64_t max);
    // Creates default encoder settings when there are none.
    ArrayParams& codec(codec::Codec codec);
    // Create default encoder settings when there are none, then set them; a refusal keeps the earlier value.
    Result<void> level(std::int32_t level);
    Result<void> filters(std::span<const codec::filter::Filter> filters);

    // Completes and checks the parameters against a shape and an element type; on failure nothing changes.
    Result<void> tune(std::span<const std::uint64_t> shape, const Dtype& dtype);
    Result<void> tune(std::span<const std::uint64_t> shape, const Dtype& dtype,
                      const util::cpu_cache::CacheSizes& caches);

    // The owned spec of a new leaf node: tuned parameters, fresh hints (cost 1.0, weights 0, row-major).
    Result<ArraySpecOwned> into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype, std::uint8_t tag) const;
    Result<ArraySpecOwned> into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype, std::uint8_t tag,
                                     const util::cpu_cache::CacheSizes& caches) const;

    // A leaf has no layout preference of its own: without pinned dimensions, none is pinned and every block
    // extent is left to `into_spec` (extent 1 where no block shape was given).
    ArrayParams& leaf_defaults(std::size_t ndim);

    // Fills every unset field from an existing node's spec, so re-compacting inherits the source's layout.
    void override_from_spec(ArraySpec spec);
    template <class Node>
    void override_from_storage(const Node& node) {
        override_from_spec(node.spec());
    }

    friend bool operator==(const ArrayParams&, const ArrayParams&) = default;

private:
    std::optional<BlockShape> block_shape_;
    std::optional<std::uint64_t> block_size_;
    std::optional<ReadSize> read_size_;
    std::optional<DimBitmap> block_shape_fixed_dims_;
    std::optional<codec::EncoderParams> encoder_;
    std::optional<codec::Codec> codec_;
};

// The block-shape derivation of `tune`: every scalable dimension (entering with extent 1) grows, innermost
// first, toward `target` elements per block in multiples of a power-of-two granule that pad the array little.
BlockShape scale_block_shape(std::span<const std::uint32_t> block_shape, std::span<const bool> scalable,
                             std::uint64_t target, std::span<const std::uint64_t> shape);

// A ratio as a weight: 0 at or below 0, 65535 at or above 1, otherwise rounded and never 0.
ScaleWeight weight_from_ratio(double ratio);

BlockLayoutOwned combine_block_layout(std::span<const BlockLayout> inputs);
// Whether hints say their node repeats dimension d: a broadcast weighs its stretched dimensions most, since a read
// costs what one element of them costs at any extent, and no combination of hints reaches that weight.
bool repeats_dim(std::span<const ScaleWeight> weights, std::size_t d);
// The block layout of an element-wise node, from its operands' hints: an operand that repeats a dimension (a broadcast)
// is read at little cost in any region, so it leaves the layout to the operands that repeat none, where there are
// some. A statistic repeated down a column store would otherwise widen the store's reads across its columns.
BlockLayoutOwned combine_operand_layouts(std::span<const ArraySpecDynamic* const> operands);
ElementwiseHintsOwned combine_elementwise_hints(std::span<const ElementwiseHints> inputs);
// `shares` scale each input's cost (concatenate and stack weigh inputs by their part of the output).
ElementwiseHintsOwned combine_select_hints(std::span<const ElementwiseHints> inputs, std::span<const double> shares);
// The layout order of the costliest input, the earliest on equal costs.
DimOrder max_cost_layout_order(std::span<const ElementwiseHints> inputs);
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const std::uint8_t> layout_order);
// Inserts d before the first entry greater than d, or at the end; entries are not renumbered.
void read_layout_order_insert_dont_care_dim(DimOrder& layout_order, std::size_t d);

// `extents` (a read's or a tile's) grown to whole blocks of `block_shape` (clipped to `shape`), or none where that
// outgrows `bound` bytes of `itemsize`. Dimensions past the block shape's stay as they are.
std::optional<DimDyn> whole_blocks(DimDyn extents, std::span<const std::uint32_t> block_shape,
                                   std::span<const std::uint64_t> shape, std::uint16_t itemsize, std::uint64_t bound);

// A band: a box of a stored table whose blocks stay decoded while the reads inside it take their pieces, as large as
// its bytes let it be, so that each block under it is decoded once per band. Grows `extents` (of elements of
// `itemsize` bytes) into one of at most `bound` bytes: along `order` (outermost first) from its innermost dimension
// outwards, each to the largest multiple of `step[d]` that the bound lets it take (one step at least), clipped to
// `whole[d]`, until one stays short of its whole. A dimension already at its whole is passed over; none shrinks.
// Reductions (their reads, their tiles of whole runs, their reads grown along the kept dimensions) and read-outs (the
// regions of a costly node over blocks past the bound) plan their bands with it.
void grow_band(std::span<std::uint64_t> extents, std::span<const std::uint8_t> order,
               std::span<const std::uint64_t> whole, std::span<const std::uint64_t> step, std::uint64_t itemsize,
               std::uint64_t bound);

[[noreturn]] void read_shape_heuristic_short_block_shape(std::size_t block_ndim, std::size_t ndim);
[[noreturn]] void read_shape_heuristic_zero_itemsize();

template <class D>
D ArraySpec::read_shape_heuristic(std::span<const std::uint64_t> region, std::span<const std::uint64_t> whole,
                                  std::uint16_t itemsize, ReadSize bytes) const {
    D read;
    std::span<std::uint64_t> read_span;
    if constexpr (std::is_same_v<D, DimDyn>) {
        read = error::assert_dim(region);
        read_span = std::span<std::uint64_t>(read.data(), read.size());
    } else {
        read = error::assert_dim_fixed<D::NDIM>(region);
        read_span = std::span<std::uint64_t>(read.extents.data(), D::NDIM);
    }
    const std::size_t ndim = region.size();
    const BlockShape& blocks = block_shape();
    if (blocks.size() < ndim) [[unlikely]]
        read_shape_heuristic_short_block_shape(blocks.size(), ndim);
    for (std::size_t d = 0; d < ndim; ++d) read_span[d] = blocks[d];
    if (itemsize == 0) [[unlikely]]
        read_shape_heuristic_zero_itemsize();
    const std::uint64_t min = std::max<std::uint64_t>(bytes.min / itemsize, 1);
    const std::uint64_t max = std::max<std::uint64_t>(bytes.max / itemsize, 1);
    const ArraySpecDynamic& hints = dynamic();
    util::scale_read_shape(read_span, region, whole, min, max, hints.weights, hints.scale_order);
    return read;
}

}  // namespace qel::storage::params
