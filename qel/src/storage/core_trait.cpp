// The reach of a node that says nothing of its own (see ReadReach).
#include "qel/src/storage/core_trait.hpp"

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

}  // namespace qel::storage::core_trait
