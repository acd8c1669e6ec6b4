// The compact storage nodes' out-of-line parts.
#include "qel/src/storage/compact_node.hpp"

#include <fmt/format.h>

namespace qel::storage::compact {

// Makes no check itself: extents {4, 8} with a block_size of 64 give "block shape [4, 8] does not
// describe blocks of 64 elements".
Error fail_block_shape_mismatch(std::span<const std::uint32_t> block_shape, std::uint32_t block_size) {
    return Error(ErrorKind::InvalidArgument, fmt::format("block shape [{}] does not describe blocks of {} elements",
                                                         fmt::join(block_shape, ", "), block_size));
}

// Explicit instantiation compiles the members defined by this point, even ones nothing calls.
template class ArrayBlockTableStorageBase<block::Owned>;
template class ArrayBlockTableStorageBase<block::Mmap>;

}  // namespace qel::storage::compact
