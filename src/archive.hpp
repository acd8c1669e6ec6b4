// Archives from Python: `read_array`, `write_array` and `Array.write_to`, and the adapters that let the core's
// archive reader and writer work on a Python file-like object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel/src/archive/stream.hpp"
#include "src/type_hint.hpp"
#include "src/util/error.hpp"

namespace qelpy::archive {

using qel::archive::stream::IoError;
using qel::archive::stream::IoResult;

// The failures of a file-like object's methods as the core sees them: an input/output failure of kind "other"
// carrying "{type name}: {message}". An exception that is no `Exception` (KeyboardInterrupt, SystemExit,
// GeneratorExit) or is a MemoryError is also kept, the first one, to be raised unchanged once the core has
// unwound: the caller's interrupt, or memory running out, must not turn into an ordinary error. Of the others the
// last is kept, to be the `__cause__` of the "IO error" it becomes: its class and fields (a full disk's `errno`)
// are what a caller looks for, and the text alone cannot tell a signal handler's exception, raised while the
// object's own Python code ran, from the object's own.
class PyStreamFailures {
public:
    // The kept exception, taken once the adapter's operation is over.
    std::optional<PyErr> take_escaping() { return std::exchange(escaping_, std::nullopt); }
    // `raised`, the exception of the core error `error`, with the object's last ordinary exception as its cause
    // when `error` is the input/output failure that exception became.
    PyErr with_cause(PyErr raised, const qel::Error& error) const;

protected:
    IoError io_err(PyErr error);
    // The interpreter's current exception, as io_err takes it.
    IoError fetch_io_err();
    // A failure of its own kind (a refused move) made from the object's exception, kept as io_err keeps it.
    IoError io_err(IoError failure, PyErr error);

private:
    std::optional<PyErr> escaping_;
    std::optional<PyErr> cause_;
    // The text of the failure that `cause_` became.
    std::string cause_text_;
};

// A file-like object's `read`, `seek` and `tell`, taken once; the source of a buffered reader. Needs the
// interpreter lock.
class PyReader final : public qel::archive::stream::ByteSource, public PyStreamFailures {
public:
    PyReader(Object reader, Object read, Object seek, Object tell)
        : reader_(std::move(reader)), read_(std::move(read)), seek_(std::move(seek)), tell_(std::move(tell)) {}

    // Calls `read(n)`: None or no bytes is the end; bytes are taken as they are, anything else as a sequence
    // of integers 0 to 255; more than n bytes is a failure.
    IoResult<std::size_t> read(std::span<std::byte> dst) override;
    // Calls `seek(offset, 1)`; the position is its result, or `tell()`'s when it gives None. A seek that takes no
    // `whence` (TypeError) or refuses the move (io.UnsupportedOperation, ESPIPE) is asked for the same position
    // from the start instead, `seek(tell() + offset)`. The object cannot move (Unsupported) when it refuses that
    // too, or when any failure comes from an object whose `seekable()` says False; any other exception fails.
    IoResult<std::uint64_t> seek_current(std::int64_t offset) override;

private:
    IoResult<std::uint64_t> position_from(PyObject* seek_result);
    // `seek(tell() + offset)`.
    IoResult<std::uint64_t> seek_from_start(std::int64_t offset);
    // The failure of a move: a refusal (Unsupported) or the exception's failure.
    IoError seek_failure(PyErr error);

    Object reader_;
    Object read_;
    Object seek_;
    Object tell_;
};

// A file-like object's `write`, `seek`, `tell` and, when it has one, `flush`; the sink of a buffered writer.
// Needs the interpreter lock.
class PyWriter final : public qel::archive::stream::ByteSink, public PyStreamFailures {
public:
    PyWriter(Object write, Object seek, Object tell, Object flush)
        : write_(std::move(write)), seek_(std::move(seek)), tell_(std::move(tell)), flush_(std::move(flush)) {}

    // Calls `write` with a `bytes` copy of the bytes, which the object may keep; None counts as everything
    // written, a count above the bytes' is a failure.
    IoResult<std::size_t> write(std::span<const std::byte> src) override;
    // Calls `seek(offset, whence)`; the position is its result, or `tell()`'s when it gives None. After bytes were
    // written, the position they reached is checked first (with `seek(0, 1)` unless that is the move asked for):
    // an object that did not write where it stood fails.
    IoResult<std::uint64_t> seek(qel::archive::stream::SeekFrom to) override;
    // Calls `flush()` when the object has it.
    IoResult<void> flush() override;

private:
    IoResult<std::uint64_t> position_from(PyObject* seek_result);
    IoResult<std::uint64_t> call_seek(std::int64_t offset, int whence);
    // Fails unless `here` is where the bytes written since the last move end.
    IoResult<void> check_position(std::uint64_t here) const;

    Object write_;
    Object seek_;
    Object tell_;
    Object flush_;
    // Where the bytes written since the last move end, once a move has given a position.
    std::optional<std::uint64_t> expected_;
    // Bytes were written since the last move.
    bool unchecked_ = false;
    // Where the last move left the object: the bytes written since start there.
    std::uint64_t written_from_ = 0;
};

// The body of `read_array` (arguments converted; `params` a dict or null): a new `Array` over compact storage.
// A path is read with the interpreter lock released; a file-like object from its current position with it held.
PyResult<Object> read_array(PyObject* path_or_reader, PyObject* params, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> len, bool mmap, type_hint::ArchiveValidation validation);

// The body of `write_array` and `Array.write_to`: one archive of `array` (any array-like) at the end of a path's
// file (created, or appended to) or at a file-like object's position. Returns None.
PyResult<Object> write_array(PyObject* array, PyObject* path_or_writer, bool append, PyObject* params);

// The module functions `read_array` and `write_array`, and the method `Array.write_to`.
std::span<PyMethodDef> functions();
std::span<PyMethodDef> methods();

}  // namespace qelpy::archive
