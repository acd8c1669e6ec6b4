// The block decoder.
// The frame-size queries are in zstd's static section (present in both its static and shared library).
#define ZSTD_STATIC_LINKING_ONLY
#include "qel/src/codec/decoder.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "qel/src/codec/filter/byte_shuffle.hpp"
#include "qel/src/util/cancel.hpp"

namespace qel::codec {

namespace {

// The error of a failed zstd call. Memory running out is no damage to the data: it throws, as every other
// allocation that the system refuses does, with `needed`, what decoding the frame takes.
Error decode_failure(std::size_t rc, std::size_t needed) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) throw AllocationFailure("decompression context", needed);
    return Error(ErrorKind::CodecError, fmt::format("Failed to decompress data with Zstd: {}", ZSTD_getErrorName(rc)));
}

}  // namespace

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
    // A large block would otherwise take a second buffer of its size, held beside it while it is decoded.
    if (n == 1 && dst.size() >= PIECES_MIN_BYTES && in_pieces_window(src)) return decode_in_pieces(src, dst);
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

namespace {

// How the frame of a block under one shuffle filter lays out its elements: `planes` runs of `plane_bytes` each, the
// i-th byte of every run holding a share of the elements per_byte * i .. per_byte * (i + 1) - 1, then `rest` bytes as
// they are. A piece of elements (a multiple of per_byte, starting at one) has its share of each run in one place, and
// the shares side by side are the piece's own filtered form.
struct Planes {
    std::size_t planes;
    std::size_t plane_bytes;
    std::size_t per_byte;
    std::size_t rest;
};

Planes planes_of(filter::Filter kind, std::size_t bytes, std::size_t itemsize) {
    const std::size_t elements = bytes / itemsize;
    if (kind == filter::Filter::ByteShuffle) return {itemsize, elements, 1, bytes - elements * itemsize};
    // Bit planes of the largest multiple of 8 elements, the bytes after them copied.
    const std::size_t m = elements / 8 * 8;
    return {itemsize * 8, m / 8, 8, bytes - m * itemsize};
}

// The stream's window that a piece-wise decode holds in the decompression context at most: past it (frames made
// with a window of their own), the block is decoded whole.
constexpr unsigned long long PIECES_WINDOW_MAX = 1ULL << 27;

}  // namespace

bool Decoder::in_pieces_window(std::span<const std::byte> src) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, src.data(), src.size()) != 0) return false;
    return header.frameType == ZSTD_frame && header.windowSize <= PIECES_WINDOW_MAX;
}

Result<std::size_t> Decoder::decode_in_pieces(std::span<const std::byte> src, std::span<std::byte> dst) {
    const filter::Filter kind = filters_[0];
    const std::size_t itemsize = dtype_.itemsize();
    const Planes layout = planes_of(kind, dst.size(), itemsize);
    // Pieces of about PIECE_BYTES, whole bytes of every plane; the first takes what is left over, so that each piece
    // after it fills its place.
    const std::size_t piece_elements =
        std::max(layout.per_byte, PIECE_BYTES / itemsize / layout.per_byte * layout.per_byte);
    const std::size_t piece_bytes = piece_elements * itemsize;
    const std::size_t elements = layout.plane_bytes * layout.per_byte;
    const std::size_t pieces = (elements + piece_elements - 1) / piece_elements;
    const std::size_t first_count = elements - (pieces == 0 ? 0 : pieces - 1) * piece_elements;
    const auto piece_start = [&](std::size_t i) { return i == 0 ? 0 : first_count + (i - 1) * piece_elements; };
    const auto piece_count = [&](std::size_t i) { return i == 0 ? first_count : piece_elements; };
    // A piece's filtered form waits in the next piece's place, the last one's in scratch, so that each is unshuffled
    // from one place into another: the place it is read from is the next piece's, not yet written.
    util::buf_pool::PoolBuf scratch = pool_.get(piece_bytes, dtype::Alignment::of(64));
    const auto staged = [&](std::size_t i) {
        return i + 1 < pieces ? dst.data() + piece_start(i + 1) * itemsize
                              : reinterpret_cast<std::byte*>(scratch.data());
    };

    // The stream's state is dropped however the decode ends (a stop between pieces included), so that the context
    // decodes the next block from its start.
    struct SessionReset {
        ZSTD_DCtx* dctx;
        ~SessionReset() { ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only); }
    };
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    const SessionReset session{dctx_};
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    std::size_t held = 0;
    // What the last step of the stream gave back: 0 once a frame has ended and been given out whole.
    std::size_t last = 1;
    // One step of the stream into `out`; a step that neither takes nor gives a byte means the frames have ended
    // before the block has.
    const auto step = [&](ZSTD_outBuffer& out) -> Result<void> {
        const std::size_t in_before = in.pos;
        const std::size_t out_before = out.pos;
        last = ZSTD_decompressStream(dctx_, &out, &in);
        held += out.pos - out_before;
        if (ZSTD_isError(last)) {
            return std::unexpected(decode_failure(last, ZSTD_estimateDStreamSize_fromFrame(src.data(), src.size())));
        }
        if (out.pos == out_before && in.pos == in_before) {
            return fail(ErrorKind::CodecError, "Decompressed block holds {} bytes, expected {}", held, dst.size());
        }
        return {};
    };
    // The stop check is asked about once a MiB of the stream and once a piece of the unshuffle, as a read asks it
    // between blocks: a block of hundreds of MiB would otherwise keep Ctrl-C waiting for its whole decode.
    std::size_t since_poll = 0;
    // The next `len` bytes of the stream into `to`.
    const auto fill = [&](std::byte* to, std::size_t len) -> Result<void> {
        since_poll += len;
        if (since_poll >= PIECE_BYTES) {
            since_poll = 0;
            QEL_TRY(util::cancel::poll());
        }
        ZSTD_outBuffer out{to, len, 0};
        while (out.pos < out.size) QEL_TRY(step(out));
        return {};
    };
    // Each plane's share of a piece goes beside the piece's other shares.
    for (std::size_t p = 0; p < layout.planes; ++p) {
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::size_t share = piece_count(i) / layout.per_byte;
            QEL_TRY(fill(staged(i) + p * share, share));
        }
    }
    QEL_TRY(fill(dst.data() + elements * itemsize, layout.rest));
    // Nothing may follow in the frames, as in a decode at once: neither more of the frame nor a frame after it that
    // holds a byte (frames after it that hold none, or skippable ones, are passed over).
    while (last != 0 || in.pos != in.size) {
        std::byte extra;
        ZSTD_outBuffer out{&extra, 1, 0};
        QEL_TRY(step(out));
        if (out.pos != 0) {
            return fail(ErrorKind::CodecError, "Decompressed block holds more than the {} bytes expected", dst.size());
        }
    }

    // Each piece unshuffled into its place, first to last.
    const filter::FilterImpl& impl = filter::filter_impl(kind);
    for (std::size_t i = 0; i < pieces; ++i) {
        QEL_TRY(util::cancel::poll());
        const std::size_t bytes = piece_count(i) * itemsize;
        impl.decode(std::span<std::byte>(staged(i), bytes), dst.subspan(piece_start(i) * itemsize, bytes), dtype_,
                    pool_);
    }
    return held;
}

Result<std::size_t> Decoder::decompress(std::span<const std::byte> src, std::span<std::byte> dst) {
    const std::size_t held = ZSTD_decompressDCtx(dctx_, dst.data(), dst.size(), src.data(), src.size());
    if (ZSTD_isError(held)) return std::unexpected(decode_failure(held, ZSTD_estimateDCtxSize()));
    // The filters would run over bytes the frame never wrote.
    if (held != dst.size()) {
        return fail(ErrorKind::CodecError, "Decompressed block holds {} bytes, expected {}", held, dst.size());
    }
    return held;
}

}  // namespace qel::codec
