// The core library's array value (a thin wrapper that owns exactly one node, as a rule a shared handle), the
// compaction driver and the region-wise read into a caller's buffer.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "qel/src/codec/decoder.hpp"
#include "qel/src/codec/encoder.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/ops/cast_kernels.hpp"
#include "qel/src/ops/into_dim.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/block.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/iter.hpp"

namespace qel::ops::cast {
template <class T, class D>
class Cast;
}

namespace qel::array {

template <class S = storage::any::ArrayStorageAny>
class Array {
public:
    using Storage = S;

    explicit Array(S storage) : storage_(std::move(storage)) {}

    const S& storage() const& { return storage_; }
    S into_storage() && { return std::move(storage_); }

    // The typed entry of every cast: a lazy cast node to D over this array's typed handle, which moves into
    // it. Exists for the admitted pairs only and never fails; defined with the node (ops/cast.hpp).
    template <class D>
        requires ops::cast::CastableTo<S, D>
    Array<ops::cast::Cast<S, D>> cast() &&;

private:
    S storage_;
};

}  // namespace qel::array

// ---- compaction and region-wise reads ----

namespace qel::array {

// Compressed blocks that are, byte for byte, those a compaction would make of a run of its block rows (along
// dimension 0): a compact input's table whose blocks hold the values of those rows, at the compaction's block shape,
// dtype, filters and level, its grid lining up with the compaction's from row `first_row` on.
struct StoredRows {
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
    storage::block::BlockTable<storage::block::Borrowed> table;
};

// One compaction's block layout and encoder, derived once from the completed parameters and the source.
// Reads the source region by region (regions are whole numbers of blocks), cuts each region into blocks padded
// with zero bytes at the far edges and encodes every block; memory is bounded by one region, one block and
// one compressed block.
class CompactionRun {
public:
    // Completes `params` from the source's spec and checks them (`tune`), lays the block grid over the source
    // and sizes the read regions from the source's own read size. Block element counts beyond 32 bits, block
    // counts beyond 64 bits and block byte sizes beyond 32 bits are InvalidArgument.
    static Result<CompactionRun> prepare(const storage::any::ArrayStorageAny& source,
                                         storage::params::ArrayParams& params);

    std::uint64_t block_count() const { return block_count_; }
    std::uint32_t block_size() const { return block_size_; }
    std::span<const std::uint32_t> block_shape() const { return block_shape_; }
    // Read-region shape in blocks.
    std::span<const std::uint64_t> region_blocks() const { return region_blocks_; }
    // What a table of these blocks needs to decode them: the source's dtype and the encoder's filters.
    codec::DecoderCodecConfig decoder_config() const;

    // Encodes every block once and hands it with its row-major grid index to the sink, in production order
    // (row-major over regions, then over each region's blocks). The first error stops the run. A block of the rows
    // of `stored` (sorted by row, apart) is handed over as stored instead, and a region all of whose blocks are is
    // not read: the same bytes without decoding or compressing them.
    Result<void> write_blocks(storage::ReadContext& ctx, storage::block::BlockTableBuilder& sink,
                              std::span<const StoredRows> stored = {});

private:
    CompactionRun(const storage::any::ArrayStorageAny& source, codec::Encoder encoder)
        : source_(&source), encoder_(std::move(encoder)) {}

    const storage::any::ArrayStorageAny* source_;
    codec::Encoder encoder_;
    storage::params::BlockShape block_shape_;
    util::iter::Indices grid_;
    util::iter::Indices region_blocks_;
    std::uint32_t block_size_ = 1;
    std::uint32_t block_bytes_ = 1;
    std::uint64_t block_count_ = 0;
};

// The compaction driver: `start(block_count, block_shape, decoder_config)` starts the sink (a
// `Result<Sink>`, Sink a BlockTableBuilder) once the parameters and the encoder stand; every block is then
// written to it, and the sink is returned for its caller to finish (an archive writer finalizes it).
template <class Start>
auto compact_into_builder_dyn(const storage::any::ArrayStorageAny& source, storage::params::ArrayParams& params,
                              storage::ReadContext& ctx, Start&& start)
    -> std::invoke_result_t<Start&, std::uint64_t, std::span<const std::uint32_t>, codec::DecoderCodecConfig> {
    CompactionRun run = QEL_TRY(CompactionRun::prepare(source, params));
    auto sink = QEL_TRY(start(run.block_count(), run.block_shape(), run.decoder_config()));
    QEL_TRY(run.write_blocks(ctx, sink));
    return sink;
}

// The in-memory sink of a compaction with `block_count` blocks of `block_shape`.
Result<storage::block::OwnedBlockTableBuilder> builder_init(std::uint64_t block_count,
                                                            std::span<const std::uint32_t> block_shape,
                                                            codec::DecoderCodecConfig codec);

// Compacts an array into memory: the driver with the in-memory sink, then a `Compact` node over the table
// (spec from the completed `params`), wrapped in a new handle.
Result<Array<>> compact_with(const Array<>& array, storage::params::ArrayParams& params, storage::ReadContext& ctx);

// Reads the box `ranges` of a node into `out` (or a pooled buffer in the node's layout order) region by
// region: the regions are the cells of an origin-anchored grid of read-region shape, clipped to the box, each
// read by the node itself straight into its place. The box and `out` are checked against the node's shape
// before anything is read. The first error of a region read is returned; regions read before it stay written.
Result<storage::buf::StridedBuf> to_ndarray_buf_slow_dyn(const storage::any::ArrayStorageAny& handle,
                                                         std::span<const dimension::Range> ranges,
                                                         storage::ReadContext& ctx, storage::buf::StridedBuf* out);

// The same over an array seen with a fixed or run-time number of dimensions.
template <class D>
Result<storage::buf::StridedBuf> to_ndarray_buf_slow(
    const ops::into_dim::IntoDim<storage::View<storage::any::ArrayStorageAny>, D>& array,
    std::span<const dimension::Range> ranges, storage::ReadContext& ctx, storage::buf::StridedBuf* out) {
    return to_ndarray_buf_slow_dyn(array.handle(), ranges, ctx, out);
}

}  // namespace qel::array
