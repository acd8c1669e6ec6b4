// The implementation of each filter kind.
#include "qel/src/codec/filter.hpp"

#include "qel/src/codec/filter/bit_shuffle.hpp"
#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "qel/src/error.hpp"

namespace qel::codec::filter {

// Maps a filter kind to its one shared implementation, a static object, so the reference stays
// valid after the call.
const FilterImpl& filter_impl(Filter kind) {
    static const byte_shuffle::ByteShuffleFilter BYTE_SHUFFLE;
    static const bit_shuffle::BitShuffleFilter BIT_SHUFFLE;
    switch (kind) {
        case Filter::ByteShuffle:
            return BYTE_SHUFFLE;
        case Filter::BitShuffle:
            return BIT_SHUFFLE;
    }
    // Reached when the value cast to Filter is neither 0 nor 1.
    panic(fmt::format("invalid filter kind {}", static_cast<unsigned>(kind)));
}

}  // namespace qel::codec::filter
