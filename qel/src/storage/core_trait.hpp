// The node interface of the lazy graph: every stored array and every operation implements it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/compact.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/storage/info.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/cancel.hpp"

namespace qel::storage::core_trait {

// How the work of reading a small box of a node grows, for a caller deciding whether such a read is little work.
enum class BoxWork : std::uint8_t {
    // With the box alone, from memory: a plain or scalar leaf, or a view adding or dropping dimensions of one.
    Memory,
    // With the box, plus what the node's inputs (its info's children) do for theirs. A node without inputs that
    // says no more is not taken to be light.
    Inputs,
    // Possibly far more than the box: decoding blocks, folding many input elements into each output, or reading a
    // span of an input far larger than the box (a reshape).
    Unbounded,
};

// At most this many nodes are looked at to tell that a read of a small box is little work (ReadReach::light_nodes).
inline constexpr std::uint8_t LIGHT_READ_NODES = 16;

// What a read of a node reaches, worked out once for each handle (any::AnyMeta) from its inputs' handles, since
// nodes never change: a reader asks it at every read.
struct ReadReach {
    // The nodes a walk visits to tell that reading a small box is little work: within LIGHT_READ_NODES of them, every
    // path reaches a node whose box work is Memory, through nodes whose work is their inputs'. 0 where it is not.
    std::uint8_t light_nodes = 0;
    // Every path ends at memory (plain or scalar leaves): no stored blocks lie under the node, so that no box a
    // reader declares on it changes what its read keeps.
    bool memory_only = false;
};

// `reach` with one more input's: their nodes together, light while both are and the sum is within the budget (a count
// past it never comes back), memory alone while both are.
constexpr ReadReach with_input(ReadReach reach, ReadReach input) {
    const unsigned nodes = unsigned{reach.light_nodes} + input.light_nodes;
    const bool light = reach.light_nodes != 0 && input.light_nodes != 0 && nodes <= LIGHT_READ_NODES;
    return {static_cast<std::uint8_t>(light ? nodes : 0), reach.memory_only && input.memory_only};
}

// The reach of a node whose box work is its inputs', over theirs: one more node on the walk.
constexpr ReadReach inputs_reach(std::initializer_list<ReadReach> inputs) {
    ReadReach reach{1, true};
    for (const ReadReach& input : inputs) reach = with_input(reach, input);
    return reach;
}

class ArrayStorage;

// Where the stored blocks under a node begin along one of its dimensions, in blocks of `block` positions (its spec's
// block extent; 0 where the blocks lie at their multiples, as compact storage's do): positions before `seam` lie in
// blocks that begin at `before` plus multiples of the extent, positions from it on in blocks that begin at `after`
// plus multiples of it, and a block begins at the seam itself where it is past 0 (a roll's wrap, where its input's
// first row shows).
struct BlockGrid {
    std::uint64_t block = 0;
    std::uint64_t seam = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;

    friend constexpr bool operator==(const BlockGrid&, const BlockGrid&) = default;
};

// The first position past `p` where a reader that walks cells of `cell` positions from `from` on cuts them at the
// blocks of `grid`: the next cell boundary from the block starts on p's side of the seam, or the seam where it comes
// first. A cell that is neither a multiple nor a part of the block extent (sized to the reader's box, not to the
// blocks) is counted from `from` instead, and cut at the seam. Without a grid, cells lie at the multiples of `cell`.
constexpr std::uint64_t next_block_cut(const BlockGrid& grid, std::uint64_t cell, std::uint64_t from, std::uint64_t p) {
    std::uint64_t phase = 0;
    if (grid.block != 0) {
        const bool follows = cell % grid.block == 0 || grid.block % cell == 0;
        phase = (follows ? (p < grid.seam ? grid.before : grid.after) : from) % cell;
    }
    const std::uint64_t shift = (cell - phase) % cell;
    std::uint64_t next;
    if (__builtin_add_overflow((p + shift) / cell * cell, cell - shift, &next)) next = UINT64_MAX;
    return grid.block != 0 && p < grid.seam ? std::min(next, grid.seam) : next;
}

// The one input of a view that shows each of its positions at one of that input's (a transpose, a slice, an added or
// dropped dim), whose hints then hold the input's blocks at the view's own positions; and whether the view shows every
// position of the input (a slice need not).
struct MovedInput {
    const ArrayStorage* input = nullptr;
    bool all_positions = false;
};

// One input of a join along a dimension, and the position along it where the input's first row lies.
struct JoinPart {
    std::uint64_t start = 0;
    const ArrayStorage* input = nullptr;
};

// Nodes are immutable once built and may be read from several threads, each read with its own
// read context.
class ArrayStorage {
public:
    virtual ~ArrayStorage() = default;

    // Reads the box given by one half-open range per dimension. With `out` the values land in the
    // caller's memory at its strides and the result views it; without, the node answers with a view
    // of memory it holds or a buffer lent from the context's pool. The request is checked before any
    // work: the number of ranges, each range, then the destination (check_out_buf).
    virtual Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                              buf::StridedBuf* out) const = 0;
    virtual std::span<const std::uint64_t> shape() const = 0;
    virtual const dtype::Dtype& dtype() const = 0;
    virtual params::ArraySpec spec() const = 0;
    virtual info::ArrayStorageInfo info() const = 0;
    // The node's compressed blocks, when it is compact storage or forwards to one.
    virtual std::optional<compact::CompactBorrowed> as_compact() const { return std::nullopt; }
    // The byte strides of the memory that every read of this node views in place, when it is a NumPy array or
    // forwards its reads to one unchanged.
    virtual std::optional<std::span<const std::size_t>> in_place_strides() const { return std::nullopt; }
    // Whether a read of this node costs far more than the bytes it returns (a reduction folds every input
    // element behind each output), so that one read keeps its results for the boxes asked for again. Only a node
    // that does the costly work itself says so; one that forwards its reads to another does not.
    virtual bool read_is_costly() const { return false; }
    virtual BoxWork box_work() const { return read_is_costly() ? BoxWork::Unbounded : BoxWork::Inputs; }
    // From box_work and the inputs' (info's children) reaches; a handle answers from its metadata.
    virtual ReadReach read_reach() const;
    // The bytes a read of this node holds for each element of its region, the result's own included: a reduction
    // whose states are wider than its outputs holds both, and its reader sizes its regions by them.
    virtual std::uint64_t held_per_element() const { return dtype().itemsize(); }
    // The node that reads this one's boxes: itself, or the node a handle or a borrowed reference forwards every read
    // to unchanged. The boxes a read declares (ReadContext::BoxScope) are known by it.
    virtual const ArrayStorage& read_target() const { return *this; }
    // The input whose box a read of this node's box `ranges` reads whole, straight into the destination, and then moves
    // there in place (a roll over its whole dimension, a flip), where there is one: its reader may plan the read as the
    // input's. `ranges` is then set to that box of the input (a flip's lies mirrored). Asked of the read target.
    virtual const ArrayStorage* whole_box_input(dimension::Ranges& /*ranges*/) const { return nullptr; }
    // Whether the reads of the parts `piece` of the box `box` its reader declared are served better by one read of the
    // whole box, kept for the read (a costly node, see read_is_costly): true where a read of each part would fold
    // again what its neighbours fold. Asked of the read target.
    virtual bool pieces_read_whole_box(std::span<const dimension::Range> /*piece*/,
                                       std::span<const dimension::Range> /*box*/) const {
        return true;
    }
    // The input whose elements this node shows in row-major order under a new shape of the same element count (a
    // reshape: a box of it may span far more of its input than it holds), where it is such a view. Asked of the read
    // target.
    virtual const ArrayStorage* reshaped_input() const { return nullptr; }
    // The input this node shows each of its positions at one of, where it is such a view (MovedInput). Asked of the
    // node itself: a handle or a borrowed reference shows its target's positions unmoved, and says nothing.
    virtual MovedInput moved_input() const { return {}; }
    // The inputs this node joins end to end along dimension `dim`, in order, each with the position along `dim` its
    // first row lies at; none where it is no join along `dim`. Asked of the read target.
    virtual std::vector<JoinPart> joined_inputs(std::size_t /*dim*/) const { return {}; }
    // Where the stored blocks under this node begin along `dim` (BlockGrid): a view that moves positions (a flip, a
    // roll) moves its input's blocks off its own grid, and a reader that cuts its regions or tiles at the blocks cuts
    // them there, so that each takes a piece of one stored block rather than of two. Asked of the read target.
    virtual BlockGrid block_grid(std::size_t /*dim*/) const { return {}; }
    // Whether this node reads its input at positions other than those it is asked for (a flip, a roll: the same table
    // under it and beside it is read at two places at once). Asked of the read target.
    virtual bool moves_positions() const { return false; }

protected:
    ArrayStorage() = default;
    ArrayStorage(const ArrayStorage&) = default;
    ArrayStorage(ArrayStorage&&) = default;
    ArrayStorage& operator=(const ArrayStorage&) = default;
    ArrayStorage& operator=(ArrayStorage&&) = default;
};

// The box a reader declared on `node` (ReadContext::BoxScope), declared on the read target of each input that a read
// of `node` reads at the same positions, for as long as this lives: an element-wise node's operands (its info's
// children of its shape, and theirs through the nodes it holds by value), which then drop a kept block after the
// last piece of it the reader takes. Nothing where no box is declared on `node`.
class InputBoxes {
public:
    InputBoxes(const ArrayStorage& node, storage::ReadContext& ctx) : ctx_(ctx) {
        if (ctx.declared_box(node) != nullptr) declare(node);
    }
    ~InputBoxes() {
        if (declared_ != 0) ctx_.undeclare_boxes(declared_);
    }
    InputBoxes(const InputBoxes&) = delete;
    InputBoxes& operator=(const InputBoxes&) = delete;

private:
    [[gnu::noinline]] void declare(const ArrayStorage& node);

    storage::ReadContext& ctx_;
    std::size_t declared_ = 0;
};

// The grid of an element-wise node's operands along `dim` (ArrayStorage::block_grid): the one its operands of its shape
// off the default grid agree on, none where they disagree.
BlockGrid operands_block_grid(const ArrayStorage& node, std::size_t dim);
// The grid of `input`'s read target along `dim`, asked by a node of its own grid: none where the stack has no room
// for another level (a graph too deep to read, whose read is refused later), since each asks the next.
BlockGrid input_block_grid(const ArrayStorage& input, std::size_t dim);

// The default pipeline read: the region read in one call and taken over, without a copy, as a leaf
// operand of element type T. Element-wise nodes that return their own unevaluated pipeline provide
// an overload for their node type, which overload resolution prefers over this one.
// The leaf operand over a read result; out of line, so that its making takes no stack in the frame that reads.
// The levels of a graph compute as their reads return, so one region of a deep graph is long work: the work may
// be stopped here, between levels, at no cost to the frames of the descent.
template <element_type::Element T>
[[gnu::noinline]] Result<elementwise_pipeline::OperandTyped<T>> leaf_operand(buf::StridedBuf&& read,
                                                                             const dtype::Dtype& dtype) {
    QEL_TRY(util::cancel::poll());
    return elementwise_pipeline::OperandTyped<T>{elementwise_pipeline::Operand::new_input(std::move(read), dtype)};
}

// With `into` offered for elements of T's size, the region is read straight into its destination (where the node's
// read is no view of memory), which the operand then reads and the evaluation writes in place.
template <element_type::Element T>
Result<elementwise_pipeline::OperandTyped<T>> read_as_elementwise_pipeline(const ArrayStorage& node,
                                                                           std::span<const dimension::Range> ranges,
                                                                           storage::ReadContext& ctx,
                                                                           elementwise_pipeline::ReadInto into = {}) {
    const dtype::Dtype& dtype = node.dtype();
    QEL_TRY(error::check_dtype(element_type::dtype_of<T>(), dtype));
    buf::StridedBuf* dest =
        into.dest != nullptr && into.itemsize == sizeof(T) && node.box_work() != BoxWork::Memory ? into.dest : nullptr;
    // This frame lies on the path of every level of a graph's read: it holds the read result and nothing more.
    Result<buf::StridedBuf> read = node.read_data(ranges, ctx, dest);
    if (!read) [[unlikely]]
        return std::unexpected(std::move(read).error());
    return leaf_operand<T>(std::move(*read), dtype);
}

}  // namespace qel::storage::core_trait

namespace qel::storage {

using core_trait::ArrayStorage;
using core_trait::BlockGrid;
using core_trait::BoxWork;
using core_trait::inputs_reach;
using core_trait::JoinPart;
using core_trait::LIGHT_READ_NODES;
using core_trait::MovedInput;
using core_trait::ReadReach;

// A borrowed reference to a node, usable wherever a node is expected: every operation goes to the
// referenced node. It must not outlive that node.
template <class S>
class View final : public ArrayStorage {
public:
    explicit View(const S& node) : node_(&node) {}

    const S& get() const { return *node_; }

    Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                      buf::StridedBuf* out) const override {
        return node_->read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return node_->shape(); }
    const dtype::Dtype& dtype() const override { return node_->dtype(); }
    params::ArraySpec spec() const override { return node_->spec(); }
    info::ArrayStorageInfo info() const override { return node_->info(); }
    std::optional<compact::CompactBorrowed> as_compact() const override { return node_->as_compact(); }
    std::optional<std::span<const std::size_t>> in_place_strides() const override { return node_->in_place_strides(); }
    const ArrayStorage& read_target() const override { return node_->read_target(); }

private:
    const S* node_;
};

}  // namespace qel::storage
