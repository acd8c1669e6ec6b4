// What the loops of the shuffle filters are written in (bit_shuffle.cpp, byte_shuffle.cpp): the vector-level
// vocabulary of their per-level builds and the byte views their loop bodies index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/src/util/simd_builds.hpp"

namespace qel::codec::filter {

namespace simd = util::simd;

using u8 = std::uint8_t;

inline const u8* bytes(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
inline u8* bytes(std::byte* p) { return reinterpret_cast<u8*>(p); }

}  // namespace qel::codec::filter
