// Large buffers as anonymous mappings (those under a few MiB sharing arenas of huge pages), and the few mappings the
// process keeps between reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::util::mapped_pool {

// The most bytes of freed mappings the process keeps, in all threads, to lend to the next large buffer: a read of the
// same blocks again takes them without faulting fresh pages in, and nothing more stays once the read has ended. Below
// 32 MiB, the most a read may leave behind, so that the heap's small buffers fit beside them.
inline constexpr std::size_t KEPT_MAX_BYTES = std::size_t{24} << 20;

// Buffers under ARENA_SLICE_MAX_BYTES share arenas of ARENA_BYTES, each from a huge page's boundary: mapped alone, a
// buffer under 2 MiB holds no whole huge page, and a read that keeps a row of such blocks decoded (afresh every call,
// since nothing stays after a read) would fault it in 4 KiB at a time, at a cost near the decode's. An arena goes back
// (or is kept, as a mapping of its length) once its last buffer does.
inline constexpr std::size_t ARENA_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t ARENA_SLICE_MAX_BYTES = std::size_t{4} << 20;

// The length of the mapping that holds `bytes`: whole pages, rounded up to an eighth of the power of two below it, so
// that buffers of nearly the same size (a block and the part of one, the last band's blocks) take the same mappings
// again, while no more than an eighth of a mapping is address space never used.
std::size_t mapping_bytes(std::size_t bytes);

// Room for `bytes`, page-aligned: under 4 MiB a slice of an arena, else a mapping of mapping_bytes(bytes); one kept
// where there is one, else a fresh one; null where the system refuses it.
std::uint8_t* take(std::size_t bytes);
// Gives back what `take(bytes)` gave. A mapping, and an arena once its last slice is given back, is kept while the kept
// ones stay within KEPT_MAX_BYTES (the ones given back longest ago go first), else returned to the system.
void give(std::uint8_t* data, std::size_t bytes) noexcept;

// The bytes of the mappings kept, for tests and diagnostics.
std::size_t kept_bytes();
// Returns every kept mapping to the system.
void release_kept() noexcept;

}  // namespace qel::util::mapped_pool
