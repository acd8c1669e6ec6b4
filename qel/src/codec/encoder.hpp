// The block encoder: a block's bytes through the filter chain, then one Zstandard frame.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <zstd.h>

#include "qel/src/codec/params.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/aligned_vec.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::codec {

// Owned by one compaction (or one streamed archive write) and fed every block in turn. A compressed block
// is exactly one frame: it records its content size and carries no checksum nor anything of our own.
class Encoder {
public:
    // One compression context configured by the level alone (the library clamps it to its range; 0 is its
    // default level). A zero-sized dtype is refused.
    static Result<Encoder> create(const EncoderParams& params, dtype::Dtype dtype);

    Encoder(Encoder&&) = default;
    Encoder& operator=(Encoder&&) = default;

    // Writes the compressed block of `src` at the start of `dst` and gives its length. `src` must be a whole
    // number of elements; a `dst` of encode_bound(src.size()) bytes is always large enough. A frame too long
    // for a 32-bit block length is refused.
    Result<std::size_t> encode(std::span<const std::byte> src, std::span<std::byte> dst);

    // The library's worst-case compressed size of `len` bytes, whatever the settings.
    static std::size_t encode_bound(std::size_t len) { return ZSTD_compressBound(len); }

    const dtype::Dtype& dtype() const { return dtype_; }
    const FilterList& filters() const { return filters_; }
    // The filters' scratch pool, for inspection.
    const util::buf_pool::BufferPool& pool() const { return pool_; }

private:
    struct CCtxFree {
        void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
    };
    using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

    Encoder(dtype::Dtype dtype, const FilterList& filters, CCtxPtr cctx);

    dtype::Dtype dtype_;
    FilterList filters_;
    CCtxPtr cctx_;
    // The filters write into these in turn; they only grow, so after the first block nothing is allocated.
    util::aligned_vec::AlignedVec scratch_a_;
    util::aligned_vec::AlignedVec scratch_b_;
    util::buf_pool::BufferPool pool_;
};

}  // namespace qel::codec
