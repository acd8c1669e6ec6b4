// The byte streams archives are read from and written to: input/output failures, the raw source and sink
// interfaces (an operating-system file here; the Python layer adds file-like objects), and the 8192-byte
// buffered reader and writer in front of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "qel/src/error.hpp"
#include "qel/src/util/cancel.hpp"

namespace qel::archive::stream {

enum class IoErrorKind : std::uint8_t {
    Other,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    WriteZero,
    // The calling thread's check stopped the work (util/cancel.hpp).
    Stopped,
    // The source cannot move at all (a pipe): a reader that can go forward only reads on past it. Any other
    // failure of a move is a failure.
    Unsupported,
};

// An input/output failure. System failures carry their error number and the text "{} (os error {})" (ESPIPE is
// of kind Unsupported); the archive readers and writers turn every failure into the core error "IO error: {}",
// except a stop, which stays one.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    int os_errno = 0;

    static IoError os(int errnum);
    static IoError other(std::string text) { return {IoErrorKind::Other, std::move(text), 0}; }
    static IoError unexpected_eof(std::string text) { return {IoErrorKind::UnexpectedEof, std::move(text), 0}; }
    static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text), 0}; }
    static IoError invalid_input(std::string text) { return {IoErrorKind::InvalidInput, std::move(text), 0}; }
    static IoError unsupported(std::string text) { return {IoErrorKind::Unsupported, std::move(text), 0}; }
    static IoError stopped();

    Error into_error() const { return kind == IoErrorKind::Stopped ? util::cancel::stopped() : Error::io(text); }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The failure as the error of a result.
inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected<IoError>(std::move(error)); }

// An input/output result as a core result: a failure becomes the core error "IO error: {}".
template <class T>
Result<T> io(IoResult<T> result) {
    if (!result) return std::unexpected(result.error().into_error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

// "{strerror} (os error {errno})".
std::string os_error_text(int errnum);
// The error number of a system failure as the core error carries it ("IO error: {strerror} (os error {errno})",
// the text above); none for any other error.
std::optional<int> os_errno_of(const Error& error);

enum class Whence : std::uint8_t { Start = 0, Current = 1, End = 2 };

struct SeekFrom {
    Whence whence;
    std::int64_t offset;
};

// Bytes read in order, with moves relative to the current position.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most dst.size() bytes into dst and gives their count; 0 for a non-empty dst is the end.
    virtual IoResult<std::size_t> read(std::span<std::byte> dst) = 0;
    // Moves by `offset` from the current position and gives the new position; a source that cannot move fails
    // with Unsupported.
    virtual IoResult<std::uint64_t> seek_current(std::int64_t offset) = 0;

protected:
    ByteSource() = default;
    ByteSource(const ByteSource&) = default;
    ByteSource& operator=(const ByteSource&) = default;
};

// Bytes written at a position that can move backwards and past the end.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes some of `src` (a short write is allowed; 0 for a non-empty src means nothing can be written) and
    // gives the count.
    virtual IoResult<std::size_t> write(std::span<const std::byte> src) = 0;
    // Moves and gives the new absolute position.
    virtual IoResult<std::uint64_t> seek(SeekFrom to) = 0;
    virtual IoResult<void> flush() = 0;

protected:
    ByteSink() = default;
    ByteSink(const ByteSink&) = default;
    ByteSink& operator=(const ByteSink&) = default;
};

inline constexpr std::size_t BUFFER_CAPACITY = 8192;

// A buffered reader over a borrowed source. A read refills the empty buffer with one source read of its
// whole capacity; a read of at least the capacity into an empty buffer goes straight to the source.
class BufReader {
public:
    explicit BufReader(ByteSource& inner, std::size_t capacity = BUFFER_CAPACITY);

    IoResult<std::size_t> read(std::span<std::byte> dst);
    // Fills dst completely; an early end is "failed to fill whole buffer".
    IoResult<void> read_exact(std::span<std::byte> dst);
    // Moves inside the buffer when the target lies there; otherwise drops the buffer and moves the source by
    // the offset corrected for the bytes buffered but not read.
    IoResult<void> seek_relative(std::int64_t offset);
    // The same, then the bytes buffered but not read are given back (give_back).
    IoResult<void> seek_relative_unbuffered(std::int64_t offset);
    // Drops the buffer and gives the bytes buffered but not read back to the source, so that it stands where the
    // reading does (one move of the source, none when nothing is buffered). When that move fails the source stays
    // where its last read left it, and the failure is returned.
    IoResult<void> give_back();

private:
    ByteSource* inner_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
};

// A buffered writer over a borrowed sink. Bytes that do not fit the buffer's free room empty it first; a
// piece of at least the capacity then goes straight to the sink. Every move and position query empties the
// buffer first. Dropping it discards what is still buffered: callers flush.
class BufWriter {
public:
    explicit BufWriter(ByteSink& inner, std::size_t capacity = BUFFER_CAPACITY);

    // Takes every byte (short writes are retried); a sink that takes nothing fails with "failed to write
    // whole buffer", or "failed to write the buffered data" while the buffer is being emptied.
    IoResult<void> write_all(std::span<const std::byte> src);
    IoResult<std::uint64_t> seek(SeekFrom to);
    IoResult<std::uint64_t> stream_position() { return seek({Whence::Current, 0}); }
    // Empties the buffer into the sink, then flushes the sink.
    IoResult<void> flush();
    // Empties the buffer into the sink.
    IoResult<void> flush_buf();

    std::size_t buffered() const { return len_; }

private:
    ByteSink* inner_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t capacity_;
    std::size_t len_ = 0;
};

// An open operating-system file, closed with its owner. Reads and writes retry interrupted calls; flushing
// does nothing (the bytes are in the system's hands once written).
class File final : public ByteSource, public ByteSink {
public:
    static IoResult<File> open_read(const std::string& path);
    // For reading and writing, created new with permissions 0o666 less the umask; an existing file fails.
    static IoResult<File> create_new(const std::string& path);
    // For writing, created when missing, not truncated, positioned at its end (not in append mode, so that
    // writes can go back to an earlier position).
    static IoResult<File> open_at_end(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File() override;

    int fd() const { return fd_; }
    IoResult<std::uint64_t> size() const;
    // Closes the descriptor now; the file reads as closed (descriptor -1) afterwards.
    void close();

    IoResult<std::size_t> read(std::span<std::byte> dst) override;
    IoResult<std::uint64_t> seek_current(std::int64_t offset) override;
    IoResult<std::size_t> write(std::span<const std::byte> src) override;
    IoResult<std::uint64_t> seek(SeekFrom to) override;
    IoResult<void> flush() override { return {}; }

private:
    friend class LockedFileWrite;
    explicit File(int fd) : fd_(fd) {}
    static IoResult<File> open(const std::string& path, int flags);

    int fd_ = -1;
};

// One archive written at the end of a file, under an exclusive advisory lock taken with `flock` on this
// write's own open file description (so it excludes the other threads of the process as well as other
// processes) and held from finding the end until the file closes. Unless committed, closing undoes the write:
// a file that held nothing before is removed when this write created it, any other is cut back to the length
// it had.
//
// The process keeps a list of the locked writes in flight. A child forked meanwhile closes its copies of their
// descriptors at once, so that it never holds a lock that belongs to a thread it does not have (a lock taken
// with `flock` lasts while any copy of the descriptor is open); the write goes on in the parent undisturbed.
class LockedFileWrite {
public:
    // A new file (an existing one fails with EEXIST), or, with `append`, the end of the file, which is created
    // when missing; a dangling symbolic link fails with ENOENT (nothing is created through it). Once
    // stop_other_writes has run, a thread other than its caller is refused with a stop.
    static IoResult<LockedFileWrite> open(const std::string& path, bool append);

    LockedFileWrite(LockedFileWrite&& other) noexcept = default;
    LockedFileWrite& operator=(LockedFileWrite&&) = delete;
    ~LockedFileWrite();

    File& file();
    // Where the write started: the file's length before it.
    std::uint64_t start() const { return start_; }
    // Keeps what was written when the file closes.
    void commit() { committed_ = true; }

    // For the end of the process: from now on the writes of every other thread are asked to stop
    // (stop_requested; the caller's check for them asks it, and so does an open between two tries) and new ones,
    // or new files, are refused. Waits at most `timeout` for those that hold their lock, or have created their
    // file, and so may have changed it, to end undone; whether none is left.
    static bool stop_other_writes(std::chrono::milliseconds timeout);
    // Whether stop_other_writes has run on another thread than the calling one.
    static bool stop_requested();

    // This write's entry in the process's list; holds the file.
    struct InFlight;
    struct EndInFlight {
        void operator()(InFlight* write) const;
    };

private:
    LockedFileWrite(std::unique_ptr<InFlight, EndInFlight> in_flight, std::string path, std::uint64_t start,
                    bool created)
        : in_flight_(std::move(in_flight)), path_(std::move(path)), start_(start), created_(created) {}

    std::unique_ptr<InFlight, EndInFlight> in_flight_;
    std::string path_;
    std::uint64_t start_;
    bool created_;
    bool committed_ = false;
};

namespace detail {
// A seam for tests: when set, run by LockedFileWrite::open between opening the file and listing the write, the
// moment a fork must not leave the child a copy of the lock's open file description. Never set otherwise.
inline void (*between_open_and_listing)() = nullptr;
}  // namespace detail

// The size of the file at `path`, as the system reports it.
IoResult<std::uint64_t> file_size(const std::string& path);
// Whether a file of this type (`st_mode`) is read forward as a stream is: a FIFO, a character device or a socket,
// whose size says nothing of what it holds, and which may not move.
bool read_as_stream(unsigned mode);
// The size of the file at `path`; none for a file read as a stream.
IoResult<std::optional<std::uint64_t>> file_extent(const std::string& path);
// The size of the regular file at `path`; none for any other kind (a FIFO, a device), whose reported size bounds
// nothing.
IoResult<std::optional<std::uint64_t>> regular_file_size(const std::string& path);

}  // namespace qel::archive::stream
