// The results one read keeps of its costly node reads (reductions), so that a box asked for again is copied,
// not computed again: an expression that broadcasts a reduction (`a - a.mean(dim=0)`) asks it for the same
// statistics in every region of the read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/aligned_vec.hpp"

namespace qel::storage::memo {

// The bytes of results one read keeps at most. Past it a read computes again what it would have kept, as if
// nothing were kept: the memo never costs more memory than this.
inline constexpr std::size_t DEFAULT_BUDGET = std::size_t{64} << 20;

// Owned by a read context and emptied when its read ends. Keys are a node's identity and a box; each kept result
// holds a handle on its node, so that no node created and dropped during the read can pass its address on to
// another while the result is kept. Holds no memory of the context's pool and no interpreter objects.
class ReadMemo {
public:
    explicit ReadMemo(std::size_t budget = DEFAULT_BUDGET) : budget_(budget) {}
    ReadMemo(const ReadMemo&) = delete;
    ReadMemo& operator=(const ReadMemo&) = delete;

    std::size_t budget() const { return budget_; }
    // A smaller budget than the bytes kept already keeps those and nothing more.
    void set_budget(std::size_t bytes) { budget_ = bytes; }
    // The bytes and the number of results kept.
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return kept_.size(); }
    void clear();

    // The result kept for the box `ranges` of `node`: its bytes from the box's first element, one byte stride
    // per dimension. None when nothing is kept for it.
    struct Found {
        std::span<const std::uint8_t> bytes;
        std::span<const std::ptrdiff_t> strides;
    };
    std::optional<Found> find(const ArrayStorage& node, std::span<const dimension::Range> ranges) const;

    // Keeps a copy of `result`, the box `ranges` of the node behind `handle`, unless it is empty or would take the
    // memo past its budget. Returns whether it was kept.
    bool keep(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
              const buf::StridedBuf& result);

private:
    struct Key {
        const ArrayStorage* node;
        dimension::Ranges ranges;

        friend bool operator==(const Key& a, const Key& b) {
            return a.node == b.node && a.ranges.size() == b.ranges.size() &&
                   std::equal(a.ranges.begin(), a.ranges.end(), b.ranges.begin());
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Kept {
        any::ArrayStorageAny handle;
        util::aligned_vec::AlignedVec bytes;
        buf::Strides strides;
    };
    static Key key_of(const ArrayStorage& node, std::span<const dimension::Range> ranges);

    std::unordered_map<Key, Kept, KeyHash> kept_;
    std::size_t bytes_ = 0;
    std::size_t budget_;
};

// The read of a costly node through its handle, asked for by another node's read: the kept result when there is
// one (copied into `out`, or into a buffer lent from the pool laid out as the node lays out its own), else the
// node's own read, whose result is then kept. Gives the same bits, the same checks and the same errors as the
// node's own read.
Result<buf::StridedBuf> read_memoised(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                      storage::ReadContext& ctx, buf::StridedBuf* out);

}  // namespace qel::storage::memo
