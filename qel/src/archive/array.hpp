// Array archives: writing any array as one archive on a stream, and reading one back into compact storage from
// a file section, a memory-mapped file or any buffered stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qel/src/archive/common.hpp"
#include "qel/src/archive/stream.hpp"
#include "qel/src/array.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel::archive::array {

// Writes one archive at the stream's position and flushes the stream at the end. A compact source's blocks
// are copied as stored (`params` and `ctx` unused); any other source is compressed block by block by the
// compaction driver while it is written, with `params` completed from the source's spec. Stream failures are
// Io errors; the driver's errors come back unchanged. After a failure the stream keeps what was written.
Result<void> write_to_with(const qel::array::Array<>& array, stream::BufWriter& stream,
                           storage::params::ArrayParams params, storage::ReadContext& ctx);

// Reads the archive at the stream's position, at most `len` bytes long (none: no limit), into compact
// storage on the heap. The result's spec comes from `params` with the archive's block shape. After a read the
// stream and its source stand at the archive's end (the end of its last section), its read-ahead given back,
// so that an archive written right after it is read next. A source that cannot move reads an archive whose
// sections follow each other (as written) and is left where its last read ended.
Result<storage::compact::Compact> read_from(stream::BufReader& stream, std::optional<std::uint64_t> len,
                                            storage::params::ArrayParams params, common::Validation validation);

// The archive at `offset` of the file at `path`, `len` bytes long, read into memory. A FIFO or a device is read
// forward from its start (read_as_stream), `len` UNLIMITED reading to the archive's end.
Result<qel::array::Array<storage::compact::Compact>> read_from_file_section(const std::string& path,
                                                                            std::uint64_t offset, std::uint64_t len,
                                                                            storage::params::ArrayParams params,
                                                                            common::Validation validation);

// The same with the file mapped: the result reads its blocks in place, keeping the mapping alive. The archive
// must lie inside the file, and its location table at a multiple of 4 of it.
Result<qel::array::Array<storage::compact::CompactMmap>> read_from_file_mmap(const std::string& path,
                                                                             std::uint64_t offset, std::uint64_t len,
                                                                             storage::params::ArrayParams params,
                                                                             common::Validation validation);

}  // namespace qel::archive::array
