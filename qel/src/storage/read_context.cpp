// Creation of the read context, and the end of a read.
#include "qel/src/storage/read_context.hpp"

#include <fmt/format.h>

#include "qel/src/storage/memo.hpp"

namespace qel::storage {

Result<ReadContext> ReadContext::create() { return ReadContext(util::buf_pool::BufferPool()); }

std::unique_ptr<ZSTD_DCtx, ReadContext::DCtxFree> ReadContext::make_dctx() {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) [[unlikely]]
        panic("Failed to create Zstd decompression context");
    // Blocks are single frames without a dictionary; loading an empty one states that explicitly.
    std::size_t rc = ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0);
    if (ZSTD_isError(rc)) [[unlikely]] {
        panic(fmt::format("Failed to set up Zstd decompression context: {}", ZSTD_getErrorName(rc)));
    }
    return dctx;
}

storage::memo::ReadMemo& ReadContext::memo() {
    if (!memo_) memo_.reset(new storage::memo::ReadMemo());
    return *memo_;
}

void ReadContext::end_memo() { memo_->clear(); }

void ReadContext::MemoFree::operator()(storage::memo::ReadMemo* memo) const { delete memo; }

}  // namespace qel::storage
