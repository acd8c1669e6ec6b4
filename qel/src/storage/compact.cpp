// The region read of compact storage.
#include "qel/src/storage/compact.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "qel/src/checks.hpp"
#include "qel/src/storage/block_cache.hpp"
#include "qel/src/util/cancel.hpp"
#include "qel/src/util/iter.hpp"
#include "qel/src/util/nd_copy.hpp"

namespace qel::storage::compact {

namespace {

using Extents = ArrayVec<std::size_t, NDIM_MAX>;
using util::iter::Indices;
using util::nd_copy::NdCopier;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Rows of a group of narrow blocks are at least this long in bytes (two cache lines), and a group's decoded blocks
// take at most NARROW_STAGING_BYTES: tall blocks of one column, each written one element per row of the destination,
// go a group at a time too, so that the rows are written whole cache lines at a time.
constexpr std::size_t NARROW_GROUP_BYTES = 128;
constexpr std::size_t NARROW_STAGING_BYTES = std::size_t{16} << 20;

// Bytes of one decoded block of the geometry; overflow is possible only with a block shape that no table
// could hold, and is refused like any other size overflow.
Result<std::size_t> geometry_block_bytes(const CompactGeometry& g) {
    std::size_t bytes = g.dtype.itemsize();
    for (std::size_t d = 0; d < g.shape.size(); ++d) {
        if (__builtin_mul_overflow(bytes, std::size_t{g.block_shape[d]}, &bytes)) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "block shape [{}] with itemsize {} overflows the block size",
                        fmt::join(g.block_shape.first(g.shape.size()), ", "), g.dtype.itemsize());
        }
    }
    return bytes;
}

void copy_box(util::nd_copy::NdCopyFn copy, const Dtype& dtype, std::span<const std::byte> src,
              std::span<const std::ptrdiff_t> src_strides, std::span<std::byte> dst,
              std::span<const std::ptrdiff_t> dst_strides, std::span<const std::size_t> shape) {
    copy(NdCopier{src.data(), src.size(), dst.data(), dst.size(), shape, src_strides, dst_strides, dtype});
}

// Column pieces side by side: `columns` runs of `rows` elements of W, `slot_bytes` apart, written as the rows of the
// destination (`row_stride` bytes apart, the columns adjacent in each), a few rows at a time so that the rows written
// and the pieces of the columns read stay in the core's cache.
template <class W>
void interleave_columns(std::span<const std::byte> src, std::size_t slot_bytes, std::size_t columns, std::size_t rows,
                        std::span<std::byte> dst, std::size_t row_stride) {
    constexpr std::size_t ROWS_AT_ONCE = 64;
    QEL_ASSERT(rows != 0 && columns != 0 && (columns - 1) * slot_bytes + rows * sizeof(W) <= src.size() &&
                   (rows - 1) * row_stride + columns * sizeof(W) <= dst.size(),
               "assertion failed: the columns and the rows lie in their buffers");
    for (std::size_t r0 = 0; r0 < rows; r0 += ROWS_AT_ONCE) {
        const std::size_t n = std::min(ROWS_AT_ONCE, rows - r0);
        for (std::size_t c = 0; c < columns; ++c) {
            const std::byte* from = src.data() + c * slot_bytes + r0 * sizeof(W);
            std::byte* to = dst.data() + r0 * row_stride + c * sizeof(W);
            for (std::size_t r = 0; r < n; ++r) {
                W w;
                std::memcpy(&w, from + r * sizeof(W), sizeof(W));
                std::memcpy(to + r * row_stride, &w, sizeof(W));
            }
        }
    }
}

using Interleave = void (*)(std::span<const std::byte>, std::size_t, std::size_t, std::size_t, std::span<std::byte>,
                            std::size_t);

// interleave_columns for elements of `itemsize` bytes, or null.
Interleave interleave_of(std::size_t itemsize) {
    switch (itemsize) {
        case 1:
            return interleave_columns<std::uint8_t>;
        case 2:
            return interleave_columns<std::uint16_t>;
        case 4:
            return interleave_columns<std::uint32_t>;
        case 8:
            return interleave_columns<std::uint64_t>;
        default:
            return nullptr;
    }
}

std::span<std::byte> as_bytes_mut(std::span<std::uint8_t> s) {
    return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}

}  // namespace

Result<void> check_dst_covers(const buf::StridedBuf& dst, std::span<const std::size_t> extents,
                              std::uint16_t itemsize) {
    const std::span<const std::uint8_t> bytes = dst.data();
    const buf::Strides& strides = dst.strides();
    bool ok = strides.size() == extents.size();
    // The farthest byte any element reaches; the box is not empty here or nothing is written at all.
    std::size_t reach = itemsize;
    bool empty = false;
    for (std::size_t d = 0; ok && d < extents.size(); ++d) {
        if (extents[d] == 0) empty = true;
        if (strides[d] < 0) {
            ok = extents[d] <= 1;
            continue;
        }
        std::size_t span;
        ok = !__builtin_mul_overflow(extents[d] == 0 ? 0 : extents[d] - 1, static_cast<std::size_t>(strides[d]),
                                     &span) &&
             !__builtin_add_overflow(reach, span, &reach);
    }
    if (empty && strides.size() == extents.size()) return {};
    if (!ok || reach > bytes.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidBufferSize,
                    "out buffer of {} bytes does not cover a region of extents [{}] at strides {}", bytes.size(),
                    fmt::join(extents, ", "), strides);
    }
    return {};
}

Result<buf::StridedBuf> read_compact_region(const CompactGeometry& g, BlockReader reader,
                                            std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                            buf::StridedBuf* out) {
    QEL_TRY(error::check_get_range(ranges, g.shape));
    QEL_TRY(buf::check_out_buf(out, g.shape));
    const std::size_t ndim = g.shape.size();
    QEL_ASSERT(g.block_shape.size() >= ndim, "assertion failed: one block extent per dimension");
    const std::uint16_t itemsize = g.dtype.itemsize();

    Extents extents;
    bool empty = false;
    for (const dimension::Range& r : ranges) {
        extents.push(r.len());
        empty |= r.len() == 0;
    }
    buf::StridedBuf dst =
        QEL_TRY(buf::materialize_out_buf(out, ctx.pool(), extents, itemsize, g.dtype.alignment(), g.layout_order));
    if (empty) return dst;
    if (out != nullptr) QEL_TRY(check_dst_covers(dst, extents, itemsize));
    if (block_cache::BlockCache* cache = ctx.blocks()) cache->begin_region();

    const buf::Strides region_strides = buf::row_major_strides(extents, itemsize);
    const bool contiguous = dst.strides() == region_strides;

    bool one_block = true;
    bool aligned = true;
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < ndim; ++d) {
        const std::uint64_t b = g.block_shape[d];
        QEL_ASSERT(b >= 1, "assertion failed: block extent >= 1");
        const std::uint64_t first = ranges[d].start / b;
        const std::uint64_t last = ceil_div(ranges[d].end, b);
        one_block &= last == first + 1;
        aligned &= ranges[d].start % b == 0 && ranges[d].end % b == 0;
        index = index * ceil_div(g.shape[d], b) + first;
    }

    // A block the read takes again (a broadcast's repeats) goes through the read's kept blocks.
    if (one_block && aligned && contiguous && g.read_box_repeats == g.read_takes) {
        // Exactly one whole block, inside the array: its bytes are the region's, in the same order.
        const std::size_t bytes = QEL_TRY(geometry_block_bytes(g));
        std::span<std::byte> target = as_bytes_mut(dst.data_mut());
        QEL_ASSERT(bytes <= target.size(), "assertion failed: the destination holds the region");
        QEL_TRY(reader(index, target.first(bytes), ctx));
        return dst;
    }
    QEL_TRY(read_data_slow(g, reader, ranges, dst, ctx, one_block, index));
    return dst;
}

Result<void> read_data_slow(const CompactGeometry& g, BlockReader reader, std::span<const dimension::Range> ranges,
                            buf::StridedBuf& dst, storage::ReadContext& ctx, bool one_block, std::uint64_t index) {
    const std::size_t ndim = g.shape.size();
    const std::size_t itemsize = g.dtype.itemsize();
    const std::size_t block_bytes = QEL_TRY(geometry_block_bytes(g));
    // The block buffer is taken when a block first needs it, and only once that block's frame is known to hold
    // the block's size: the size comes from a header, which may declare far more than the data could hold.
    std::optional<util::buf_pool::PoolBuf> lent;
    std::span<std::byte> block;
    auto block_buffer = [&](std::uint64_t linear) -> Result<std::span<std::byte>> {
        if (!lent) {
            QEL_TRY(reader.check(linear));
            lent.emplace(ctx.pool().get(block_bytes, g.dtype.alignment()));
            block = std::span<std::byte>(reinterpret_cast<std::byte*>(lent->data()), block_bytes);
        }
        return block;
    };
    // A block the region takes only a piece of (at grid coordinates `at`, the piece at `begin` in the block's
    // positions, `overlap` long): the read's kept copy where it keeps blocks (decoded on first use and kept until
    // regions have taken all of its elements), else decoded into the block buffer. `taken` tells the read's kept blocks
    // what the region took once it is copied.
    block_cache::BlockCache* const cache = reader.has_frames() && block_bytes != 0 ? ctx.blocks() : nullptr;
    Extents block_extents;
    for (std::size_t d = 0; d < ndim; ++d) block_extents.push(g.block_shape[d]);
    const buf::Strides block_strides = buf::row_major_strides(block_extents, itemsize);
    const util::nd_copy::NdCopyFn copy = NdCopier::select_fn(g.dtype);
    // The piece's first element, and the strides it lies at (the block's, or those of the part of it kept, valid until
    // the next piece).
    struct Piece {
        std::span<const std::byte> bytes;
        const buf::Strides* strides;
        std::optional<block_cache::BlockCache::Key> kept;
    };
    buf::Strides part_strides;
    // `offset`: the piece's in the whole block, which a part does not hold.
    const auto piece_in = [&](std::span<const std::byte> bytes, const buf::Strides& strides, std::size_t offset,
                              std::span<const std::uint64_t> begin, const block_cache::BlockCache::Part* part,
                              std::optional<block_cache::BlockCache::Key> kept) {
        if (part != nullptr) {
            offset = 0;
            for (std::size_t d = 0; d < ndim; ++d) {
                offset += static_cast<std::size_t>(begin[d] - part->begin[d]) * static_cast<std::size_t>(strides[d]);
            }
        }
        return Piece{bytes.subspan(offset), &strides, kept};
    };
    // Whether a part is one run of its block's bytes: whole along every dimension after the first it cuts, and one
    // position long along those before.
    const auto one_run = [&](const auto& begin, const auto& extents) {
        std::size_t d = 0;
        while (d < ndim && extents[d] == 1) ++d;
        for (++d; d < ndim; ++d) {
            if (begin[d] != 0 || extents[d] != g.block_shape[d]) return false;
        }
        return true;
    };
    // The box of the block at `at` inside the read's box, in the block's positions: no extents where that is all of
    // the block the array holds.
    auto part_in_box = [&](std::span<const std::uint64_t> at) {
        block_cache::BlockCache::Part part;
        if (g.read_box == nullptr) return part;
        bool cut = false;
        for (std::size_t d = 0; d < ndim; ++d) {
            const std::uint64_t b = g.block_shape[d];
            const std::uint64_t lo = at[d] * b, hi = std::min(g.shape[d], lo + b);
            std::uint64_t from = lo, to = hi;
            if (d < g.read_box->size()) {
                from = std::clamp((*g.read_box)[d].start, lo, hi);
                to = std::clamp((*g.read_box)[d].end, from, hi);
            }
            cut = cut || from != lo || to != hi;
            part.begin.push(static_cast<std::uint32_t>(from - lo));
            part.extents.push(static_cast<std::uint32_t>(to - from));
        }
        if (!cut) return block_cache::BlockCache::Part{};
        if (one_run(part.begin, part.extents)) {
            part.run_offset = 0;
            for (std::size_t d = 0; d < ndim; ++d) {
                part.run_offset += std::size_t{part.begin[d]} * static_cast<std::size_t>(block_strides[d]);
            }
        }
        return part;
    };
    // A part's extents, and their elements.
    const auto part_extents = [&](const block_cache::BlockCache::Part& part) {
        Extents extents;
        for (std::uint32_t e : part.extents) extents.push(e);
        return extents;
    };
    // The extents `part_strides` were worked out for: the pieces of one kept part follow one another.
    ArrayVec<std::uint32_t, NDIM_MAX> part_strides_of;
    const auto strides_of_part = [&](const block_cache::BlockCache::Part& part) -> const buf::Strides& {
        if (part_strides.size() != ndim || part.extents != part_strides_of) {
            part_strides = buf::row_major_strides(part_extents(part), itemsize);
            part_strides_of = part.extents;
        }
        return part_strides;
    };
    const auto holds = [&](const block_cache::BlockCache::Part& part, std::span<const std::uint64_t> begin,
                           std::span<const std::size_t> overlap) {
        for (std::size_t d = 0; d < part.extents.size(); ++d) {
            if (begin[d] < part.begin[d] || begin[d] + overlap[d] > std::uint64_t{part.begin[d]} + part.extents[d]) {
                return false;
            }
        }
        return true;
    };
    // The block's elements inside the read's box: its last piece is then the read's last use of it.
    auto elements_in_box = [&](std::span<const std::uint64_t> at) {
        std::uint64_t elements = 1;
        for (std::size_t d = 0; d < ndim; ++d) {
            const std::uint64_t b = g.block_shape[d];
            std::uint64_t lo = at[d] * b, hi = std::min(g.shape[d], lo + b);
            if (g.read_box != nullptr && d < g.read_box->size()) {
                lo = std::max(lo, (*g.read_box)[d].start);
                hi = std::min(hi, (*g.read_box)[d].end);
            }
            elements *= hi > lo ? hi - lo : 0;
        }
        return g.read_box != nullptr ? elements * g.read_box_repeats : elements;
    };
    auto count = [](std::span<const std::size_t> extents) {
        std::uint64_t n = 1;
        for (std::size_t e : extents) n *= e;
        return n;
    };
    auto piece_of = [&](std::uint64_t linear, std::span<const std::uint64_t> at, std::span<const std::uint64_t> begin,
                        std::size_t offset, std::span<const std::size_t> overlap) -> Result<Piece> {
        if (cache != nullptr) {
            const std::span<const std::byte> frame = QEL_TRY(reader.frame(linear));
            const block_cache::BlockCache::Key key{frame.data(), frame.size(), linear};
            const block_cache::BlockCache::Part* kept_part = nullptr;
            std::span<const std::byte> kept = cache->find(key, &kept_part);
            // A whole block kept (the usual case) serves every piece of it.
            if (!kept.empty() && kept_part->extents.empty()) return Piece{kept.subspan(offset), &block_strides, key};
            if (!kept.empty()) {
                if (holds(*kept_part, begin, overlap)) {
                    // A run of the block's bytes lies at the block's strides.
                    if (kept_part->run_offset != SIZE_MAX) {
                        return Piece{kept.subspan(offset - kept_part->run_offset), &block_strides, key};
                    }
                    return piece_in(kept, strides_of_part(*kept_part), offset, begin, kept_part, key);
                }
                // The part of an earlier box (the band before) gives way to this box's; a piece outside this box's
                // part (read outside the box declared) is decoded on its own below.
                const block_cache::BlockCache::Part part = part_in_box(at);
                if (part.extents != kept_part->extents || part.begin != kept_part->begin) {
                    cache->forget(key);
                    kept = {};
                }
            }
            if (kept.empty()) {
                QEL_TRY(reader.check(linear));
                const std::uint64_t elements = elements_in_box(at);
                // A block whose piece here is all the read takes of it is not kept.
                if (count(overlap) * g.read_takes < elements) {
                    const block_cache::BlockCache::Part part = part_in_box(at);
                    if (part.extents.empty()) {
                        const std::span<std::byte> room = cache->make(
                            key, block_bytes, elements,
                            block_cache::kept_block_alignment(block_bytes, g.dtype.alignment()), ctx.pool());
                        if (!room.empty()) {
                            if (Result<void> decoded = reader(linear, room, ctx); !decoded) [[unlikely]] {
                                cache->forget(key);
                                return std::unexpected(std::move(decoded).error());
                            }
                            return piece_in(room, block_strides, offset, begin, nullptr, key);
                        }
                    } else if (holds(part, begin, overlap)) {
                        // Only the part the box holds is kept: decoded on its own where it is one run of the block's
                        // bytes (a band of rows), else copied out of the block decoded whole. (A piece outside the box
                        // declared is decoded on its own below.)
                        const Extents extents = part_extents(part);
                        const buf::Strides& strides = strides_of_part(part);
                        std::size_t from = 0;
                        for (std::size_t d = 0; d < ndim; ++d) {
                            from += std::size_t{part.begin[d]} * static_cast<std::size_t>(block_strides[d]);
                        }
                        const std::span<std::byte> whole = QEL_TRY(block_buffer(linear));
                        const std::span<std::byte> room =
                            cache->make(key, count(extents) * itemsize, elements,
                                        std::max(g.dtype.alignment(), block_cache::KEPT_ALIGNMENT), ctx.pool(), part);
                        const bool own = !room.empty() && reader.has_parts() && part.run_offset != SIZE_MAX;
                        if (Result<void> decoded =
                                own ? reader.part(linear, from, room, whole, ctx) : reader(linear, whole, ctx);
                            !decoded) [[unlikely]] {
                            if (!room.empty()) cache->forget(key);
                            return std::unexpected(std::move(decoded).error());
                        }
                        if (room.empty()) return piece_in(whole, block_strides, offset, begin, nullptr, std::nullopt);
                        if (!own) copy_box(copy, g.dtype, whole.subspan(from), block_strides, room, strides, extents);
                        return piece_in(room, strides, offset, begin, &part, key);
                    }
                }
            }
        }
        QEL_TRY(reader(linear, QEL_TRY(block_buffer(linear)), ctx));
        return piece_in(block, block_strides, offset, begin, nullptr, std::nullopt);
    };
    const auto taken = [&](const Piece& piece, std::span<const std::size_t> overlap) {
        if (piece.kept) cache->take(*piece.kept, count(overlap) * g.read_takes);
    };

    Extents extents;
    Indices start, end, block_shape, first, last, grid_strides;
    for (std::size_t d = 0; d < ndim; ++d) {
        extents.push(ranges[d].len());
        start.push(ranges[d].start);
        end.push(ranges[d].end);
        block_shape.push(g.block_shape[d]);
        first.push(ranges[d].start / g.block_shape[d]);
        last.push(ceil_div(ranges[d].end, g.block_shape[d]));
        grid_strides.push(0);
    }
    std::uint64_t gs = 1;
    for (std::size_t d = ndim; d-- > 0;) {
        grid_strides[d] = gs;
        gs *= ceil_div(g.shape[d], g.block_shape[d]);
    }
    const std::span<std::byte> out = as_bytes_mut(dst.data_mut());
    const buf::Strides& out_strides = dst.strides();

    if (one_block) {
        Indices begin;
        std::size_t offset = 0;
        for (std::size_t d = 0; d < ndim; ++d) {
            begin.push(start[d] % block_shape[d]);
            offset += begin[d] * static_cast<std::size_t>(block_strides[d]);
        }
        const Piece piece = QEL_TRY(piece_of(index, first, begin, offset, extents));
        copy_box(copy, g.dtype, piece.bytes, *piece.strides, out, out_strides, extents);
        taken(piece, extents);
        return {};
    }

    // Whole blocks can be decoded in place when the destination is row-major over the region and, from the
    // first dimension whose block extent reaches 2, the region spans whole blocks: then a block's row-major
    // bytes are a contiguous run of the destination.
    bool block_contiguous = buf::is_row_major(out_strides, extents, itemsize);
    {
        std::size_t k = 0;
        while (k < ndim && block_shape[k] < 2) ++k;
        for (std::size_t d = k + 1; d < ndim; ++d) {
            if (extents[d] != block_shape[d]) block_contiguous = false;
        }
    }

    // Blocks whose rows are narrower than a cache line would each write one piece to every row of the destination:
    // a row of such blocks is decoded a group at a time and copied row by row, each row of a group a run of
    // NARROW_GROUP_BYTES or more. A group holds the pieces the region takes of its blocks, row-major, side by side:
    // whole blocks are decoded straight into their place, and pieces of blocks the read does not keep (a band of
    // rows across column blocks) are copied there from the block buffer.
    const std::size_t last_dim = ndim == 0 ? 0 : ndim - 1;
    const std::size_t piece = ndim == 0 ? 1 : static_cast<std::size_t>(block_shape[last_dim]);
    std::size_t group_width = 1;
    // (A group is copied as one more dimension than the blocks have.)
    if (ndim != 0 && ndim < NDIM_MAX && piece * itemsize < NARROW_GROUP_BYTES) {
        group_width = (NARROW_GROUP_BYTES + piece * itemsize - 1) / (piece * itemsize);
    }
    std::optional<util::buf_pool::PoolBuf> staging;
    std::size_t staging_bytes = 0;
    std::size_t grouped = 0, group_max = 0, group_dst = 0, slot_bytes = 0;
    Extents group_extents;
    const auto flush = [&]() -> Result<void> {
        if (grouped == 0) return {};
        // The group as (rows..., piece, slot): a row of it is `grouped` pieces side by side.
        const buf::Strides slot_strides = buf::row_major_strides(group_extents, itemsize);
        Extents shape;
        buf::Strides src_strides, dst_strides;
        for (std::size_t d = 0; d < ndim; ++d) {
            shape.push(group_extents[d]);
            src_strides.push(slot_strides[d]);
            dst_strides.push(out_strides[d]);
        }
        shape.push(grouped);
        src_strides.push(static_cast<std::ptrdiff_t>(slot_bytes));
        dst_strides.push(static_cast<std::ptrdiff_t>(piece) * out_strides[last_dim]);
        const std::span<std::byte> held(reinterpret_cast<std::byte*>(staging->data()), grouped * slot_bytes);
        const std::size_t group_rows = shape[0];
        grouped = 0;
        // A group spans every row of the region (its blocks are tall), so its copy alone can be a band's work, and
        // the first into a fresh destination brings in each of its pages: it goes a stretch of rows at a time, each
        // reaching over at most POLL_BYTES of the destination, with a poll before each.
        const std::size_t row_written = count(group_extents) / group_rows * shape[ndim] * itemsize;
        const std::size_t row_step = static_cast<std::size_t>(std::max<std::ptrdiff_t>(dst_strides[0], 0));
        const std::size_t stretch =
            std::max<std::size_t>(util::cancel::POLL_BYTES / std::max({row_step, row_written, std::size_t{1}}), 1);
        // Pieces of one column each, into rows of elements side by side (column blocks, the common case).
        const Interleave interleave = interleave_of(itemsize);
        const bool columns = interleave != nullptr && ndim == 2 && piece == 1 &&
                             dst_strides[2] == static_cast<std::ptrdiff_t>(itemsize) && dst_strides[0] > 0;
        for (std::size_t r0 = 0; r0 < group_rows; r0 += stretch) {
            QEL_TRY(util::cancel::poll());
            const std::size_t rows = std::min(stretch, group_rows - r0);
            // (A destination stride is negative only along an extent of one, where r0 is 0.)
            const std::size_t src_at = r0 * static_cast<std::size_t>(src_strides[0]);
            const std::size_t dst_at = group_dst + r0 * row_step;
            if (columns) {
                interleave(held.subspan(src_at), slot_bytes, shape[2], rows, out.subspan(dst_at),
                           static_cast<std::size_t>(dst_strides[0]));
                continue;
            }
            Extents part = shape;
            part[0] = rows;
            copy_box(copy, g.dtype, held.subspan(src_at), src_strides, out.subspan(dst_at), dst_strides, part);
        }
        return {};
    };

    auto it = util::iter::nd::NdIterBuilder(first, last).with_block_offset_size_ext(start, end, block_shape).build();
    // A region of many blocks is long work: it may be stopped between them, once their bytes since the last poll reach
    // POLL_BYTES (a poll reads the clock, which costs as much as a small block's piece).
    std::size_t since_poll = util::cancel::POLL_BYTES;
    for (; !it.done(); it.advance()) {
        since_poll += block_bytes;
        if (since_poll >= util::cancel::POLL_BYTES) {
            since_poll = 0;
            QEL_TRY(util::cancel::poll());
        }
        const Indices& i = it.index();
        const Indices& overlap_offset = it.ext().offset();
        const Indices& overlap_size = it.ext().size();
        std::uint64_t linear = 0;
        std::size_t dst_offset = 0;
        std::size_t src_offset = 0;
        bool whole = true;
        bool empty = false;
        Extents overlap;
        for (std::size_t d = 0; d < ndim; ++d) {
            linear += i[d] * grid_strides[d];
            dst_offset += (i[d] * block_shape[d] + overlap_offset[d] - start[d]) * std::size_t(out_strides[d]);
            src_offset += overlap_offset[d] * std::size_t(block_strides[d]);
            whole &= overlap_size[d] == block_shape[d];
            empty |= overlap_size[d] == 0;
            overlap.push(overlap_size[d]);
        }
        // A whole block the read takes again (a broadcast's repeats) is kept like a piece.
        whole = whole && !(cache != nullptr && g.read_box_repeats > g.read_takes);
        if (block_contiguous && whole && dst_offset <= out.size() && block_bytes <= out.size() - dst_offset) {
            QEL_TRY(flush());
            QEL_TRY(reader(linear, out.subspan(dst_offset, block_bytes), ctx));
            continue;
        }
        // A piece of a block that the read keeps, or has kept, is taken from the read's copy below.
        bool groups = group_width > 1 && !empty && overlap[last_dim] == piece;
        Piece kept_piece{};
        if (groups && !whole && cache != nullptr) {
            const std::span<const std::byte> frame = QEL_TRY(reader.frame(linear));
            const block_cache::BlockCache::Key key{frame.data(), frame.size(), linear};
            const block_cache::BlockCache::Part* part = nullptr;
            if (const std::span<const std::byte> kept = cache->find(key, &part); !kept.empty()) {
                groups = false;
                // A block kept whole (the usual case) serves its piece here, without a second look-up.
                if (part->extents.empty()) kept_piece = Piece{kept.subspan(src_offset), &block_strides, key};
            } else {
                groups = count(overlap) * g.read_takes >= elements_in_box(i);
            }
        }
        const std::size_t bytes = groups ? count(overlap) * itemsize : 0;
        if (groups) {
            const std::size_t slots = std::min(group_width, std::max<std::size_t>(NARROW_STAGING_BYTES / bytes, 1));
            groups = slots > 1;
            if (groups && staging_bytes < slots * bytes) {
                // Sized by the frame's declared block only once the frame is known to hold it.
                QEL_TRY(flush());
                QEL_TRY(reader.check(linear));
                staging.reset();
                staging_bytes = slots * bytes;
                staging.emplace(ctx.pool().get(staging_bytes, g.dtype.alignment()));
            }
        }
        if (groups) {
            // The next block of the group: the same rows, one piece further along them.
            const bool follows = grouped != 0 && grouped < group_max && overlap == group_extents &&
                                 dst_offset == group_dst + grouped * piece * std::size_t(out_strides[last_dim]);
            if (!follows) {
                QEL_TRY(flush());
                group_dst = dst_offset;
                group_extents = overlap;
                slot_bytes = bytes;
                group_max = std::min(group_width, staging_bytes / bytes);
            }
            const std::span<std::byte> slot(reinterpret_cast<std::byte*>(staging->data()) + grouped * slot_bytes,
                                            slot_bytes);
            if (whole) {
                QEL_TRY(reader(linear, slot, ctx));
            } else if (reader.has_parts() && one_run(overlap_offset, overlap)) {
                // A band of rows across column blocks: the piece alone is decoded, not the whole block.
                QEL_TRY(reader.part(linear, src_offset, slot, QEL_TRY(block_buffer(linear)), ctx));
            } else {
                QEL_TRY(reader(linear, QEL_TRY(block_buffer(linear)), ctx));
                copy_box(copy, g.dtype, block.subspan(src_offset), block_strides, slot,
                         buf::row_major_strides(overlap, itemsize), overlap);
            }
            ++grouped;
            continue;
        }
        QEL_TRY(flush());
        if (empty) {
            // Decoded all the same, so that a damaged block fails the read whatever the box.
            QEL_TRY(reader(linear, QEL_TRY(block_buffer(linear)), ctx));
            continue;
        }
        Piece piece;
        if (whole) {
            QEL_TRY(reader(linear, QEL_TRY(block_buffer(linear)), ctx));
            piece = Piece{block.subspan(src_offset), &block_strides, std::nullopt};
        } else if (kept_piece.strides != nullptr) {
            piece = kept_piece;
        } else {
            piece = QEL_TRY(piece_of(linear, i, overlap_offset, src_offset, overlap));
        }
        copy_box(copy, g.dtype, piece.bytes, *piece.strides, out.subspan(dst_offset), out_strides, overlap);
        taken(piece, overlap);
    }
    QEL_TRY(flush());
    return {};
}

}  // namespace qel::storage::compact
