// Codec settings of a block: the compression level and the chain of byte filters run before compression.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/codec/filter.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::codec {

// The compressor of every block; its only kind is Zstandard.
enum class Codec : std::uint8_t {
    Zstd = 0,
};

inline constexpr std::size_t FILTERS_MAX = 4;

using FilterList = ArrayVec<filter::Filter, FILTERS_MAX>;

// A plain value: level 3 and [byte shuffle] by default. A refused setter leaves the value unchanged.
class EncoderParams {
public:
    EncoderParams() = default;

    std::int8_t level() const { return level_; }
    const FilterList& filters() const { return filters_; }

    // Accepts -128..=127.
    Result<void> level(std::int32_t level);
    // Accepts at most 4 filters, repeats and an empty list included; they run in list order.
    Result<void> filters(std::span<const filter::Filter> filters);

    friend bool operator==(const EncoderParams&, const EncoderParams&) = default;

private:
    std::int8_t level_ = 3;
    FilterList filters_{filter::Filter::ByteShuffle};
};

}  // namespace qel::codec
