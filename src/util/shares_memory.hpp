// Whether a destination may overlap memory that a node graph reads.
#pragma once

#include "qel/src/storage/any.hpp"
#include "src/util/numpy.hpp"

namespace qelpy::util {

// True when the byte span of `dest` overlaps the span of any plain node reachable from `root` (the leaves that
// read caller memory). A conservative test on address bounds, like NumPy's `may_share_memory`.
bool graph_may_share_memory(const qel::storage::any::ArrayStorageAny& root, PyArrayObject* dest);

}  // namespace qelpy::util
