// The reach of a node that says nothing of its own (see ReadReach).
#include "qel/src/storage/core_trait.hpp"

#include <algorithm>

#include "qel/src/util/arrayvec.hpp"
#include "qel/src/util/stack_guard.hpp"

namespace qel::storage::core_trait {

ReadReach ArrayStorage::read_reach() const {
    const BoxWork work = box_work();
    // A walk ends at a node of Memory work, which reads memory alone.
    if (work == BoxWork::Memory) return {1, true};
    const info::ArrayStorageInfo node_info = info();
    // A node without inputs that says no more is not taken to be light, nor to read memory alone.
    if (node_info.children.empty()) return {};
    ReadReach reach{static_cast<std::uint8_t>(work == BoxWork::Unbounded ? 0 : 1), true};
    for (const ArrayStorage* child : node_info.children) reach = with_input(reach, child->read_reach());
    return reach;
}

BlockGrid operands_block_grid(const ArrayStorage& node, std::size_t dim) {
    // An operand on the default grid (blocks at its own multiples, or no blocks) gives way to one a view moved: cut at
    // either grid, one of the two operands takes pieces of two blocks.
    BlockGrid grid;
    for (const ArrayStorage* child : node.info().children) {
        if (!std::ranges::equal(child->shape(), node.shape())) continue;
        const BlockGrid g = input_block_grid(*child, dim);
        if (g == BlockGrid{}) continue;
        if (grid != BlockGrid{} && grid != g) return {};
        grid = g;
    }
    return grid;
}

BlockGrid input_block_grid(const ArrayStorage& input, std::size_t dim) {
    const util::stack_guard::Descent level;
    if (!level.has_room()) return {};
    return input.read_target().block_grid(dim);
}

void InputBoxes::declare(const ArrayStorage& node) {
    // Copied: declaring boxes moves the declared ones.
    const dimension::Ranges box = *ctx_.declared_box(node);
    const std::uint64_t repeats = ctx_.declared_repeats(node), takes = ctx_.declared_takes(node);
    const std::span<const std::uint64_t> shape = node.shape();
    // The nodes held by value lie a few levels deep at most (a fused chain of one-input kernels); a deeper chain's
    // inputs keep whole blocks' worth of pieces, as with no box.
    constexpr std::size_t HELD_LEVELS_MAX = 8;
    constexpr std::size_t TARGETS_MAX = 16;
    // An input read by several operands (`c * c`, or `where(c > 1, c, 0)`, whose reader of the condition reads `c`
    // too) is taken once for each of them: declared once, with their repeats together and those of the readers around
    // this one that take it as their own operand over the same box, so that a block it keeps stays decoded until every
    // operand has taken its pieces. (Declared once per operand, the innermost box counted one operand's pieces, and the
    // block was dropped halfway through the others' and decoded again.)
    struct Target {
        const ArrayStorage* node;
        std::uint64_t uses;
    };
    ArrayVec<Target, TARGETS_MAX> targets;
    const auto under = [&](const auto& self, const ArrayStorage& at, std::size_t level) -> void {
        for (const ArrayStorage* child : at.info().children) {
            if (!std::ranges::equal(child->shape(), shape)) continue;
            const ArrayStorage& target = child->read_target();
            if (&target != child) {
                const auto seen = std::ranges::find(targets, &target, &Target::node);
                if (seen != targets.end()) {
                    ++seen->uses;
                } else if (targets.size() < targets.capacity()) {
                    targets.push({&target, 1});
                } else {
                    // Past the few inputs told apart, each declared on its own, as before.
                    ctx_.declare_box(target, box, repeats, takes, true);
                    ++declared_;
                }
            } else if (level < HELD_LEVELS_MAX) {
                self(self, *child, level + 1);
            }
        }
    };
    under(under, node, 0);
    for (const Target& target : targets) {
        std::uint64_t own = 0;
        if (__builtin_mul_overflow(repeats, target.uses, &own)) own = repeats;
        const std::uint64_t all = ctx_.add_operand_repeats(node, *target.node, box, takes, own);
        ctx_.declare_box(*target.node, box, all != 0 ? all : own, takes, true);
        ++declared_;
    }
    ctx_.mark_operands_added(node);
}

}  // namespace qel::storage::core_trait
