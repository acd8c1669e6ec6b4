// Compact block storage: the region read over compressed blocks, shared by every compact node, and the
// borrowed view of a node's blocks that `as_compact` yields. The nodes themselves live in compact_node.hpp,
// since the node interface includes this header for the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/block.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel::storage::compact {

// A borrowed view of a compact storage's block table, shape and spec, valid as long as the node it came
// from. Writers use it to copy compressed blocks without recompressing them. Not a node of the graph.
class CompactBorrowed {
public:
    CompactBorrowed(block::BlockTable<block::Borrowed> table, DimDyn shape, params::ArraySpecOwned spec)
        : table_(std::move(table)), shape_(shape), spec_(std::move(spec)) {}

    const block::BlockTable<block::Borrowed>& table() const { return table_; }
    std::span<const std::uint64_t> shape() const { return shape_.extents(); }
    const Dtype& dtype() const { return table_.dtype(); }
    params::ArraySpec spec() const { return spec_.as_spec(); }

private:
    block::BlockTable<block::Borrowed> table_;
    DimDyn shape_;
    params::ArraySpecOwned spec_;
};

// Decodes one block, by its row-major index in the block grid, into a run of exactly the block's bytes, and
// checks a block's frame without decoding it. Borrows a reader with `read_block(index, dst, ctx)` and
// `check_block(index)` (a block table); the region read hands every block it needs to it. A reader that also
// gives a block's compressed frame (`block_frame(index)`) lets the read keep decoded blocks for the regions after
// it, known by their frames.
class BlockReader {
public:
    template <class R>
    explicit BlockReader(const R& reader)
        : object_(&reader),
          read_([](const void* o, std::uint64_t index, std::span<std::byte> dst, storage::ReadContext& ctx) {
              return static_cast<const R*>(o)->read_block(index, dst, ctx);
          }),
          check_([](const void* o, std::uint64_t index) { return static_cast<const R*>(o)->check_block(index); }) {
        if constexpr (requires { reader.block_frame(std::uint64_t{}); }) {
            frame_ = [](const void* o, std::uint64_t index) { return static_cast<const R*>(o)->block_frame(index); };
        }
        if constexpr (requires(std::span<std::byte> dst, storage::ReadContext& ctx) {
                          reader.read_block_part(std::uint64_t{}, std::size_t{}, dst, dst, ctx);
                      }) {
            part_ = [](const void* o, std::uint64_t index, std::size_t first, std::span<std::byte> dst,
                       std::span<std::byte> block, storage::ReadContext& ctx) {
                return static_cast<const R*>(o)->read_block_part(index, first, dst, block, ctx);
            };
        }
    }

    Result<void> operator()(std::uint64_t index, std::span<std::byte> dst, storage::ReadContext& ctx) const {
        return read_(object_, index, dst, ctx);
    }
    Result<void> check(std::uint64_t index) const { return check_(object_, index); }
    bool has_frames() const { return frame_ != nullptr; }
    Result<std::span<const std::byte>> frame(std::uint64_t index) const { return frame_(object_, index); }
    // Whether the reader decodes a run of a block's bytes on its own (`read_block_part`), in a block's room for its
    // frame's bytes and no other.
    bool has_parts() const { return part_ != nullptr; }
    Result<void> part(std::uint64_t index, std::size_t first, std::span<std::byte> dst, std::span<std::byte> block,
                      storage::ReadContext& ctx) const {
        return part_(object_, index, first, dst, block, ctx);
    }

private:
    const void* object_;
    Result<void> (*read_)(const void*, std::uint64_t, std::span<std::byte>, storage::ReadContext&);
    Result<void> (*check_)(const void*, std::uint64_t);
    Result<std::span<const std::byte>> (*frame_)(const void*, std::uint64_t) = nullptr;
    Result<void> (*part_)(const void*, std::uint64_t, std::size_t, std::span<std::byte>, std::span<std::byte>,
                          storage::ReadContext&) = nullptr;
};

// What the region read needs of a compact array: its shape, element type, block shape (one extent of at
// least 1 per dimension) and the layout order of a result it allocates itself.
struct CompactGeometry {
    std::span<const std::uint64_t> shape;
    const Dtype& dtype;
    std::span<const std::uint32_t> block_shape;
    std::span<const std::uint8_t> layout_order;
    // The box the read asks of the array in pieces (ReadContext::BoxScope), or null: a block kept for the later
    // pieces is dropped once they have taken its elements inside it.
    const dimension::Ranges* read_box = nullptr;
    // How many times the read takes each element of that box (a broadcast's repeats): a block is kept until they
    // have all taken it.
    std::uint64_t read_box_repeats = 1;
    // How many of those times this read counts for (a region of a broadcast that spans several of its repeats).
    std::uint64_t read_takes = 1;
};

// Reads the box `ranges` of a compact array, decoding each block it overlaps once: a region that is exactly
// one whole block with a contiguous destination is decoded straight into it, blocks wholly inside a
// block-contiguous destination likewise, every other block through one block buffer and a strided copy.
// Nothing is cached between calls. A caller's destination must hold the box at its strides.
Result<buf::StridedBuf> read_compact_region(const CompactGeometry& geometry, BlockReader reader,
                                            std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                            buf::StridedBuf* out);

// The multi-step part of the region read, into a destination made by the caller; `one_block` tells that the
// region lies in the single block `index`.
Result<void> read_data_slow(const CompactGeometry& geometry, BlockReader reader,
                            std::span<const dimension::Range> ranges, buf::StridedBuf& dst, storage::ReadContext& ctx,
                            bool one_block, std::uint64_t index);

// InvalidBufferSize unless every element of a box of `extents` lies inside `dst` at its strides (a negative
// stride reaches before the first byte and is refused).
Result<void> check_dst_covers(const buf::StridedBuf& dst, std::span<const std::size_t> extents, std::uint16_t itemsize);

}  // namespace qel::storage::compact
