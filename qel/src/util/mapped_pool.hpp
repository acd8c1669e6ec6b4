// Large buffers as anonymous mappings of their own, and the few of them the process keeps between reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::util::mapped_pool {

// The most bytes of freed mappings the process keeps, in all threads, to lend to the next large buffer: a read of the
// same blocks again takes them without faulting fresh pages in, and nothing more stays once the read has ended. Below
// 32 MiB, the most a read may leave behind, so that the heap's small buffers fit beside them.
inline constexpr std::size_t KEPT_MAX_BYTES = std::size_t{24} << 20;

// The length of the mapping that holds `bytes`: whole pages, rounded up to an eighth of the power of two below it, so
// that buffers of nearly the same size (a block and the part of one, the last band's blocks) take the same mappings
// again, while no more than an eighth of a mapping is address space never used.
std::size_t mapping_bytes(std::size_t bytes);

// A mapping of mapping_bytes(bytes), one kept where there is one, else a fresh one; null where the system refuses it.
std::uint8_t* take(std::size_t bytes);
// Gives back a mapping that `take(bytes)` gave: kept while the kept ones stay within KEPT_MAX_BYTES (the ones given
// back longest ago go first), else returned to the system.
void give(std::uint8_t* data, std::size_t bytes) noexcept;

// The bytes of the mappings kept, for tests and diagnostics.
std::size_t kept_bytes();
// Returns every kept mapping to the system.
void release_kept() noexcept;

}  // namespace qel::util::mapped_pool
