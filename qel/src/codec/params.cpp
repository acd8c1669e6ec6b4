// Codec settings setters.
#include "qel/src/codec/params.hpp"

namespace qel::codec {

Result<void> EncoderParams::level(std::int32_t level) {
    if (level < INT8_MIN || level > INT8_MAX) {
        return fail(ErrorKind::InvalidArgument, "compression level {} is out of the supported range", level);
    }
    // The range check must come first: this cast wraps, so 200 would be stored as -56, itself an
    // accepted level.
    level_ = static_cast<std::int8_t>(level);
    return {};
}

Result<void> EncoderParams::filters(std::span<const filter::Filter> filters) {
    if (filters.size() > FILTERS_MAX) {
        return fail(ErrorKind::InvalidArgument, "At most {} filters are supported", FILTERS_MAX);
    }
    // Replaces the whole chain instead of appending, so an empty span removes the default byte
    // shuffle.
    filters_ = FilterList(filters);
    return {};
}

}  // namespace qel::codec
