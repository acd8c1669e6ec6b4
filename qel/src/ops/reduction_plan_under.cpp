// What lies under a reduction's reads: the nodes its input reads through, the block shape of the compact storage they
// decode, and the tables they reach, each at the positions it is read at.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "qel/src/ops/reduction_plan_steps.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::reduction::plan_steps {

using storage::params::BlockShape;

namespace {

constexpr std::size_t HELD_NODES_MAX = 64;
// The widest element an expression computes in (complex f64).
constexpr std::uint64_t WIDE_ITEM_BYTES = 16;

// The blocks `stored` of an input of shape `in_shape` as a reshape to `shape` sees them: its rows over one block row
// of the input (the rows of its outermost dimension longer than one whose elements lie in it, at least one), whole
// along the dimensions inside. The reads of a box of such rows then take pieces of the blocks of as many block rows of
// the input as the box does of these, so they keep and band the input's blocks as they would a table's own.
BlockShape blocks_through_reshape(std::span<const std::uint64_t> in_shape, std::span<const std::uint32_t> stored,
                                  std::span<const std::uint64_t> shape) {
    const auto outer = [](std::span<const std::uint64_t> extents) {
        std::size_t d = 0;
        while (d + 1 < extents.size() && extents[d] == 1) ++d;
        return d;
    };
    const auto inside = [](std::span<const std::uint64_t> extents, std::size_t d) {
        std::uint64_t n = 1;
        for (std::size_t k = d + 1; k < extents.size(); ++k) n = std::min<std::uint64_t>(n * extents[k], UINT32_MAX);
        return std::max<std::uint64_t>(n, 1);
    };
    BlockShape seen;
    if (in_shape.empty() || shape.empty() || stored.size() != in_shape.size()) return seen;
    const std::size_t k = outer(in_shape), j = outer(shape);
    // Elements of one block row of the input, saturated.
    std::uint64_t row = 0;
    if (__builtin_mul_overflow(std::min<std::uint64_t>(std::max<std::uint32_t>(stored[k], 1), in_shape[k]),
                               inside(in_shape, k), &row)) {
        row = UINT64_MAX;
    }
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const std::uint64_t extent = d < j    ? 1
                                     : d == j ? std::clamp<std::uint64_t>(row / inside(shape, j), 1, shape[j])
                                              : shape[d];
        seen.push(static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX)));
    }
    return seen;
}

// Whether `input` is compact storage seen through views alone that show all its positions, each at one of their own
// (a transpose, an added or dropped dim of one position): a view's box of whole blocks is then a box of whole stored
// blocks. A slice that leaves positions out is not one: its blocks may lie across the stored ones.
bool compact_under_views(const storage::ArrayStorage& input) {
    const storage::ArrayStorage* node = &input.read_target();
    for (std::size_t depth = 0; depth < HELD_NODES_MAX; ++depth) {
        if ((node->spec().tag() & storage::params::SPEC_TAG_COMPACT) != 0) return depth > 0;
        const storage::MovedInput moved = node->moved_input();
        if (moved.input == nullptr || !moved.all_positions) return false;
        node = &moved.input->read_target();
    }
    return false;
}

// The positions a read reaches a node at, told apart by the nodes on its way that move them: 0 where none does.
std::uint64_t moved_by(std::uint64_t via, const storage::ArrayStorage& mover) {
    return (via ^ reinterpret_cast<std::uintptr_t>(&mover)) * 0x9E3779B97F4A7C15u + 1;
}

}  // namespace

ReadUnder read_under(const storage::ArrayStorage& input) {
    struct Pending {
        const storage::ArrayStorage* node;
        std::uint64_t via;
    };
    std::vector<Pending> stack{{&input, 0}};
    ReadUnder under;
    bool mixed = false;
    // Told apart on the stack (a read of a small array pays no allocation for it); past these, each counts anew.
    struct Table {
        const storage::ArrayStorage* node;
        std::uint64_t via;
        bool operator==(const Table&) const = default;
    };
    ArrayVec<Table, HELD_NODES_MAX> tables;
    const auto add = [](std::uint16_t& n, std::uint16_t more) {
        n = static_cast<std::uint16_t>(std::min<std::uint32_t>(n + more, UINT16_MAX));
    };
    const auto count = [&](const storage::ArrayStorage& table, std::uint16_t inner, std::uint64_t via) {
        if (inner > 1) {
            add(under.stores, inner);
            add(under.positions, inner);
        } else if (std::ranges::find(tables, Table{&table, via}) == tables.end()) {
            if (std::ranges::find(tables, &table, &Table::node) == tables.end()) add(under.stores, 1);
            if (tables.size() < tables.capacity()) tables.push({&table, via});
            add(under.positions, 1);
        }
    };
    const auto take = [&](std::span<const std::uint32_t> blocks, std::uint16_t item) {
        under.stored_item = std::max<std::uint16_t>(under.stored_item, item);
        if (under.stored.empty()) {
            under.stored = BlockShape(blocks);
        } else if (!std::ranges::equal(under.stored, blocks)) {
            mixed = true;
            under.stored = BlockShape();
        }
    };
    const auto store = [&](const storage::ArrayStorage& node, std::uint64_t via) {
        if (mixed) return;
        if (const storage::ArrayStorage* reshaped = node.read_target().reshaped_input()) {
            const ReadUnder inner = read_under(*reshaped);
            if (inner.stored.empty()) return;
            const BlockShape seen = blocks_through_reshape(reshaped->shape(), inner.stored.as_span(), node.shape());
            if (!seen.empty()) {
                take(seen.as_span(), inner.stored_item);
                count(reshaped->read_target(), inner.stores, moved_by(via, node.read_target()));
                under.reshaped = true;
            }
            return;
        }
        const storage::params::ArraySpec spec = node.spec();
        if ((spec.tag() & storage::params::SPEC_TAG_COMPACT) == 0) return;
        take(spec.block_shape().as_span(), node.dtype().itemsize());
        count(node.read_target(), 1, via);
    };
    for (std::size_t visited = 0; !stack.empty(); ++visited) {
        const auto [node, via] = stack.back();
        stack.pop_back();
        if (visited >= HELD_NODES_MAX) {
            under.held += WIDE_ITEM_BYTES * (stack.size() + 1);
            break;
        }
        // A handle or a view reads its target into the buffer it is given: its target's element is the one held.
        const bool through = &node->read_target() != node;
        const bool inputs = node->box_work() == storage::BoxWork::Inputs;
        if (!inputs) {
            under.held += node->dtype().itemsize();
            store(*node, via);
            continue;
        }
        if (const storage::ArrayStorage* input = node->moved_input().input) {
            // The view shows its input's blocks in its own positions, as its hints do (a transpose, a slice): where
            // the input's blocks are those its reads decode, its reads decode the view's. A view that re-strides its
            // input's reads holds nothing of its own.
            if (!through) under.held += std::min<std::uint64_t>(node->held_per_element(), node->dtype().itemsize());
            const ReadUnder inner = read_under(*input);
            under.held += inner.held;
            if (!mixed && !inner.stored.empty() && std::ranges::equal(inner.stored, input->spec().block_shape())) {
                take(node->spec().block_shape().as_span(), inner.stored_item);
                count(input->read_target(), inner.stores, moved_by(via, *node));
            }
            continue;
        }
        if (!through) under.held += node->dtype().itemsize();
        const std::uint64_t child_via =
            node->read_target().moves_positions() ? moved_by(via, node->read_target()) : via;
        for (const storage::ArrayStorage* child : node->info().children) {
            if (std::ranges::equal(child->shape(), node->shape())) {
                stack.push_back({child, child_via});
            } else {
                under.held += child->dtype().itemsize();
            }
        }
    }
    under.held = std::max<std::uint64_t>(under.held, 1);
    under.viewed = !under.stored.empty() && std::ranges::equal(under.stored, input.spec().block_shape()) &&
                   compact_under_views(input);
    return under;
}

}  // namespace qel::ops::reduction::plan_steps
