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
    // An empty pool; the decompression context is made on first use, since most reads of a fresh array
    // (plain memory, lazy operations over it) never decompress anything and making one costs microseconds.
    // The result admits an error for the callers' sake.
    static Result<ReadContext> create();

    ReadContext(ReadContext&&) = default;
    ReadContext& operator=(ReadContext&&) = default;

    util::buf_pool::BufferPool& pool() { return pool_; }
    const util::buf_pool::BufferPool& pool() const { return pool_; }
    // Failing to set up the decompression context is fatal, as exhausted memory is.
    ZSTD_DCtx* dctx() {
        if (!dctx_) [[unlikely]] dctx_ = make_dctx();
        return dctx_.get();
    }
    bool has_dctx() const { return dctx_ != nullptr; }

private:
    struct DCtxFree {
        void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
    };

    explicit ReadContext(util::buf_pool::BufferPool pool) : pool_(std::move(pool)) {}
    static std::unique_ptr<ZSTD_DCtx, DCtxFree> make_dctx();

    // Declared in this order so that dropping frees the decompression context, then the pool's buffers.
    util::buf_pool::BufferPool pool_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
};

}  // namespace qel::codec
