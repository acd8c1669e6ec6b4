// Creation of the read context, and the end of a read.
// The context's size is in zstd's static section (present in both its static and shared library).
#define ZSTD_STATIC_LINKING_ONLY
#include "qel/src/storage/read_context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qel/src/storage/memo.hpp"

namespace qel::storage {

namespace {

constexpr std::size_t BOXES_RESERVED = 8;

}  // namespace

Result<ReadContext> ReadContext::create() { return ReadContext(); }

Result<std::unique_ptr<ReadContext>> ReadContext::create_owned() {
    return std::unique_ptr<ReadContext>(new ReadContext());
}

std::unique_ptr<ZSTD_DCtx, ReadContext::DCtxFree> ReadContext::make_dctx() {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    // Memory running out, as for any other buffer a read takes.
    if (!dctx) [[unlikely]]
        throw AllocationFailure("decompression context", ZSTD_estimateDCtxSize());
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

void ReadContext::declare_box(const core_trait::ArrayStorage& node, std::span<const dimension::Range> box,
                              std::uint64_t repeats, std::uint64_t takes, bool operand) {
    repeats = std::max<std::uint64_t>(repeats, 1);
    // Room for the boxes of a few nested nodes at once: growing one at a time took three allocations in a small read
    // (the driver's box, then each element-wise node's inputs'), and a context made for a temporary array takes them
    // again at each read.
    if (boxes_.capacity() == 0) boxes_.reserve(BOXES_RESERVED);
    DeclaredBox& declared = boxes_.emplace_back();
    declared.node = &node;
    for (const dimension::Range& r : box) declared.box.push(r);
    declared.repeats = repeats;
    declared.takes = std::clamp<std::uint64_t>(takes, 1, repeats);
    declared.operand = operand;
    declared.added = false;
}

std::uint64_t ReadContext::add_operand_repeats(const core_trait::ArrayStorage& reader,
                                               const core_trait::ArrayStorage& node,
                                               std::span<const dimension::Range> box, std::uint64_t takes,
                                               std::uint64_t more) {
    DeclaredBox* declared = find_box(node);
    if (declared == nullptr || !declared->operand || declared->takes != takes ||
        !std::ranges::equal(declared->box, box)) {
        return 0;
    }
    if (DeclaredBox* own = find_box(reader); own != nullptr && !own->added) {
        if (__builtin_add_overflow(declared->repeats, more, &declared->repeats)) declared->repeats = UINT64_MAX;
    }
    return declared->repeats;
}

void ReadContext::end_read() {
    if (memo_) end_memo();
    if (!blocks_.empty()) blocks_.clear();
    blocks_.set_budget(block_cache::DEFAULT_BUDGET);
    pool_.trim(POOL_KEPT_BYTES, util::aligned_vec::raw::MAPPED_MIN_BYTES - 1);
    // A block decoded in pieces leaves the stream's window in the decompression context: not kept past the read.
    if (dctx_ && ZSTD_sizeof_DCtx(dctx_.get()) > POOL_KEPT_BYTES) dctx_.reset();
}

void ReadContext::end_memo() { memo_->clear(); }

void ReadContext::MemoFree::operator()(storage::memo::ReadMemo* memo) const { delete memo; }

}  // namespace qel::storage
