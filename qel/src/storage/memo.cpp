// The results one read keeps of its costly node reads, and the read that serves repeats from them.
#include "qel/src/storage/memo.hpp"

#include <algorithm>
#include <functional>
#include <optional>

namespace qel::storage::memo {

namespace {

using buf::StridedBuf;
using Extents = ArrayVec<std::size_t, dimension::NDIM_MAX>;

Extents extents_of(std::span<const dimension::Range> ranges) {
    Extents extents;
    for (const dimension::Range& r : ranges) extents.push(static_cast<std::size_t>(r.len()));
    return extents;
}

}  // namespace

std::size_t ReadMemo::KeyHash::operator()(const Key& key) const {
    std::size_t h = std::hash<const void*>{}(key.node);
    const auto mix = [&h](std::uint64_t v) {
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    for (const dimension::Range& r : key.ranges) {
        mix(r.start);
        mix(r.end);
    }
    return h;
}

ReadMemo::Key ReadMemo::key_of(const ArrayStorage& node, std::span<const dimension::Range> ranges) {
    Key key{&node, {}};
    for (const dimension::Range& r : ranges) key.ranges.push(r);
    return key;
}

void ReadMemo::clear() {
    // Its table's memory too: an idle context holds nothing of the read before.
    std::unordered_map<Key, Kept, KeyHash>().swap(kept_);
    bytes_ = 0;
}

std::optional<ReadMemo::Found> ReadMemo::find(const ArrayStorage& node,
                                              std::span<const dimension::Range> ranges) const {
    if (kept_.empty() || ranges.size() > dimension::NDIM_MAX) return std::nullopt;
    const auto it = kept_.find(key_of(node, ranges));
    if (it == kept_.end()) return std::nullopt;
    return Found{it->second.bytes.as_span(), it->second.strides.as_span()};
}

bool ReadMemo::keep(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                    const StridedBuf& result) {
    const dtype::Dtype& dtype = handle.meta().dtype;
    if (ranges.size() > dimension::NDIM_MAX || result.ndim() != ranges.size()) return false;
    const Extents extents = extents_of(ranges);
    // The result lies in memory already, so its byte size fits.
    std::size_t bytes = dtype.itemsize();
    for (std::size_t e : extents) bytes *= e;
    if (bytes == 0 || bytes > budget_ - std::min(bytes_, budget_)) return false;

    Key key = key_of(handle.storage(), ranges);
    if (kept_.contains(key)) return false;
    util::aligned_vec::AlignedVec copy(
        util::aligned_vec::RuntimeAlign::make(std::max<std::size_t>(64, dtype.alignment().get())));
    copy.resize_uninit(bytes);
    const buf::Strides strides = buf::row_major_strides(extents, dtype.itemsize());
    StridedBuf::writable(copy.data(), bytes, strides)
        .copy_from(result.data(), result.strides().as_span(), extents, dtype);
    kept_.emplace(std::move(key), Kept{handle, std::move(copy), strides});
    bytes_ += bytes;
    return true;
}

namespace {

// The part `ranges` of a kept result `found` of the box `box` that holds it, copied into `out` or a pooled buffer laid
// out as the node lays out its own.
Result<StridedBuf> copy_kept(const any::ArrayStorageAny& handle, const ReadMemo::Found& found,
                             std::span<const dimension::Range> box, std::span<const dimension::Range> ranges,
                             storage::ReadContext& ctx, StridedBuf* out) {
    // The box was read before without error, so the node's range checks pass; the destination is new.
    const any::AnyMeta& meta = handle.meta();
    QEL_TRY(buf::check_out_buf(out, meta.shape.extents()));
    const Extents extents = extents_of(ranges);
    StridedBuf dst = QEL_TRY(buf::materialize_out_buf(out, ctx.pool(), extents, meta.dtype.itemsize(),
                                                      meta.dtype.alignment(), meta.spec.dynamic().layout_order));
    // Kept results are row-major: every stride is positive.
    std::size_t offset = 0;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        offset += static_cast<std::size_t>(ranges[d].start - box[d].start) * static_cast<std::size_t>(found.strides[d]);
    }
    dst.copy_from(found.bytes.subspan(offset), found.strides, extents, meta.dtype);
    return dst;
}

// The box its reader declared on the node behind `handle`, where it holds `ranges` and more, and the memo has room for
// its result: the reader asks for its parts region by region (the statistics under a flattened broadcast, whose
// regions take rows in pieces), and one read of it serves them all.
const dimension::Ranges* whole_box(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                   const storage::ReadContext& ctx, const ReadMemo& memo) {
    const dimension::Ranges* box = ctx.declared_box(handle.read_target());
    if (box == nullptr || box->size() != ranges.size()) return nullptr;
    bool more = false;
    std::size_t bytes = handle.meta().dtype.itemsize();
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const dimension::Range b = (*box)[d], r = ranges[d];
        if (r.len() == 0 || r.start < b.start || r.end > b.end) return nullptr;
        more = more || b.len() != r.len();
        if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(b.len()), &bytes)) return nullptr;
    }
    if (!more || bytes > memo.budget() - std::min(memo.bytes(), memo.budget())) return nullptr;
    return handle.read_target().pieces_read_whole_box(ranges, *box) ? box : nullptr;
}

}  // namespace

Result<StridedBuf> read_memoised(const any::ArrayStorageAny& handle, std::span<const dimension::Range> ranges,
                                 storage::ReadContext& ctx, StridedBuf* out) {
    ReadMemo& memo = ctx.memo();
    if (const std::optional<ReadMemo::Found> found = memo.find(handle.storage(), ranges)) {
        return copy_kept(handle, *found, ranges, ranges, ctx, out);
    }
    if (const dimension::Ranges* declared = whole_box(handle, ranges, ctx, memo)) {
        // Copied: the read below declares boxes of its own.
        const dimension::Ranges box = *declared;
        std::optional<ReadMemo::Found> found = memo.find(handle.storage(), box);
        if (!found) {
            const StridedBuf whole = QEL_TRY(handle.storage().read_data(box, ctx, nullptr));
            if (memo.keep(handle, box, whole)) found = memo.find(handle.storage(), box);
        }
        if (found) return copy_kept(handle, *found, box, ranges, ctx, out);
    }
    Result<StridedBuf> read = handle.storage().read_data(ranges, ctx, out);
    if (read) memo.keep(handle, ranges, *read);
    return read;
}

}  // namespace qel::storage::memo
