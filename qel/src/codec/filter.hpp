// The byte filters that a block passes through before compression, as a one-byte kind.
#pragma once

#include <cstdint>

namespace qel::codec::filter {

enum class Filter : std::uint8_t {
    ByteShuffle = 0,
    BitShuffle = 1,
};

}  // namespace qel::codec::filter
