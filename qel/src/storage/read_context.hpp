// The per-reader state every read carries: a buffer pool, a Zstandard decompression context and the results a
// read keeps for the boxes its nodes ask for again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <zstd.h>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/block_cache.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::storage {

namespace memo {
class ReadMemo;
}
namespace core_trait {
class ArrayStorage;
}

// Bytes of pooled buffers a context keeps between reads: what a small read uses again, nothing like a copy of an
// array, since a context stays with its array (or its thread) after the read. Only buffers from the heap: the larger
// ones, mappings of their own, go back to the process's few kept mappings (util::mapped_pool), which bound them in all
// however many arrays keep a context.
inline constexpr std::size_t POOL_KEPT_BYTES = std::size_t{1} << 20;

// Owned by one reader at a time; nodes that forward a read pass it on and never keep it.
class ReadContext {
public:
    // An empty pool; the decompression context is made on first use, since most reads of a fresh array
    // (plain memory, lazy operations over it) never decompress anything and making one costs microseconds.
    // The result admits an error for the callers' sake.
    static Result<ReadContext> create();
    // The same, made where its owner keeps it: moving a context and dropping the emptied one cost more than making it.
    static Result<std::unique_ptr<ReadContext>> create_owned();

    ReadContext(ReadContext&&) = default;
    ReadContext& operator=(ReadContext&&) = default;

    util::buf_pool::BufferPool& pool() { return pool_; }
    const util::buf_pool::BufferPool& pool() const { return pool_; }
    // Failing to set up the decompression context is fatal, as exhausted memory is.
    ZSTD_DCtx* dctx() {
        if (!dctx_) [[unlikely]]
            dctx_ = make_dctx();
        return dctx_.get();
    }
    bool has_dctx() const { return dctx_ != nullptr; }

    // A read is everything between the start and the end of the outermost of these scopes: a driver that reads
    // a node region by region (one `numpy()`, one compaction) holds a ReadScope across its regions, and every
    // node read through a handle holds a NodeRead. The memo lives until the outermost one ends, never longer:
    // nodes are shared between reads and the memory under a leaf may change between them.
    class ReadScope {
    public:
        explicit ReadScope(ReadContext& ctx) : ctx_(ctx) { ++ctx.scopes_; }
        ~ReadScope() {
            if (--ctx_.scopes_ == 0 && ctx_.node_reads_ == 0) ctx_.end_read();
        }
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        ReadContext& ctx_;
    };

    class NodeRead {
    public:
        explicit NodeRead(ReadContext& ctx) : ctx_(ctx), nested_(ctx.node_reads_++ != 0) {}
        ~NodeRead() {
            if (--ctx_.node_reads_ == 0 && ctx_.scopes_ == 0) ctx_.end_read();
        }
        NodeRead(const NodeRead&) = delete;
        NodeRead& operator=(const NodeRead&) = delete;

        // Whether another node's read asked for this one. A driver asks for each box of its root once, so only
        // reads asked for by a node can repeat.
        bool nested() const { return nested_; }

    private:
        ReadContext& ctx_;
        bool nested_;
    };

    // The results this read keeps; made on first use, emptied when the read ends.
    storage::memo::ReadMemo& memo();
    bool has_memo() const { return memo_ != nullptr; }

    // The blocks this read keeps decoded, for the regions that come back to them; emptied when the read ends.
    // Only a read (inside a ReadScope or a NodeRead) keeps blocks: outside one nothing would empty it.
    block_cache::BlockCache* blocks() { return in_read() ? &blocks_ : nullptr; }
    const block_cache::BlockCache& kept_blocks() const { return blocks_; }
    bool in_read() const { return scopes_ != 0 || node_reads_ != 0; }

    // The bytes of decoded blocks this read keeps (the cache's budget, and what a plan of its reads counts on): one
    // block row of each stored table a reader inside the read asks for (block_cache::kept_row_budget), the largest,
    // until the read ends. Returns the budget.
    std::size_t keep_block_row(std::uint64_t block_row_bytes) {
        blocks_.set_budget(std::max(blocks_.budget(), block_cache::kept_row_budget(block_row_bytes, largest_budget_)));
        return blocks_.budget();
    }
    std::size_t kept_blocks_budget() const { return blocks_.budget(); }
    // The largest budget of the blocks a read keeps (block_cache::MAX_BUDGET): its reductions past a block row of it
    // read bands of rows of it. Lowered by tests to reach such bands with small arrays.
    std::uint64_t largest_budget() const { return largest_budget_; }
    void set_largest_budget(std::uint64_t bytes) { largest_budget_ = std::max<std::uint64_t>(bytes, 1); }

    // The box a reader asks of `node` (a read_target) in pieces, declared for as long as the scope lives, by whoever
    // reads the node so (a driver over its regions, a reduction over its tiles): a kept block is dropped after the
    // last piece of it inside the box, where one is declared, and inside the whole array elsewhere. The innermost
    // scope that declares a node holds. A box belongs to the node it is declared on: a node that reads its inputs
    // passes it on to them itself, in their positions (an element-wise node at the same ones, core_trait::InputBoxes;
    // a view through its own map), and a node that none declares has none.
    class BoxScope {
    public:
        // `repeats`: how many times the reader takes each element of the box (a broadcast reads its input's box once
        // for each of its repeats); `takes`: how many of them each read of it inside the scope counts for (a region of
        // the broadcast that spans several repeats reads its input once for them all).
        BoxScope(ReadContext& ctx, const core_trait::ArrayStorage& node, std::span<const dimension::Range> box,
                 std::uint64_t repeats = 1, std::uint64_t takes = 1)
            : ctx_(ctx) {
            ctx.declare_box(node, box, repeats, takes);
        }
        ~BoxScope() { ctx_.undeclare_boxes(1); }
        BoxScope(const BoxScope&) = delete;
        BoxScope& operator=(const BoxScope&) = delete;

    private:
        ReadContext& ctx_;
    };
    // Boxes declared on several nodes (a join's inputs), each for as long as the scope lives.
    class BoxScopes {
    public:
        explicit BoxScopes(ReadContext& ctx) : ctx_(ctx) {}
        ~BoxScopes() {
            if (declared_ != 0) ctx_.undeclare_boxes(declared_);
        }
        BoxScopes(const BoxScopes&) = delete;
        BoxScopes& operator=(const BoxScopes&) = delete;

        void declare(const core_trait::ArrayStorage& node, std::span<const dimension::Range> box,
                     std::uint64_t repeats = 1, std::uint64_t takes = 1) {
            ctx_.declare_box(node, box, repeats, takes);
            ++declared_;
        }

    private:
        ReadContext& ctx_;
        std::size_t declared_ = 0;
    };
    // What a BoxScope does, for a scope that declares several boxes at once: each declare_box is undone, innermost
    // first, by undeclare_boxes before the scope that declared the boxes around it ends.
    // `operand`: declared by an element-wise reader on one of its operands (core_trait::InputBoxes).
    void declare_box(const core_trait::ArrayStorage& node, std::span<const dimension::Range> box,
                     std::uint64_t repeats = 1, std::uint64_t takes = 1, bool operand = false);
    void undeclare_boxes(std::size_t n) { boxes_.resize(boxes_.size() - n); }
    // The box declared for `node`, or null.
    const dimension::Ranges* declared_box(const core_trait::ArrayStorage& node) const {
        const DeclaredBox* declared = find_box(node);
        return declared != nullptr ? &declared->box : nullptr;
    }
    // How many times the reader of the box declared for `node` takes each of its elements (1 where none is declared).
    std::uint64_t declared_repeats(const core_trait::ArrayStorage& node) const {
        const DeclaredBox* declared = find_box(node);
        return declared != nullptr ? declared->repeats : 1;
    }
    // Where an element-wise reader around this one declared `box` with `takes` on `node` as its operand, adds `more`
    // repeats to that declaration (the takes of a reader inside it, which reads `node` beside it) and returns its
    // repeats; 0 elsewhere, or where `reader`'s box (the box declared on the reader inside) has added its takes
    // already, which are all its reads' (a reader taken twice reads `node` twice under one declaration).
    std::uint64_t add_operand_repeats(const core_trait::ArrayStorage& reader, const core_trait::ArrayStorage& node,
                                      std::span<const dimension::Range> box, std::uint64_t takes, std::uint64_t more);
    // Marks the box declared on `reader` as one whose reader's takes are added (see add_operand_repeats).
    void mark_operands_added(const core_trait::ArrayStorage& reader) {
        if (DeclaredBox* own = find_box(reader)) own->added = true;
    }
    // How many of those times a read of `node` inside the scope counts for (1 where no box is declared).
    std::uint64_t declared_takes(const core_trait::ArrayStorage& node) const {
        const DeclaredBox* declared = find_box(node);
        return declared != nullptr ? declared->takes : 1;
    }

    // The least bound of one read of a reduction's input, in bytes (a read is also allowed 16 of the input's read
    // sizes): lowered to reach reads over their bound with small arrays.
    std::uint64_t read_bound_min() const { return read_bound_min_; }
    void set_read_bound_min(std::uint64_t bytes) { read_bound_min_ = bytes; }

private:
    struct DCtxFree {
        void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
    };
    struct MemoFree {
        void operator()(storage::memo::ReadMemo* memo) const;
    };

    ReadContext() = default;
    static std::unique_ptr<ZSTD_DCtx, DCtxFree> make_dctx();
    // Drops every kept result (and the nodes they hold) and every kept block.
    void end_read();
    void end_memo();

    // Declared in this order so that dropping frees the kept results and blocks, the decompression context, then
    // the pool's buffers.
    util::buf_pool::BufferPool pool_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
    block_cache::BlockCache blocks_;
    std::unique_ptr<storage::memo::ReadMemo, MemoFree> memo_;
    struct DeclaredBox {
        const core_trait::ArrayStorage* node;
        dimension::Ranges box;
        std::uint64_t repeats;
        std::uint64_t takes;
        bool operand;
        // The takes of the readers inside this box's node have been added to their operands' boxes around it.
        bool added;
    };
    const DeclaredBox* find_box(const core_trait::ArrayStorage& node) const {
        for (auto it = boxes_.rbegin(); it != boxes_.rend(); ++it) {
            if (it->node == &node) return &*it;
        }
        return nullptr;
    }
    DeclaredBox* find_box(const core_trait::ArrayStorage& node) {
        return const_cast<DeclaredBox*>(std::as_const(*this).find_box(node));
    }
    std::vector<DeclaredBox> boxes_;
    std::uint32_t scopes_ = 0;
    std::uint32_t node_reads_ = 0;
    std::uint64_t read_bound_min_ = std::uint64_t{32} << 20;
    std::uint64_t largest_budget_ = block_cache::MAX_BUDGET;
};

}  // namespace qel::storage
