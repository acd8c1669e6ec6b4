// The per-reader state every read carries: a buffer pool and a Zstandard decompression context.
#pragma once

#include <memory>

#include <zstd.h>

#include "qel/src/error.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::codec {

// Owned by one reader at a time; nodes that forward a read pass it on and never keep it.
class ReadContext {
public:
    // An empty pool and a fresh decompression context. The result admits an error for the callers'
    // sake, but failing to set up the context is fatal, as exhausted memory is.
    static Result<ReadContext> create();

    ReadContext(ReadContext&&) = default;
    ReadContext& operator=(ReadContext&&) = default;

    util::buf_pool::BufferPool& pool() { return pool_; }
    const util::buf_pool::BufferPool& pool() const { return pool_; }
    ZSTD_DCtx* dctx() { return dctx_.get(); }

private:
    struct DCtxFree {
        void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
    };

    ReadContext(util::buf_pool::BufferPool pool, std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx)
        : pool_(std::move(pool)), dctx_(std::move(dctx)) {}

    // Declared in this order so that dropping frees the decompression context, then the pool's buffers.
    util::buf_pool::BufferPool pool_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
};

}  // namespace qel::codec
