// The block decoder: one Zstandard frame back into a block's bytes, then the filter chain undone.
#pragma once

#include <cstddef>
#include <span>

#include <zstd.h>

#include "qel/src/codec/filter.hpp"
#include "qel/src/codec/params.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"
#include "qel/src/util/buf_pool.hpp"

namespace qel::codec {

// What a block table keeps to decode its blocks: the filter list they were encoded with and the element
// dtype, whose itemsize is the filters' element size. Owns its dtype (a struct's field list included).
struct DecoderCodecConfig {
    FilterList filters;
    dtype::Dtype dtype;
};

// CodecError unless the frame in `src` can decode to exactly `expected` bytes: the content size it declares
// must be `expected`, and a frame that declares none must be able to expand that far. Reads the frame's
// headers only, so that a block's size can be checked before any buffer of that size is taken.
Result<void> check_frame_size(std::span<const std::byte> src, std::size_t expected);

// Lives for one block and borrows everything: the reader's decompression context and pool, and the dtype
// and filter list the block was encoded with.
// Blocks of at least this many bytes under one shuffle filter are decoded in pieces of about PIECE_BYTES (see
// Decoder::decode), the smaller ones through a second buffer of the block's size, which the pool lends again to the
// next block (measured: blocks of 8 MiB decode 12% faster so, of 30 MiB as fast, larger ones slower).
inline constexpr std::size_t PIECES_MIN_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

class Decoder {
public:
    Decoder(ZSTD_DCtx* dctx, util::buf_pool::BufferPool& pool, const dtype::Dtype& dtype,
            std::span<const filter::Filter> filters)
        : dctx_(dctx), pool_(pool), dtype_(dtype), filters_(filters) {}

    // Decodes one compressed block into `dst`, which has exactly the block's byte size, and gives the
    // number of bytes the frame held. A frame holding fewer bytes than `dst` is refused: the block would
    // be incomplete, and so is one declaring another size (before anything is taken from the pool). After an
    // error the decompression context decodes the next block as usual. A block of PIECES_MIN_BYTES or more under one
    // shuffle filter takes no more than two pieces' scratch besides `dst` (and the stream's window in the context).
    Result<std::size_t> decode(std::span<const std::byte> src, std::span<std::byte> dst);

    // Decodes the bytes first .. first + dst.size() - 1 of a block into `dst` (whole elements), with the checks of
    // `decode`; `block` (exactly the block's bytes, its contents not kept) is the caller's room for the frame's bytes.
    // A block with no filter, or the byte shuffle alone, is held only as the frame's bytes, from which the part is
    // taken; with other filters the block is decoded whole into `block` and the part copied out.
    Result<std::size_t> decode_part(std::span<const std::byte> src, std::span<std::byte> block, std::size_t first,
                                    std::span<std::byte> dst);

private:
    // The frame in `src` decompressed into `dst`, which it must fill exactly.
    Result<std::size_t> decompress(std::span<const std::byte> src, std::span<std::byte> dst);
    // `decode` of a block with one shuffle filter, in pieces: the frame streamed into `dst` with each piece of
    // elements' share of every plane placed together in the next piece's place (the last piece's in a scratch buffer
    // of a piece's size), then each piece unshuffled into its own. No copy of the block is made beside `dst`.
    Result<std::size_t> decode_in_pieces(std::span<const std::byte> src, std::span<std::byte> dst);
    // Whether the frame in `src` is one whose stream window a piece-wise decode may hold.
    static bool in_pieces_window(std::span<const std::byte> src);

    ZSTD_DCtx* dctx_;
    util::buf_pool::BufferPool& pool_;
    const dtype::Dtype& dtype_;
    std::span<const filter::Filter> filters_;
};

}  // namespace qel::codec
