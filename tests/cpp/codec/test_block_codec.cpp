// The block encoder and decoder: round trips over filter chains and levels, the frame format, error paths.
// The frame-header inspection comes from the library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "qel/src/codec/decoder.hpp"
#include "qel/src/codec/encoder.hpp"
#include "qel/src/codec/filter.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/cancel.hpp"
#include "qel/src/util/per_thread.hpp"
#include "tests/cpp/support/context.hpp"

namespace {

using qel::Dtype;
using qel::ErrorKind;
using qel::ScalarKind;
using qel::codec::Decoder;
using qel::codec::Encoder;
using qel::codec::EncoderParams;
using qel::codec::filter::Filter;
using qel::storage::ReadContext;
using qel_test::make_ctx;
using Bytes = std::vector<std::byte>;
using Filters = std::vector<Filter>;

Encoder make_encoder(int level, const Filters& filters, const Dtype& dtype) {
    EncoderParams params;
    EXPECT_TRUE(params.level(level).has_value());
    EXPECT_TRUE(params.filters(filters).has_value());
    auto encoder = Encoder::create(params, dtype);
    if (!encoder) ADD_FAILURE() << encoder.error().message();
    return std::move(encoder).value();
}

Bytes encode(Encoder& encoder, const Bytes& src) {
    Bytes frame(Encoder::encode_bound(src.size()));
    auto n = encoder.encode(src, frame);
    if (!n) ADD_FAILURE() << n.error().message();
    frame.resize(n.value_or(0));
    return frame;
}

// Every filter list of 0 to 4 entries, repeats included.
std::vector<Filters> all_filter_lists() {
    std::vector<Filters> lists = {{}};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].size() == 4) continue;
        for (Filter f : {Filter::ByteShuffle, Filter::BitShuffle}) {
            Filters next = lists[i];
            next.push_back(f);
            lists.push_back(next);
        }
    }
    return lists;
}

// A slowly drifting f32 series (compressible once shuffled) or random bytes.
Bytes block_data(std::size_t len, bool walk, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(len);
    if (!walk) {
        for (auto& b : out) b = std::byte(rng());
        return out;
    }
    float x = 100.0f;
    std::normal_distribution<float> step(0.0f, 0.1f);
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
        x += step(rng);
        std::memcpy(&out[i], &x, 4);
    }
    return out;
}

Dtype struct12() {
    std::vector<qel::dtype::Field> fields = {{"a", 0, Dtype::scalar(ScalarKind::F32)},
                                             {"b", 4, Dtype::scalar(ScalarKind::I64)}};
    return Dtype::new_struct(std::move(fields), {}, 12, qel::Alignment::of(1)).value();
}

// The frame holds the source with the filters applied in list order, records its content size, has no
// checksum and nothing after it; the decoder undoes the chain into the caller's buffer.
TEST(BlockCodec, RoundTripsEveryFilterChainAndLevel) {
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::F32),
                            Dtype::scalar(ScalarKind::ComplexF64), struct12()};
    const int levels[] = {-5, 1, 3, 19};
    ReadContext ctx = make_ctx();
    qel::util::buf_pool::BufferPool test_pool;
    for (const Dtype& dtype : dtypes) {
        const std::size_t len = dtype.itemsize() * std::size_t{1000};
        const Bytes src = block_data(len, true, dtype.itemsize());
        for (const Filters& filters : all_filter_lists()) {
            // The expected frame content: the filters applied one after another.
            Bytes filtered = src, next(len);
            for (Filter f : filters) {
                qel::codec::filter::filter_impl(f).encode(filtered, next, dtype, test_pool);
                std::swap(filtered, next);
            }
            for (int level : levels) {
                SCOPED_TRACE(testing::Message()
                             << dtype.to_string() << " filters " << filters.size() << " level " << level);
                Encoder encoder = make_encoder(level, filters, dtype);
                const Bytes frame = encode(encoder, src);

                ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), len);
                ASSERT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
                ZSTD_frameHeader header;
                ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
                EXPECT_EQ(header.checksumFlag, 0u);
                EXPECT_EQ(header.dictID, 0u);
                Bytes content(len);
                ASSERT_EQ(ZSTD_decompress(content.data(), len, frame.data(), frame.size()), len);
                ASSERT_EQ(content, filtered);

                Bytes out(len, std::byte{0xEE});
                auto n = Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode(frame, out);
                ASSERT_TRUE(n.has_value()) << n.error().message();
                EXPECT_EQ(*n, len);
                ASSERT_EQ(out, src);
                EXPECT_EQ(ctx.pool().lent_count(), 0u);
            }
        }
    }
}

// The level reaches the compressor: on compressible data a high level gives a smaller frame than a fast one.
TEST(BlockCodec, LevelConfiguresTheCompressor) {
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    const Bytes src = block_data(4 * 16384, true, 3);
    Encoder fast = make_encoder(-5, {Filter::ByteShuffle}, f32);
    Encoder strong = make_encoder(19, {Filter::ByteShuffle}, f32);
    EXPECT_LT(encode(strong, src).size(), encode(fast, src).size());
}

// One encoder serves many blocks of varying sizes, and one read context decodes them all.
TEST(BlockCodec, EncoderAndReadContextAreReused) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const Filters filters = {Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle};
    Encoder encoder = make_encoder(3, filters, f64);
    ReadContext ctx = make_ctx();
    for (std::size_t elements : {512, 7, 4096, 0, 513, 64}) {
        const Bytes src = block_data(8 * elements, elements % 2 == 0, elements);
        const Bytes frame = encode(encoder, src);
        Bytes out(src.size());
        ASSERT_EQ(Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frame, out).value(), src.size());
        EXPECT_EQ(out, src) << elements;
    }
}

// An empty block is a valid frame with empty content, whatever the filters.
TEST(BlockCodec, EmptyBlock) {
    const Dtype i32 = Dtype::scalar(ScalarKind::I32);
    ReadContext ctx = make_ctx();
    for (const Filters& filters : all_filter_lists()) {
        Encoder encoder = make_encoder(3, filters, i32);
        const Bytes frame = encode(encoder, {});
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
        Bytes out;
        auto n = Decoder(ctx.dctx(), ctx.pool(), i32, filters).decode(frame, out);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(*n, 0u);
    }
}

void expect_error(const qel::Result<std::size_t>& result, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << "expected: " << message;
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), message);
}

TEST(BlockCodec, EncoderErrors) {
    const Dtype u32 = Dtype::scalar(ScalarKind::U32);
    Encoder encoder = make_encoder(3, {Filter::BitShuffle}, u32);
    Bytes frame(Encoder::encode_bound(12));

    // Refused before any filter runs: the bit shuffle has taken nothing from the pool.
    expect_error(encoder.encode(Bytes(10), frame), ErrorKind::InvalidArgument,
                 "Data length is not a multiple of item size");
    EXPECT_TRUE(encoder.pool().shared_list().empty());
    EXPECT_TRUE(encoder.encode(Bytes(12), frame).has_value());

    const Bytes src = block_data(4000, false, 5);
    Bytes tiny(4);
    expect_error(encoder.encode(src, tiny), ErrorKind::CodecError,
                 "Failed to compress data with Zstd: Destination buffer is too small");
    // The encoder stays usable.
    Bytes out(src.size());
    ReadContext ctx = make_ctx();
    const Bytes good = encode(encoder, src);
    ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), u32, encoder.filters()).decode(good, out).has_value());
    EXPECT_EQ(out, src);

    auto zero_sized = Dtype::new_struct({}, {}, 0, qel::Alignment::of(1)).value();
    auto refused = Encoder::create(EncoderParams(), zero_sized);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(refused.error().message(),
              fmt::format("arrays of a zero-sized dtype are not supported: {}", zero_sized.to_string()));
}

// Damaged frames, destinations of the wrong size and blocks shorter than expected fail with the library's
// error name or our own text; the read context and its pool decode the next block as usual.
TEST(BlockCodec, DecoderErrors) {
    const Dtype f32 = Dtype::scalar(ScalarKind::F32);
    const std::size_t len = 4 * 1000;
    const Bytes src = block_data(len, true, 11);
    const auto library_text = [](ZSTD_ErrorCode code) {
        return fmt::format("Failed to decompress data with Zstd: {}", ZSTD_getErrorString(code));
    };

    struct Case {
        const char* what;
        Bytes frame;
        std::size_t dst_len;
        ErrorKind kind;
        std::string message;
    };
    for (const Filters& filters :
         {Filters{}, Filters{Filter::ByteShuffle}, Filters{Filter::BitShuffle, Filter::ByteShuffle}}) {
        SCOPED_TRACE(filters.size());
        Encoder encoder = make_encoder(3, filters, f32);
        const Bytes frame = encode(encoder, src);
        Bytes bad_descriptor = frame;
        bad_descriptor[4] |= std::byte{0x08};  // a reserved bit of the frame header descriptor
        Encoder short_encoder = make_encoder(3, filters, f32);
        const Bytes short_frame = encode(short_encoder, Bytes(src.begin(), src.end() - 8));

        const Case cases[] = {
            {"not a frame", Bytes(16, std::byte{7}), len, ErrorKind::CodecError,
             "Failed to decompress data with Zstd: Unknown frame descriptor"},
            {"truncated frame", Bytes(frame.begin(), frame.end() - 3), len, ErrorKind::CodecError,
             library_text(ZSTD_error_srcSize_wrong)},
            {"damaged header", bad_descriptor, len, ErrorKind::CodecError,
             library_text(ZSTD_error_frameParameter_unsupported)},
            // Refused from the frame's header, before anything is decoded or taken from the pool.
            {"destination one byte short", frame, len - 1, ErrorKind::CodecError,
             fmt::format("Decompressed block holds {} bytes, expected {}", len, len - 1)},
            {"block shorter than expected", short_frame, len, ErrorKind::CodecError,
             fmt::format("Decompressed block holds {} bytes, expected {}", len - 8, len)},
            {"empty source", Bytes{}, len, ErrorKind::CodecError,
             fmt::format("Decompressed block holds 0 bytes, expected {}", len)},
        };
        ReadContext ctx = make_ctx();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Bytes out(c.dst_len);
            expect_error(Decoder(ctx.dctx(), ctx.pool(), f32, filters).decode(c.frame, out), c.kind, c.message);
            EXPECT_EQ(ctx.pool().lent_count(), 0u);

            Bytes good(len);
            ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), f32, filters).decode(frame, good).has_value());
            EXPECT_EQ(good, src);
        }
    }
}

// A run of a block's elements decoded on its own gives those bytes of the whole block, whatever the filter chain (the
// byte shuffle alone is undone over the part only), and fails as the whole block's decode does.
TEST(BlockCodec, DecodesARunOfABlock) {
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::F32),
                            Dtype::scalar(ScalarKind::ComplexF64), struct12()};
    const Filters chains[] = {{},
                              {Filter::ByteShuffle},
                              {Filter::BitShuffle},
                              {Filter::ByteShuffle, Filter::BitShuffle},
                              {Filter::ByteShuffle, Filter::ByteShuffle}};
    ReadContext ctx = make_ctx();
    constexpr std::size_t n = 1000;
    for (const Dtype& dtype : dtypes) {
        const std::size_t s = dtype.itemsize(), len = s * n;
        const Bytes src = block_data(len, true, s + 3);
        for (const Filters& filters : chains) {
            Encoder encoder = make_encoder(3, filters, dtype);
            const Bytes frame = encode(encoder, src);
            // The caller's room for the block's bytes, and one an element too long.
            Bytes block(len), longer(len + s);
            for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
                     {0, n}, {0, 1}, {0, 300}, {123, 457}, {999, 1}, {n - 64, 64}, {500, 0}}) {
                SCOPED_TRACE(testing::Message() << dtype.to_string() << " filters " << filters.size() << " part "
                                                << first << " + " << count);
                Bytes out(count * s + 1, std::byte{0xEE});
                auto held = Decoder(ctx.dctx(), ctx.pool(), dtype, filters)
                                .decode_part(frame, block, first * s, std::span(out).first(count * s));
                ASSERT_TRUE(held.has_value()) << held.error().message();
                EXPECT_EQ(*held, len);
                ASSERT_TRUE(std::equal(out.begin(), out.end() - 1, src.begin() + std::ptrdiff_t(first * s)));
                EXPECT_EQ(out.back(), std::byte{0xEE});
                EXPECT_EQ(ctx.pool().lent_count(), 0u);
            }
            Bytes out(8 * s);
            const Bytes truncated(frame.begin(), frame.end() - 3);
            expect_error(
                Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode_part(truncated, block, 0, out),
                ErrorKind::CodecError,
                fmt::format("Failed to decompress data with Zstd: {}", ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
            expect_error(Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode_part(frame, longer, 0, out),
                         ErrorKind::CodecError,
                         fmt::format("Decompressed block holds {} bytes, expected {}", len, len + s));
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
        }
    }
}

// A frame that does not declare its size (zstd's streaming form) is bounded by what its blocks can expand to:
// it decodes into its true size, and a block size far beyond that bound is refused from the frame's headers.
TEST(BlockCodec, AFrameWithoutItsSizeIsBoundedByItsBlocks) {
    const Dtype u8 = Dtype::scalar(ScalarKind::U8);
    const Bytes src = block_data(5000, false, 4);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
    Bytes frame(ZSTD_compressBound(src.size()));
    const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), src.data(), src.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

    ReadContext ctx = make_ctx();
    Bytes out(src.size());
    ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), u8, {}).decode(frame, out).has_value());
    EXPECT_EQ(out, src);
    auto huge = qel::codec::check_frame_size(frame, std::size_t{1} << 31);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind(), ErrorKind::CodecError);
    EXPECT_TRUE(huge.error().message().starts_with("Decompressed block holds at most "));
    EXPECT_TRUE(huge.error().message().ends_with(" bytes, expected 2147483648"));
}

// Without filters the frame goes straight into the caller's buffer and nothing comes from the pool.
TEST(BlockCodec, UnfilteredDecodeTakesNothingFromThePool) {
    const Dtype u8 = Dtype::scalar(ScalarKind::U8);
    Encoder encoder = make_encoder(3, {}, u8);
    const Bytes src = block_data(5000, false, 2);
    const Bytes frame = encode(encoder, src);
    ReadContext ctx = make_ctx();
    Bytes out(src.size());
    ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), u8, {}).decode(frame, out).has_value());
    EXPECT_EQ(out, src);
    EXPECT_TRUE(ctx.pool().shared_list().empty());
}

}  // namespace

namespace large {

// A frame of `src` without its content size (so that its size is checked only by decoding it).
Bytes frame_without_size(const Bytes& src) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1)));
    Bytes frame(ZSTD_compressBound(src.size()));
    const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), src.data(), src.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
}

std::size_t largest_kept(const qel::util::buf_pool::BufferPool& pool) {
    std::size_t most = 0;
    for (const auto& buf : pool.shared_list()) most = std::max(most, buf.capacity());
    for (const auto& [align, list] : pool.aligned_lists()) {
        for (const auto& buf : list) most = std::max(most, buf.capacity());
    }
    return most;
}

}  // namespace large

// A block past PIECES_MIN_BYTES under one shuffle filter decodes to the same bytes through no buffer of its size: the
// pool lends only a piece's scratch (the bit shuffle's own scratch included), whatever the element size and the bytes
// after the whole elements of the bit planes. Damaged or mis-sized frames fail, and the next decode is right.
TEST(BlockCodec, ALargeBlockDecodesInPiecesWithoutASecondBlock) {
    const Dtype dtypes[] = {Dtype::scalar(ScalarKind::F64), Dtype::scalar(ScalarKind::U8), struct12()};
    for (const auto& [dtype, extra] :
         {std::pair{dtypes[0], 13}, std::pair{dtypes[1], 13}, std::pair{dtypes[2], 13}, std::pair{dtypes[0], 0}}) {
        // Elements past the last multiple of 8 (the bit planes' rest) and past the last whole piece, or whole pieces.
        const std::size_t elements = qel::codec::PIECES_MIN_BYTES / dtype.itemsize() + extra;
        const std::size_t len = elements * dtype.itemsize();
        const Bytes src = block_data(len, true, dtype.itemsize());
        for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
            SCOPED_TRACE(testing::Message() << dtype.to_string() << " filter " << int(filter) << " extra " << extra);
            Encoder encoder = make_encoder(1, {filter}, dtype);
            const Bytes frame = encode(encoder, src);
            ReadContext ctx = make_ctx();
            const Filters filters{filter};
            Bytes out(len, std::byte{0xEE});
            auto n = Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode(frame, out);
            ASSERT_TRUE(n.has_value()) << n.error().message();
            EXPECT_EQ(*n, len);
            ASSERT_TRUE(out == src);
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
            EXPECT_LE(large::largest_kept(ctx.pool()), qel::codec::PIECE_BYTES);

            // The frame's content: what the filter made of the block.
            Bytes filtered(len);
            qel::util::buf_pool::BufferPool test_pool;
            qel::codec::filter::filter_impl(filter).encode(src, filtered, dtype, test_pool);
            const Bytes longer = [&] {
                Bytes b = filtered;
                b.insert(b.end(), 8, std::byte{1});
                return large::frame_without_size(b);
            }();
            const Bytes shorter = large::frame_without_size(Bytes(filtered.begin(), filtered.end() - 8));
            const Bytes truncated(frame.begin(), frame.end() - 3);
            Bytes two_frames = large::frame_without_size(Bytes(filtered.begin(), filtered.begin() + len / 2));
            const Bytes second = large::frame_without_size(Bytes(filtered.begin() + len / 2, filtered.end()));
            two_frames.insert(two_frames.end(), second.begin(), second.end());
            for (const Bytes* bad : {&longer, &shorter, &truncated}) {
                auto failed = Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode(*bad, out);
                ASSERT_FALSE(failed.has_value());
                EXPECT_EQ(failed.error().kind(), ErrorKind::CodecError);
                Bytes good(len);
                ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode(frame, good).has_value());
                EXPECT_TRUE(good == src);
            }
            // Frames one after another make one block, as in a decode at once.
            Bytes joined(len);
            ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), dtype, filters).decode(two_frames, joined).has_value());
            EXPECT_TRUE(joined == src);
        }
    }
}

namespace large {

// Frames one after another.
Bytes joined(std::initializer_list<const Bytes*> frames) {
    Bytes out;
    for (const Bytes* f : frames) out.insert(out.end(), f->begin(), f->end());
    return out;
}

}  // namespace large

// A large block under two filters is decoded whole and both are undone, whatever their order: undoing the first alone
// (as the piece-wise decode of one filter would) gives other bytes.
TEST(BlockCodec, ALargeBlockUnderTwoFiltersReadsBackExactly) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const std::size_t len = std::size_t{24} << 20;
    const Bytes src = block_data(len, false, 90);
    for (const Filters& filters :
         {Filters{Filter::ByteShuffle, Filter::BitShuffle}, Filters{Filter::BitShuffle, Filter::ByteShuffle}}) {
        SCOPED_TRACE(int(filters[0]));
        Encoder encoder = make_encoder(1, filters, f64);
        const Bytes frame = encode(encoder, src);
        ReadContext ctx = make_ctx();
        Bytes out(len, std::byte{0xEE});
        auto n = Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frame, out);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(*n, len);
        ASSERT_TRUE(out == src);
        // A run of it, from the same room.
        Bytes part(4096 * 8);
        ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode_part(frame, out, len / 3 / 8 * 8, part));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), src.begin() + std::ptrdiff_t(len / 3 / 8 * 8)));
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }
}

// What may come after a large block's frame, decoded in pieces, as a decode at once takes it: a frame holding nothing
// or a skippable frame is passed over; a frame without its size that holds more is refused, as is one whose data is
// damaged past the block's bytes, and the next decode is right. A frame whose window is more than the piece-wise decode
// holds (another encoder's) is decoded whole.
TEST(BlockCodec, WhatFollowsALargeBlockDecodedInPieces) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    // Whole blocks of the stream: what follows is decoded only after the block's bytes are out.
    const std::size_t len = qel::codec::PIECES_MIN_BYTES;
    const Bytes src = block_data(len, true, 91);
    const Bytes empty = [] {
        Bytes f(ZSTD_compressBound(0));
        f.resize(ZSTD_compress(f.data(), f.size(), nullptr, 0, 1));
        return f;
    }();
    const Bytes skippable = [] {
        Bytes f(8 + 5, std::byte{7});
        const std::uint32_t magic = ZSTD_MAGIC_SKIPPABLE_START, size = 5;
        std::memcpy(f.data(), &magic, 4);
        std::memcpy(f.data() + 4, &size, 4);
        return f;
    }();
    const Bytes one_byte = large::frame_without_size(Bytes(1, std::byte{1}));
    // A frame without its size whose data zstd refuses, though its blocks' headers are whole.
    const Bytes damaged = [] {
        const Bytes more = block_data(64 << 10, true, 92);
        const Bytes good = large::frame_without_size(more);
        Bytes out(more.size());
        for (std::size_t at = good.size() / 2; at < good.size(); ++at) {
            Bytes bad = good;
            bad[at] ^= std::byte{0xFF};
            if (ZSTD_isError(ZSTD_decompress(out.data(), out.size(), bad.data(), bad.size())) &&
                ZSTD_decompressBound(bad.data(), bad.size()) != ZSTD_CONTENTSIZE_ERROR) {
                return bad;
            }
        }
        ADD_FAILURE() << "no damage zstd refuses";
        return good;
    }();
    for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
        SCOPED_TRACE(int(filter));
        const Filters filters{filter};
        Encoder encoder = make_encoder(1, filters, f64);
        const Bytes frame = encode(encoder, src);
        ReadContext ctx = make_ctx();
        const auto decodes_right = [&](const Bytes& frames) {
            Bytes out(len);
            auto n = Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frames, out);
            ASSERT_TRUE(n.has_value()) << n.error().message();
            EXPECT_EQ(*n, len);
            EXPECT_TRUE(out == src);
            EXPECT_LE(large::largest_kept(ctx.pool()), qel::codec::PIECE_BYTES);
        };
        decodes_right(large::joined({&frame, &empty}));
        decodes_right(large::joined({&frame, &skippable, &empty}));
        const auto refused = [&](const Bytes& frames, const std::string& message) {
            Bytes out(len);
            auto failed = Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frames, out);
            ASSERT_FALSE(failed.has_value());
            EXPECT_EQ(failed.error().kind(), ErrorKind::CodecError);
            EXPECT_TRUE(failed.error().message().starts_with(message)) << failed.error().message();
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
            decodes_right(frame);
        };
        refused(large::joined({&frame, &one_byte}),
                fmt::format("Decompressed block holds more than the {} bytes expected", len));
        // zstd's own name of the damage.
        refused(large::joined({&frame, &damaged}), "Failed to decompress data with Zstd: ");

        // A window of 256 MiB, which a frame of unknown size keeps.
        Bytes filtered(len);
        qel::util::buf_pool::BufferPool test_pool;
        qel::codec::filter::filter_impl(filter).encode(src, filtered, f64, test_pool);
        // Streamed, so that the compressor does not know the size and keeps the window asked for.
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 28)));
        Bytes wide(ZSTD_compressBound(len) + 1024);
        ZSTD_outBuffer out_buf{wide.data(), wide.size(), 0};
        ZSTD_inBuffer in_buf{filtered.data(), filtered.size(), 0};
        std::size_t rc = ZSTD_compressStream2(cctx, &out_buf, &in_buf, ZSTD_e_continue);
        do {
            if (!ZSTD_isError(rc)) rc = ZSTD_compressStream2(cctx, &out_buf, &in_buf, ZSTD_e_end);
        } while (!ZSTD_isError(rc) && rc != 0);
        ZSTD_freeCCtx(cctx);
        ASSERT_FALSE(ZSTD_isError(rc));
        wide.resize(out_buf.pos);
        ZSTD_frameHeader header;
        ASSERT_EQ(ZSTD_getFrameHeader(&header, wide.data(), wide.size()), 0u);
        ASSERT_EQ(header.windowSize, 1ULL << 28);
        Bytes out(len);
        auto held = Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(wide, out);
        ASSERT_TRUE(held.has_value()) << held.error().message();
        EXPECT_TRUE(out == src);
        // Through a second buffer of the block's size.
        EXPECT_GE(large::largest_kept(ctx.pool()), len);
    }
}

namespace large {

namespace cancel = qel::util::cancel;

// A stop check asked at every poll (each question makes the next poll due at once): it takes how many bytes of `dst`
// (if given) no longer hold their fill byte at each question and keeps the most written between two, and says stop at
// question `stop_at` (never for 0).
struct Questions {
    std::span<const std::byte> dst;
    std::uint64_t stop_at = 0;
    std::uint64_t asked = 0;
    std::size_t last = 0;
    std::size_t most = 0;

    std::size_t written() const {
        return static_cast<std::size_t>(std::ranges::count_if(dst, [](std::byte b) { return b != std::byte{0xEE}; }));
    }
    static cancel::Verdict check(void* data) {
        auto* self = static_cast<Questions*>(data);
        const std::size_t now = self->written();
        self->most = std::max(self->most, now - std::min(now, self->last));
        self->last = now;
        qel::util::per_thread<cancel::Record>().due_ns = 0;
        return ++self->asked == self->stop_at ? cancel::Verdict::Stop : cancel::Verdict::Continue;
    }
    // The decode with this check installed and due at once.
    template <class F>
    auto run(F&& decode) {
        const cancel::Scope scope(&Questions::check, this);
        qel::util::per_thread<cancel::Record>().due_ns = 0;
        return decode();
    }
};

}  // namespace large

// A large block decoded in pieces asks the stop check about once a MiB of the stream (its bytes written into the block
// between two questions stay within two pieces) and once a piece of the unshuffle; a stop at any question ends the
// decode with the stop's error, returns the pool's buffers, and the next block decodes right.
TEST(BlockCodec, ALargeBlockDecodedInPiecesAsksTheStopCheckBetweenPieces) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const std::size_t len = qel::codec::PIECES_MIN_BYTES;
    const std::size_t pieces = len / qel::codec::PIECE_BYTES;
    const Bytes src = block_data(len, false, 93);
    for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
        SCOPED_TRACE(int(filter));
        const Filters filters{filter};
        Encoder encoder = make_encoder(1, filters, f64);
        const Bytes frame = encode(encoder, src);
        ReadContext ctx = make_ctx();
        Bytes out(len, std::byte{0xEE});
        large::Questions all{out};
        auto n = all.run([&] { return Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frame, out); });
        ASSERT_TRUE(n.has_value()) << n.error().message();
        ASSERT_TRUE(out == src);
        EXPECT_LE(all.most, 2 * qel::codec::PIECE_BYTES) << all.asked << " questions";
        // The stream's MiBs and the unshuffle's pieces.
        EXPECT_GE(all.asked, 2 * pieces - 2);
        for (std::uint64_t stop_at : {std::uint64_t{1}, all.asked / 2, all.asked - pieces / 2, all.asked}) {
            SCOPED_TRACE(stop_at);
            Bytes stopped(len, std::byte{0xEE});
            large::Questions questions{{}, stop_at};
            auto failed =
                questions.run([&] { return Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frame, stopped); });
            ASSERT_FALSE(failed.has_value());
            EXPECT_EQ(failed.error().kind(), ErrorKind::Cancelled);
            EXPECT_EQ(questions.asked, stop_at);
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
            Bytes again(len);
            ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), f64, filters).decode(frame, again).has_value());
            EXPECT_TRUE(again == src);
        }
    }
}

namespace large {

// A decompression context whose allocations of more than `most` bytes fail, as under an address-space limit.
struct RefusingContext {
    std::size_t most;
    ZSTD_DCtx* dctx = nullptr;

    static void* alloc(void* opaque, std::size_t size) {
        return size > static_cast<RefusingContext*>(opaque)->most ? nullptr : std::malloc(size);
    }
    static void free(void*, void* address) { std::free(address); }

    explicit RefusingContext(std::size_t most_bytes) : most(most_bytes) {
        dctx = ZSTD_createDCtx_advanced(ZSTD_customMem{&RefusingContext::alloc, &RefusingContext::free, this});
    }
    ~RefusingContext() { ZSTD_freeDCtx(dctx); }
};

}  // namespace large

// The stream of a large block decoded in pieces needs a window that memory may not hold: the decode fails as every
// allocation the system refuses does (not as damaged data), with what the stream needs, and returns the pool's
// buffers; the same context decodes the block once memory is there.
TEST(BlockCodec, MemoryRunningOutInAPieceWiseDecodeIsAnAllocationFailure) {
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const std::size_t len = qel::codec::PIECES_MIN_BYTES;
    const Bytes src = block_data(len, true, 94);
    for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
        SCOPED_TRACE(int(filter));
        const Filters filters{filter};
        Encoder encoder = make_encoder(3, filters, f64);
        const Bytes frame = encode(encoder, src);
        ReadContext ctx = make_ctx();
        // The context itself, not its window.
        large::RefusingContext refusing(std::size_t{512} << 10);
        ASSERT_NE(refusing.dctx, nullptr);
        Bytes out(len);
        try {
            (void)Decoder(refusing.dctx, ctx.pool(), f64, filters).decode(frame, out);
            ADD_FAILURE() << "no allocation failure";
        } catch (const qel::AllocationFailure& failure) {
            const std::size_t needed = ZSTD_estimateDStreamSize_fromFrame(frame.data(), frame.size());
            EXPECT_EQ(failure.bytes(), needed);
            EXPECT_EQ(failure.message(), fmt::format("decompression context of {} bytes cannot be allocated", needed));
        }
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
        refusing.most = std::size_t{1} << 30;
        ASSERT_TRUE(Decoder(refusing.dctx, ctx.pool(), f64, filters).decode(frame, out).has_value());
        EXPECT_TRUE(out == src);
    }
}
