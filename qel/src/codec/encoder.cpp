// The block encoder.
#include "qel/src/codec/encoder.hpp"

#include <algorithm>
#include <cstdint>

#include "qel/src/checks.hpp"
#include "qel/src/codec/filter.hpp"

namespace qel::codec {

namespace {

// Compresses blocks one at a time with state that is set up once and reused. create validates the
// dtype and configures the context; each encode then runs the filters between two scratch buffers
// and compresses the last output into the caller's buffer. Since calls share the context and the
// scratch, they must not overlap.
std::span<std::byte> bytes_of(util::aligned_vec::AlignedVec& v) {
    return {reinterpret_cast<std::byte*>(v.data()), v.size()};
}

util::aligned_vec::RuntimeAlign scratch_align(const dtype::Dtype& dtype) {
    return util::aligned_vec::RuntimeAlign::make(std::max<std::size_t>(64, dtype.alignment().get()));
}

}  // namespace

// The scratch buffers read the member dtype_, as the parameter has been moved from by then; dtype_
// must therefore stay declared before them.
Encoder::Encoder(dtype::Dtype dtype, const FilterList& filters, CCtxPtr cctx)
    : dtype_(std::move(dtype)),
      filters_(filters),
      cctx_(std::move(cctx)),
      scratch_a_(scratch_align(dtype_)),
      scratch_b_(scratch_align(dtype_)) {}

Result<Encoder> Encoder::create(const EncoderParams& params, dtype::Dtype dtype) {
    // encode takes a remainder by the itemsize, so zero has to be refused here.
    QEL_TRY(error::check_dtype_size_nonzero(dtype));
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx) [[unlikely]]
        panic("Failed to create Zstd compression context");
    std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, std::int32_t{params.level()});
    // A null dictionary puts the context in no-dictionary mode. The call is skipped after a failed
    // level setting, so rc keeps the first error.
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
    if (ZSTD_isError(rc)) {
        return fail(ErrorKind::CodecError, "Failed to create Zstd compressor: {}", ZSTD_getErrorName(rc));
    }
    return Encoder(std::move(dtype), params.filters(), std::move(cctx));
}

Result<std::size_t> Encoder::encode(std::span<const std::byte> src, std::span<std::byte> dst) {
    if (src.size() % dtype_.itemsize() != 0) {
        return fail(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");
    }
    std::span<const std::byte> input = src;
    // Without filters, src is compressed directly and no scratch is taken.
    if (!filters_.empty()) {
        scratch_a_.resize_uninit(src.size());
        if (filters_.size() > 1) scratch_b_.resize_uninit(src.size());
        // Each filter writes into the scratch buffer the previous one did not: A, B, A, B.
        std::span<std::byte> out = bytes_of(scratch_a_);
        // With one filter this stays empty: the swap after it makes it the next output, which
        // nothing writes.
        std::span<std::byte> other = filters_.size() > 1 ? bytes_of(scratch_b_) : std::span<std::byte>{};
        for (filter::Filter kind : filters_) {
            filter::filter_impl(kind).encode(input, out, dtype_, pool_);
            // Three filters go src to A, A to B, B to A, leaving input on A for the compressor.
            input = out;
            std::swap(out, other);
        }
    }
    // The level persists from create across calls. A dst too small for the frame comes back as an
    // error code.
    const std::size_t written = ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), input.data(), input.size());
    if (ZSTD_isError(written)) {
        return fail(ErrorKind::CodecError, "Failed to compress data with Zstd: {}", ZSTD_getErrorName(written));
    }
    // Block lengths are stored as 32-bit values.
    if (written > UINT32_MAX) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument, "Compressed block of {} bytes exceeds the 32-bit length limit",
                    written);
    }
    return written;
}

}  // namespace qel::codec
