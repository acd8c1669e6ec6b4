// The block decoder.
#include "qel/src/codec/decoder.hpp"

#include <optional>
#include <utility>

namespace qel::codec {

Result<std::size_t> Decoder::decode(std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t n = filters_.size();
    // With filters, the frame and the filter steps alternate between a pool buffer and dst; starting in the
    // pool buffer when the count is odd makes the last step write into dst, so no final copy is needed.
    std::optional<util::buf_pool::PoolBuf> pooled;
    std::span<std::byte> spare;
    if (n > 0) {
        pooled.emplace(pool_.get(dst.size(), dtype::Alignment::of(64)));
        spare = {reinterpret_cast<std::byte*>(pooled->data()), dst.size()};
    }
    std::span<std::byte> current = n % 2 == 1 ? spare : dst;
    std::span<std::byte> other = n % 2 == 1 ? dst : spare;

    const std::size_t held = ZSTD_decompressDCtx(dctx_, current.data(), current.size(), src.data(), src.size());
    if (ZSTD_isError(held)) {
        return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}", ZSTD_getErrorName(held));
    }
    // The filters would run over bytes the frame never wrote.
    if (held != dst.size()) {
        return fail(ErrorKind::CodecError, "Decompressed block holds {} bytes, expected {}", held, dst.size());
    }
    for (std::size_t i = n; i-- > 0;) {
        filter::filter_impl(filters_[i]).decode(current, other, dtype_, pool_);
        std::swap(current, other);
    }
    return held;
}

}  // namespace qel::codec
