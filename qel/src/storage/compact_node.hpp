// The compact storage nodes: an array held as compressed blocks, taking part in the lazy graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel/src/storage/block.hpp"
#include "qel/src/storage/compact.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"

namespace qel::storage::compact {

// Spec hints of compact storage: reading it costs a decode, which derived nodes weigh against their other inputs.
inline constexpr float COMPACT_ELEMENTWISE_COST = 8.0f;

Error fail_block_shape_mismatch(std::span<const std::uint32_t> block_shape, std::uint32_t block_size);

// A compact node over a block table backend B: the table, the array's shape and its own spec (tag 1). Reads
// decode only the blocks a region overlaps; nothing is cached. Immutable once made.
template <class B>
class ArrayBlockTableStorageBase final : public ArrayStorage {
public:
    // The node's own spec is `into_spec` of the parameters for the shape and the table's dtype, with the
    // element-wise cost set to 8; its error is returned and the table released. Its block shape must describe
    // the table's blocks (the product is the table's block size).
    static Result<ArrayBlockTableStorageBase> create(block::BlockTable<B> table, DimDyn shape,
                                                     const params::ArrayParams& params) {
        params::ArraySpecOwned spec =
            QEL_TRY(params.into_spec(shape.extents(), table.dtype(), params::SPEC_TAG_COMPACT));
        spec.dynamic_mut().elementwise_cost = COMPACT_ELEMENTWISE_COST;
        std::uint64_t product = 1;
        bool overflow = false;
        for (std::uint32_t e : spec.block_shape()) overflow |= __builtin_mul_overflow(product, e, &product);
        if (overflow || product != table.block_size()) [[unlikely]] {
            return std::unexpected(fail_block_shape_mismatch(spec.block_shape(), table.block_size()));
        }
        return ArrayBlockTableStorageBase(std::move(table), shape, std::move(spec));
    }

    ArrayBlockTableStorageBase(ArrayBlockTableStorageBase&&) = default;

    Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                      buf::StridedBuf* out) const override {
        const block::BlockTableRef table = table_.as_ref();
        CompactGeometry g = geometry();
        g.read_box = ctx.declared_box(*this);
        g.read_box_repeats = ctx.declared_repeats(*this);
        g.read_takes = ctx.declared_takes(*this);
        return read_compact_region(g, BlockReader(table), ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return table_.dtype(); }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    info::ArrayStorageInfo info() const override { return {{}, "Compact"}; }
    // The table's bytes and entries borrowed in place; the shared part of the node's spec shared, not copied.
    std::optional<CompactBorrowed> as_compact() const override {
        return CompactBorrowed(table_.borrow(), shape_, spec_);
    }

    const block::BlockTable<B>& table() const { return table_; }
    CompactGeometry geometry() const {
        return CompactGeometry{shape_.extents(), table_.dtype(), spec_.block_shape(), spec_.dynamic().layout_order};
    }

private:
    ArrayBlockTableStorageBase(block::BlockTable<B> table, DimDyn shape, params::ArraySpecOwned spec)
        : table_(std::move(table)), shape_(shape), spec_(std::move(spec)) {}

    block::BlockTable<B> table_;
    DimDyn shape_;
    params::ArraySpecOwned spec_;
};

// Blocks in heap memory: made by compaction and by archive readers that copy a section.
using Compact = ArrayBlockTableStorageBase<block::Owned>;
// Blocks in place inside a read-only mapping of an archive file, kept mapped while this node (or anything that
// shares its table) lives: made by the memory-mapped archive reader.
using CompactMmap = ArrayBlockTableStorageBase<block::Mmap>;

extern template class ArrayBlockTableStorageBase<block::Owned>;
extern template class ArrayBlockTableStorageBase<block::Mmap>;

}  // namespace qel::storage::compact
