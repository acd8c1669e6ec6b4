// Compact block storage: the borrowed view of a node's compressed blocks that `as_compact` yields.
#pragma once

namespace qel::storage::compact {

// A borrowed view of a compact storage's block table, spec and shape, valid as long as the node it
// came from. Writers use it to copy compressed blocks without recompressing them.
struct CompactBorrowed {};

}  // namespace qel::storage::compact
