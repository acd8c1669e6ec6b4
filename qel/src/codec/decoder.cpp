// The block decoder.
// The frame-size queries are in zstd's static section (present in both its static and shared library).
#define ZSTD_STATIC_LINKING_ONLY
#include "qel/src/codec/decoder.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <optional>
#include <utility>

#include "qel/src/codec/filter/byte_shuffle.hpp"

namespace qel::codec {

Result<void> check_frame_size(std::span<const std::byte> src, std::size_t expected) {
    // The sum over the frames in `src`, or unknown when one of them does not declare its size.
    const unsigned long long declared = ZSTD_findDecompressedSize(src.data(), src.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) {
        const std::size_t frame = ZSTD_findFrameCompressedSize(src.data(), src.size());
        return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}",
                    ZSTD_isError(frame) ? ZSTD_getErrorName(frame) : ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    }
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
        if (declared != expected) {
            return fail(ErrorKind::CodecError, "Decompressed block holds {} bytes, expected {}", declared, expected);
        }
        return {};
    }
    const unsigned long long bound = ZSTD_decompressBound(src.data(), src.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR || bound < expected) {
        return fail(ErrorKind::CodecError, "Decompressed block holds at most {} bytes, expected {}",
                    bound == ZSTD_CONTENTSIZE_ERROR ? 0 : bound, expected);
    }
    return {};
}

Result<std::size_t> Decoder::decode(std::span<const std::byte> src, std::span<std::byte> dst) {
    QEL_TRY(check_frame_size(src, dst.size()));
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

    const std::size_t held = QEL_TRY(decompress(src, current));
    for (std::size_t i = n; i-- > 0;) {
        filter::filter_impl(filters_[i]).decode(current, other, dtype_, pool_);
        std::swap(current, other);
    }
    return held;
}

Result<std::size_t> Decoder::decode_part(std::span<const std::byte> src, std::span<std::byte> whole, std::size_t first,
                                         std::span<std::byte> dst) {
    QEL_ASSERT(first <= whole.size() && dst.size() <= whole.size() - first,
               "assertion failed: the part lies inside the block");
    QEL_TRY(check_frame_size(src, whole.size()));
    const bool shuffled = filters_.size() == 1 && filters_[0] == filter::Filter::ByteShuffle;
    const std::size_t held = QEL_TRY(shuffled || filters_.empty() ? decompress(src, whole) : decode(src, whole));
    if (shuffled) {
        const std::size_t itemsize = dtype_.itemsize();
        QEL_ASSERT(first % itemsize == 0 && dst.size() % itemsize == 0, "assertion failed: the part is whole elements");
        filter::byte_shuffle::decode_range(whole, dst, itemsize, first / itemsize);
    } else if (!dst.empty()) {
        std::memcpy(dst.data(), whole.data() + first, dst.size());
    }
    return held;
}

Result<std::size_t> Decoder::decompress(std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t held = ZSTD_decompressDCtx(dctx_, dst.data(), dst.size(), src.data(), src.size());
    if (ZSTD_isError(held)) {
        return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}", ZSTD_getErrorName(held));
    }
    // The filters would run over bytes the frame never wrote.
    if (held != dst.size()) {
        return fail(ErrorKind::CodecError, "Decompressed block holds {} bytes, expected {}", held, dst.size());
    }
    return held;
}

}  // namespace qel::codec
