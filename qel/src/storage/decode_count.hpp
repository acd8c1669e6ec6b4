// The blocks of compact storage a thread has decoded: what its reads cost in decompression, for tests to count.
#pragma once

#include <cstdint>

namespace qel::storage::block {

// Blocks decoded by the calling thread since it started.
std::uint64_t blocks_decoded_on_this_thread();
// The module exports it as `qel_blocks_decoded_on_this_thread` (a C symbol, not a name of the module).

}  // namespace qel::storage::block
