// The array archive writer and the three readers over one core.
#include "qel/src/archive/array.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "qel/src/archive/block.hpp"
#include "qel/src/checks.hpp"
#include "qel/src/shape_limit.hpp"

namespace qel::archive::array {

namespace {

using storage::params::ArrayParams;
using storage::params::BlockShape;

using stream::io;

std::vector<std::uint64_t> widen(std::span<const std::uint32_t> extents) { return {extents.begin(), extents.end()}; }

Result<std::uint32_t> block_element_count(std::span<const std::uint32_t> block_shape) {
    std::uint32_t product = 1;
    for (std::uint32_t e : block_shape) {
        if (__builtin_mul_overflow(product, e, &product)) [[unlikely]] {
            return fail(ErrorKind::InvalidArgument, "block shape [{}] exceeds {} elements per block",
                        fmt::join(block_shape, ", "), std::numeric_limits<std::uint32_t>::max());
        }
    }
    return product;
}

std::string archive_type_outcome(std::int32_t value) {
    if (auto name = schema::archive_type_name(value)) return fmt::format("Ok({})", *name);
    return fmt::format("Err(UnknownEnumValue({}))", value);
}

// Reads the archive the reader stands at; `read_content` reads its block section into a table of Backend.
template <class Backend, class ReadContent>
Result<storage::compact::ArrayBlockTableStorageBase<Backend>> read_archive(common::ArchiveReader& reader,
                                                                           ReadContent&& read_content,
                                                                           ArrayParams params) {
    using Node = storage::compact::ArrayBlockTableStorageBase<Backend>;
    const v1::FileMetadata meta = QEL_TRY(reader.read_file_meta());
    if (meta.archive_type != static_cast<std::int32_t>(v1::ArchiveType::ArrayV1)) {
        return fail(ErrorKind::InvalidArchive, "unexpected qel file type: expected {}, actual {}", "ArrayV1",
                    archive_type_outcome(meta.archive_type));
    }
    const v1::ArrayHeader header = QEL_TRY(reader.read_message<v1::ArrayHeader>());
    QEL_TRY(error::check_ndim(header.shape.size()));
    const DimDyn shape(std::span<const std::uint64_t>(header.shape));
    if (header.block_shape.size() != shape.size()) {
        return fail(ErrorKind::InvalidArchive, "array block_shape has different ndim {} than shape {}",
                    header.block_shape.size(), shape.size());
    }
    // Extents past 32 bits keep their low bits, as the block shapes of specs hold them.
    BlockShape blocks;
    for (std::uint64_t e : header.block_shape) blocks.push(static_cast<std::uint32_t>(e));
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (blocks[d] < 1 || blocks[d] > std::max<std::uint64_t>(shape[d], 1)) {
            return fail(ErrorKind::InvalidArchive, "invalid block shape {} for array shape {}", blocks, shape);
        }
    }
    // Every extent rounded up to whole blocks, then their product: padded elements of the whole grid.
    std::uint64_t padded = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const std::uint64_t b = blocks[d];
        const std::uint64_t grid = shape[d] / b + (shape[d] % b != 0 ? 1 : 0);
        std::uint64_t rounded;
        if (__builtin_mul_overflow(grid, b, &rounded) || __builtin_mul_overflow(padded, rounded, &padded)) {
            return fail(ErrorKind::InvalidArchive, "array shape {} with block shape {} has too many items", shape,
                        blocks);
        }
    }
    std::uint32_t block_items = 1;
    for (std::uint32_t b : blocks) {
        if (__builtin_mul_overflow(block_items, b, &block_items)) {
            return fail(ErrorKind::InvalidArchive, "block shape {} has too many items for a block", blocks);
        }
    }

    storage::block::BlockTable<Backend> table = QEL_TRY(read_content());
    if (table.block_size() != block_items) {
        return fail(ErrorKind::InvalidArchive,
                    "array blocks have block size {} that does not match expected {} from block shape {}",
                    table.block_size(), block_items, blocks);
    }
    if (table.nitems() != padded) {
        return fail(ErrorKind::InvalidArchive, "array blocks nitems {} does not match shape product {}", table.nitems(),
                    padded);
    }
    // A header may name an extent no array can have beside a zero one (the grid then holds no element).
    QEL_TRY(error::check_shape_limit(shape.extents(), table.dtype().itemsize()));
    params.block_shape(blocks);
    return Node::create(std::move(table), shape, params);
}

// The inputs of a join along dimension 0 whose rows start at `row` of the written array, each with the row it starts
// at; a join along dimension 0 among them gives its own inputs instead, anything else itself.
void joined_compacts(const storage::ArrayStorage& source, std::uint64_t row, std::vector<storage::JoinPart>& out) {
    const std::vector<storage::JoinPart> parts = source.read_target().joined_inputs(0);
    if (parts.empty()) {
        out.push_back({row, &source});
        return;
    }
    for (const storage::JoinPart& part : parts) joined_compacts(*part.input, row + part.start, out);
}

// The runs of block rows of a write that a join's compact inputs hold as they would be written: those at the write's
// block shape, dtype, filters and level whose rows start at a block row and fill whole block rows (the last rows of
// the source may end inside one, which is then padded alike).
std::vector<qel::array::StoredRows> stored_rows(const storage::any::ArrayStorageAny& source,
                                                const qel::array::CompactionRun& run, const ArrayParams& params) {
    std::vector<qel::array::StoredRows> stored;
    const std::span<const std::uint64_t> shape = source.meta().shape.extents();
    if (shape.empty() || !params.encoder() || source.read_target().joined_inputs(0).empty()) return stored;
    const std::span<const std::uint32_t> block_shape = run.block_shape();
    const std::uint64_t height = block_shape[0];
    // Blocks of one block row, as many in every input as in the source: their extents past dimension 0 are alike.
    std::uint64_t row_blocks = 1;
    for (std::size_t d = 1; d < shape.size(); ++d)
        row_blocks *= shape[d] / block_shape[d] + (shape[d] % block_shape[d] != 0);
    const codec::DecoderCodecConfig config = run.decoder_config();
    std::vector<storage::JoinPart> inputs;
    joined_compacts(source, 0, inputs);
    for (const auto& [start, input] : inputs) {
        const std::uint64_t rows = input->shape()[0];
        if (rows == 0) continue;
        const std::optional<storage::compact::CompactBorrowed> compact = input->as_compact();
        if (!compact || start % height != 0 || (rows % height != 0 && start + rows != shape[0])) continue;
        const storage::params::ArraySpec spec = compact->spec();
        const auto& table = compact->table();
        const std::uint64_t block_rows = rows / height + (rows % height != 0);
        const bool alike = std::ranges::equal(spec.block_shape(), block_shape) &&
                           table.block_size() == run.block_size() && table.codec().dtype == config.dtype &&
                           table.codec().filters == config.filters &&
                           spec.shared()->encoder.level() == params.encoder()->level() &&
                           table.block_count() == block_rows * row_blocks;
        if (alike) stored.push_back({start / height, block_rows, table});
    }
    return stored;
}

}  // namespace

Result<void> write_to_with(const qel::array::Array<>& array, stream::BufWriter& stream, ArrayParams params,
                           storage::ReadContext& ctx) {
    common::ArchiveWriter writer = QEL_TRY(common::ArchiveWriter::create(stream, v1::ArchiveType::ArrayV1));
    const storage::any::ArrayStorageAny& source = array.storage();
    const std::span<const std::uint64_t> extents = source.meta().shape.extents();
    const std::vector<std::uint64_t> shape(extents.begin(), extents.end());

    if (std::optional<storage::compact::CompactBorrowed> compact = source.as_compact()) {
        QEL_TRY(writer.write_message(v1::ArrayHeader{shape, widen(compact->spec().block_shape())}));
        QEL_TRY(block::write_content(compact->table(), writer));
    } else {
        auto builder_init = [&](std::uint64_t nblocks, std::span<const std::uint32_t> block_shape,
                                codec::DecoderCodecConfig codec) -> Result<block::BlockArchiveWriter> {
            QEL_TRY(writer.write_message(v1::ArrayHeader{shape, widen(block_shape)}));
            const std::uint32_t block_size = QEL_TRY(block_element_count(block_shape));
            return block::BlockArchiveWriter::start(writer, nblocks, block_size, codec);
        };
        qel::array::CompactionRun run = QEL_TRY(qel::array::CompactionRun::prepare(source, params));
        block::BlockArchiveWriter sink =
            QEL_TRY(builder_init(run.block_count(), run.block_shape(), run.decoder_config()));
        const std::vector<qel::array::StoredRows> stored = stored_rows(source, run, params);
        QEL_TRY(run.write_blocks(ctx, sink, stored));
        QEL_TRY(std::move(sink).finalize());
    }
    return io(stream.flush());
}

namespace {

// The archive the reader stands at, its blocks read into memory.
Result<storage::compact::Compact> read_owned(common::ArchiveReader& reader, ArrayParams params,
                                             common::Validation validation) {
    return read_archive<storage::block::Owned>(
        reader, [&] { return block::read_content(reader, validation); }, std::move(params));
}

}  // namespace

Result<storage::compact::Compact> read_from(stream::BufReader& stream, std::optional<std::uint64_t> len,
                                            ArrayParams params, common::Validation validation) {
    common::ArchiveReader reader = QEL_TRY(common::ArchiveReader::create(stream, len));
    storage::compact::Compact node = QEL_TRY(read_owned(reader, std::move(params), validation));
    QEL_TRY(reader.leave_at_end());
    return node;
}

namespace {

Result<void> seek_file(stream::File& file, std::uint64_t offset) {
    if (offset > std::uint64_t(std::numeric_limits<std::int64_t>::max())) [[unlikely]] {
        return std::unexpected(stream::IoError::os(EINVAL).into_error());
    }
    QEL_TRY(io(file.seek({stream::Whence::Start, static_cast<std::int64_t>(offset)})));
    return {};
}

// A file opened for reading, with its size.
struct SizedFile {
    stream::File file;
    std::uint64_t size;
};

Result<SizedFile> open_sized(const std::string& path) {
    stream::File file = QEL_TRY(io(stream::File::open_read(path)));
    const std::uint64_t size = QEL_TRY(io(file.size()));
    return SizedFile{std::move(file), size};
}

// What a file that cannot be mapped is; none for a regular file, and for a folder, which is refused where it is
// read.
std::optional<const char*> unmappable_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return std::nullopt;
}

// What a refused mapping was for, and what this process maps already: the mapping that fails is often a small one
// after many (a table's archives mapped one by one), and its own size does not say why it failed.
std::string mapping_context(const std::string& path, std::uint64_t offset, std::uint64_t len) {
    const util::mmap::MappedFile::Live live = util::mmap::MappedFile::live();
    std::string text = fmt::format("for the archive at offset {} of {} (", offset, path);
    if (live.count == 0) {
        text += "no archive is mapped already";
    } else {
        const bool one = live.count == 1;
        text += fmt::format("{} {} mapped already {} {} bytes: {} in all", live.count, one ? "archive" : "archives",
                            one ? "holds" : "hold", live.bytes, live.bytes + len);
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        text += fmt::format("; the address space is limited to {} bytes", limit.rlim_cur);
    }
    return text + ")";
}

Result<void> check_mappable(const std::string& path, mode_t mode) {
    if (auto kind = unmappable_kind(mode)) {
        return std::unexpected(
            Error::io(fmt::format("{} is {}, not a regular file, and cannot be mapped", path, *kind)));
    }
    return {};
}

}  // namespace

Result<qel::array::Array<storage::compact::Compact>> read_from_file_section(const std::string& path,
                                                                            std::uint64_t offset, std::uint64_t len,
                                                                            ArrayParams params,
                                                                            common::Validation validation) {
    SizedFile f = QEL_TRY(open_sized(path));
    struct stat opened;
    if (::fstat(f.file.fd(), &opened) != 0) return std::unexpected(stream::IoError::os(errno).into_error());
    if (stream::read_as_stream(opened.st_mode)) {
        // A FIFO or a device is read forward, as a pipe is: the bytes before the archive are read and dropped.
        stream::BufReader stream(f.file);
        std::vector<std::byte> dropped(std::min<std::uint64_t>(offset, stream::BUFFER_CAPACITY));
        for (std::uint64_t left = offset; left != 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, dropped.size()));
            QEL_TRY(io(stream.read_exact({dropped.data(), n})));
            left -= n;
        }
        const auto limit = len == common::ArchiveReader::UNLIMITED ? std::nullopt : std::optional(len);
        common::ArchiveReader reader = QEL_TRY(common::ArchiveReader::create(stream, limit));
        storage::compact::Compact node = QEL_TRY(read_owned(reader, std::move(params), validation));
        return qel::array::Array<storage::compact::Compact>(std::move(node));
    }
    QEL_TRY(seek_file(f.file, offset));
    stream::BufReader stream(f.file);
    // The bytes that really follow the start bound what a section may allocate.
    const std::uint64_t available = offset <= f.size ? f.size - offset : 0;
    common::ArchiveReader reader = QEL_TRY(common::ArchiveReader::create(stream, len, available));
    storage::compact::Compact node = QEL_TRY(read_owned(reader, std::move(params), validation));
    return qel::array::Array<storage::compact::Compact>(std::move(node));
}

Result<qel::array::Array<storage::compact::CompactMmap>> read_from_file_mmap(const std::string& path,
                                                                             std::uint64_t offset, std::uint64_t len,
                                                                             ArrayParams params,
                                                                             common::Validation validation) {
    // Refused before the open, which may wait for good (a FIFO's for its other end), and again after it, in case
    // the name has changed meanwhile.
    struct stat named;
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &named) == 0) {
        QEL_TRY(check_mappable(path, named.st_mode));
    }
    SizedFile f = QEL_TRY(open_sized(path));
    struct stat opened;
    if (::fstat(f.file.fd(), &opened) != 0) return std::unexpected(stream::IoError::os(errno).into_error());
    // A folder opens for reading but cannot be mapped: say what it is, as reading it does.
    if (S_ISDIR(opened.st_mode)) return std::unexpected(stream::IoError::os(EISDIR).into_error());
    QEL_TRY(check_mappable(path, opened.st_mode));
    // Sections are taken from the mapping: the whole archive must be in the file.
    if (offset > f.size || len > f.size - offset) {
        return fail(ErrorKind::InvalidArchive,
                    "archive of {} bytes at offset {} reaches past the end of the {}-byte file", len, offset, f.size);
    }
    // Only the archive is mapped (from the page that holds its start): an archive after a large one in the same
    // file takes no more address space than its own bytes.
    auto mapping = util::mmap::MappedFile::map(f.file.fd(), offset, len);
    // Out of address space: memory ran out, as when a store grows.
    if (!mapping && mapping.error() == ENOMEM)
        throw AllocationFailure("mapping", len, mapping_context(path, offset, len));
    if (!mapping) return std::unexpected(stream::IoError::os(mapping.error()).into_error());
    QEL_TRY(seek_file(f.file, offset));
    stream::BufReader stream(f.file);
    common::ArchiveReader reader = QEL_TRY(common::ArchiveReader::create(stream, len, len));
    auto read_content = [&] { return block::read_content(reader, std::move(*mapping), validation); };
    storage::compact::CompactMmap node =
        QEL_TRY(read_archive<storage::block::Mmap>(reader, read_content, std::move(params)));
    return qel::array::Array<storage::compact::CompactMmap>(std::move(node));
}

}  // namespace qel::archive::array
