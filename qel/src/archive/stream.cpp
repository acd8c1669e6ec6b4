// Buffered streams and operating-system files.
#include "qel/src/archive/stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qel::archive::stream {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

std::optional<int> os_errno_of(const Error& error) {
    if (error.kind() != ErrorKind::Io) return std::nullopt;
    const std::string_view message = error.message();
    constexpr std::string_view mark = " (os error ";
    const std::size_t at = message.rfind(mark);
    if (at == std::string_view::npos || !message.ends_with(')')) return std::nullopt;
    const std::string_view digits = message.substr(at + mark.size(), message.size() - 1 - at - mark.size());
    int errnum = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), errnum);
    if (failed != std::errc() || end != digits.data() + digits.size() || errnum <= 0) return std::nullopt;
    return errnum;
}

IoError IoError::os(int errnum) {
    return {errnum == ESPIPE ? IoErrorKind::Unsupported : IoErrorKind::Other, os_error_text(errnum), errnum};
}

IoError IoError::stopped() { return {IoErrorKind::Stopped, util::cancel::stopped().message(), 0}; }

namespace {

// After a system call interrupted by a signal: the stop, when the calling thread's check asks for one.
IoResult<void> after_signal() {
    if (!util::cancel::poll_now()) return io_fail(IoError::stopped());
    return {};
}

}  // namespace

// ---- BufReader ----

BufReader::BufReader(ByteSource& inner, std::size_t capacity)
    : inner_(&inner), buf_(std::make_unique<std::byte[]>(capacity)), capacity_(capacity) {}

IoResult<std::size_t> BufReader::read(std::span<std::byte> dst) {
    if (pos_ == filled_ && dst.size() >= capacity_) {
        // Nothing buffered and a large request: the buffer would only add a copy.
        pos_ = filled_ = 0;
        return inner_->read(dst);
    }
    if (pos_ == filled_) {
        const std::size_t got = QEL_TRY(inner_->read({buf_.get(), capacity_}));
        pos_ = 0;
        filled_ = got;
    }
    const std::size_t n = std::min(dst.size(), filled_ - pos_);
    if (n != 0) std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<void> BufReader::read_exact(std::span<std::byte> dst) {
    while (!dst.empty()) {
        const std::size_t got = QEL_TRY(read(dst));
        if (got == 0) return io_fail(IoError::unexpected_eof("failed to fill whole buffer"));
        dst = dst.subspan(got);
    }
    return {};
}

IoResult<void> BufReader::seek_relative(std::int64_t offset) {
    const std::uint64_t pos = pos_;
    if (offset < 0) {
        const std::uint64_t back = offset == std::numeric_limits<std::int64_t>::min()
                                       ? std::uint64_t(1) << 63
                                       : static_cast<std::uint64_t>(-offset);
        if (back <= pos) {
            pos_ -= static_cast<std::size_t>(back);
            return {};
        }
    } else if (static_cast<std::uint64_t>(offset) <= filled_ - pos) {
        pos_ += static_cast<std::size_t>(offset);
        return {};
    }
    // The source stands at the end of the buffered bytes: correct for the ones not read yet.
    const auto unread = static_cast<std::int64_t>(filled_ - pos_);
    std::int64_t corrected;
    if (!__builtin_sub_overflow(offset, unread, &corrected)) {
        QEL_TRY(inner_->seek_current(corrected));
    } else {
        QEL_TRY(inner_->seek_current(-unread));
        pos_ = filled_ = 0;
        QEL_TRY(inner_->seek_current(offset));
    }
    pos_ = filled_ = 0;
    return {};
}

IoResult<void> BufReader::seek_relative_unbuffered(std::int64_t offset) {
    // A move past the buffer drops it; one inside leaves bytes the source has already passed.
    QEL_TRY(seek_relative(offset));
    return give_back();
}

IoResult<void> BufReader::give_back() {
    const auto unread = static_cast<std::int64_t>(filled_ - pos_);
    pos_ = filled_ = 0;
    if (unread != 0) QEL_TRY(inner_->seek_current(-unread));
    return {};
}

// ---- BufWriter ----

BufWriter::BufWriter(ByteSink& inner, std::size_t capacity)
    : inner_(&inner), buf_(std::make_unique<std::byte[]>(capacity)), capacity_(capacity) {}

IoResult<void> BufWriter::flush_buf() {
    std::size_t written = 0;
    IoResult<void> result;
    while (written < len_) {
        IoResult<std::size_t> n = inner_->write({buf_.get() + written, len_ - written});
        if (!n) {
            result = io_fail(std::move(n).error());
            break;
        }
        if (*n == 0) {
            result = io_fail({IoErrorKind::WriteZero, "failed to write the buffered data", 0});
            break;
        }
        written += std::min(*n, len_ - written);
    }
    // What the sink took is gone from the buffer, also when it failed on the rest.
    std::memmove(buf_.get(), buf_.get() + written, len_ - written);
    len_ -= written;
    return result;
}

IoResult<void> BufWriter::write_all(std::span<const std::byte> src) {
    if (src.size() > capacity_ - len_) QEL_TRY(flush_buf());
    if (src.size() >= capacity_) {
        while (!src.empty()) {
            const std::size_t n = QEL_TRY(inner_->write(src));
            if (n == 0) return io_fail({IoErrorKind::WriteZero, "failed to write whole buffer", 0});
            src = src.subspan(std::min(n, src.size()));
        }
        return {};
    }
    // An empty span may carry a null pointer, which memcpy must not be given even for no bytes.
    if (!src.empty()) std::memcpy(buf_.get() + len_, src.data(), src.size());
    len_ += src.size();
    return {};
}

IoResult<std::uint64_t> BufWriter::seek(SeekFrom to) {
    QEL_TRY(flush_buf());
    return inner_->seek(to);
}

IoResult<void> BufWriter::flush() {
    QEL_TRY(flush_buf());
    return inner_->flush();
}

// ---- File ----

namespace {

// A path handed to the system is a C string: one with a NUL inside would name another file.
IoResult<void> check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return io_fail(IoError::invalid_input("file name contained an unexpected NUL byte"));
    }
    return {};
}

// A descriptor of `path`. An open may block (a FIFO waits for its other end): a signal that interrupts it gives the
// check its turn.
IoResult<int> open_fd(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EINTR) return io_fail(IoError::os(errno));
        QEL_TRY(after_signal());
    }
}

}  // namespace

IoResult<File> File::open(const std::string& path, int flags) {
    QEL_TRY(check_path(path));
    return File(QEL_TRY(open_fd(path, flags)));
}

IoResult<File> File::open_read(const std::string& path) { return open(path, O_RDONLY); }

IoResult<File> File::create_new(const std::string& path) { return open(path, O_RDWR | O_CREAT | O_EXCL); }

IoResult<File> File::open_at_end(const std::string& path) {
    File file = QEL_TRY(open(path, O_WRONLY | O_CREAT));
    QEL_TRY(file.seek({Whence::End, 0}));
    return file;
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_fail(IoError::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> File::read(std::span<std::byte> dst) {
    // At most what one call may transfer.
    const std::size_t n = std::min<std::size_t>(dst.size(), std::numeric_limits<ssize_t>::max());
    for (;;) {
        const ssize_t got = ::read(fd_, dst.data(), n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return io_fail(IoError::os(errno));
        QEL_TRY(after_signal());
    }
}

IoResult<std::size_t> File::write(std::span<const std::byte> src) {
    const std::size_t n = std::min<std::size_t>(src.size(), std::numeric_limits<ssize_t>::max());
    for (;;) {
        const ssize_t put = ::write(fd_, src.data(), n);
        if (put >= 0) return static_cast<std::size_t>(put);
        if (errno != EINTR) return io_fail(IoError::os(errno));
        QEL_TRY(after_signal());
    }
}

IoResult<std::uint64_t> File::seek(SeekFrom to) {
    const int whence = to.whence == Whence::Start ? SEEK_SET : to.whence == Whence::Current ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd_, static_cast<off_t>(to.offset), whence);
    if (pos < 0) return io_fail(IoError::os(errno));
    return static_cast<std::uint64_t>(pos);
}

IoResult<std::uint64_t> File::seek_current(std::int64_t offset) { return seek({Whence::Current, offset}); }

// ---- LockedFileWrite ----

namespace {

// Naps between two tries of a lock another writer holds: from the shortest, doubling up to the longest, so that
// a lock freed soon is taken soon and a long wait costs little.
constexpr long LOCK_NAP_FIRST_NS = 1'000'000;
constexpr long LOCK_NAP_LONGEST_NS = 20'000'000;

// Waits for the exclusive lock of the open file description behind `fd`. A thread whose work may be stopped
// tries the lock without blocking and asks its check between naps: a blocked `flock` would give the check no
// turn (a signal interrupts it only on the thread that takes the signal). Any other thread blocks.
IoResult<void> lock_exclusive(int fd) {
    long nap = LOCK_NAP_FIRST_NS;
    while (util::cancel::installed()) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno != EWOULDBLOCK && errno != EINTR) return io_fail(IoError::os(errno));
        if (!util::cancel::poll()) return io_fail(IoError::stopped());
        const timespec pause{0, nap};
        if (::nanosleep(&pause, nullptr) != 0) QEL_TRY(after_signal());
        nap = std::min(nap * 2, LOCK_NAP_LONGEST_NS);
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return io_fail(IoError::os(errno));
        QEL_TRY(after_signal());
    }
    return {};
}

// Whether `path` still names the file open at `fd`: a failed write that held the lock before may have removed
// it, and bytes added to a removed file are lost.
IoResult<bool> path_names(const std::string& path, int fd) {
    struct stat open_file, named;
    if (::fstat(fd, &open_file) != 0) return io_fail(IoError::os(errno));
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return io_fail(IoError::os(errno));
    }
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Whether `path` is a symbolic link to nothing: an open without O_CREAT finds it missing, one with O_EXCL finds
// it there, and no other writer's progress ever changes that.
IoResult<bool> dangling_link(const std::string& path) {
    struct stat link, target;
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT) return false;
        return io_fail(IoError::os(errno));
    }
    return S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
}

}  // namespace

// The locked writes in flight. A `flock` lock belongs to the open file description, and lasts while any
// descriptor of it is open, a forked child's copy included: the child closes its copies before it runs anything.
struct LockedFileWrite::InFlight {
    File file{-1};
    pthread_t thread = ::pthread_self();
    // In the process's list: a forked child empties its list.
    bool listed = false;
    // Holds the lock, so may have written: a write still waiting has nothing to undo.
    bool locked = false;
    // Creates the file, or has created it and not yet taken its lock: it has something to undo all the same.
    bool creating = false;

    void take(int fd) { file = File(fd); }
};

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<LockedFileWrite::InFlight*> writes;
    // Forks so far, counted before each copies the descriptors: an open that a fork came during is not listed
    // yet, so the child kept its copy.
    std::atomic<std::uint64_t> forks{0};
    std::atomic<bool> stopping{false};
    pthread_t stopper{};
};

Registry& registry();

// The fork waits while a write changes the list, so that the child finds it whole.
void before_fork() {
    Registry& r = registry();
    r.mutex.lock();
    r.forks.fetch_add(1, std::memory_order_relaxed);
}

void after_fork_in_parent() { registry().mutex.unlock(); }

// Only the forking thread lives on in the child: every write listed belongs to another thread, or is one this
// thread cannot go on with (its lock belongs to the parent's copy of it). Closing the descriptor makes any later
// use of it fail, and the write is not undone: the file is the parent's.
void after_fork_in_child() {
    Registry& r = registry();
    for (LockedFileWrite::InFlight* write : r.writes) {
        write->file.close();
        write->listed = false;
    }
    r.writes.clear();
    r.mutex.unlock();
}

Registry& registry() {
    // Never destroyed: a thread may end its write while the process exits.
    static Registry* const made = [] {
        auto* r = new Registry;
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return r;
    }();
    return *made;
}

using InFlightWrite = std::unique_ptr<LockedFileWrite::InFlight, LockedFileWrite::EndInFlight>;

// Whether another thread has stopped the writes; the registry's lock is held.
bool stopped_by_other(const Registry& r) {
    return r.stopping.load(std::memory_order_relaxed) && ::pthread_equal(r.stopper, ::pthread_self()) == 0;
}

// A new entry, without a file yet; none once another thread has stopped the writes.
IoResult<InFlightWrite> admit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (stopped_by_other(r)) return io_fail(IoError::stopped());
    InFlightWrite write(new LockedFileWrite::InFlight);
    r.writes.push_back(write.get());
    write->listed = true;
    return write;
}

// Closes the write's file, at a moment no fork can copy it half-closed.
void close_file(LockedFileWrite::InFlight& write) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    write.file.close();
    write.locked = false;
    write.creating = false;
}

// Before the write creates its file: refused once another thread has stopped the writes, otherwise counted among
// the writes that stop waits for, in one step, so that a file created while the exit undoes the writes is
// always undone too.
IoResult<void> begin_create(LockedFileWrite::InFlight& write) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (stopped_by_other(r)) return io_fail(IoError::stopped());
    write.creating = true;
    return {};
}

// The create found the file there: this write has nothing to undo yet.
void end_create(LockedFileWrite::InFlight& write) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        write.creating = false;
    }
    r.ended.notify_all();
}

void mark_locked(LockedFileWrite::InFlight& write) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    write.locked = true;
}

// Makes the descriptor `fd`, opened after `forks` forks, the write's file. A fork since then has left the child a
// copy of it: the name is opened again (`flags`), as an open file description of its own, and must lead to the
// same file. False when it no longer does: the caller starts over.
IoResult<bool> attach(LockedFileWrite::InFlight& write, int fd, std::uint64_t forks, const std::string& path,
                      int flags) {
    Registry& r = registry();
    for (;;) {
        {
            std::lock_guard lock(r.mutex);
            if (r.forks.load(std::memory_order_relaxed) == forks) {
                write.take(fd);
                if (!write.listed) r.writes.push_back(&write);
                write.listed = true;
                return true;
            }
        }
        struct stat first, again;
        const bool known = ::fstat(fd, &first) == 0;
        const int fstat_errno = errno;
        ::close(fd);
        if (!known) return io_fail(IoError::os(fstat_errno));
        forks = r.forks.load(std::memory_order_acquire);
        auto reopened = open_fd(path, flags);
        if (!reopened && reopened.error().os_errno == ENOENT) return false;
        fd = QEL_TRY(std::move(reopened));
        if (::fstat(fd, &again) != 0 || again.st_dev != first.st_dev || again.st_ino != first.st_ino) {
            ::close(fd);
            return false;
        }
    }
}

}  // namespace

void LockedFileWrite::EndInFlight::operator()(InFlight* write) const {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        write->file.close();
        if (write->listed) std::erase(r.writes, write);
    }
    r.ended.notify_all();
    delete write;
}

IoResult<LockedFileWrite> LockedFileWrite::open(const std::string& path, bool append) {
    QEL_TRY(check_path(path));
    InFlightWrite write = QEL_TRY(admit());
    for (bool again = false;; again = true) {
        // Each new try follows another writer's change to the file: ask for a stop between two all the same, the
        // thread's check and the exit's (which may have just removed the file this write found there).
        if (again) {
            close_file(*write);
            if (!util::cancel::poll() || stop_requested()) return io_fail(IoError::stopped());
        }
        const std::uint64_t forks = registry().forks.load(std::memory_order_acquire);
        // Only a file this write creates may be removed again, so an existing file is opened without O_CREAT.
        bool created = !append;
        int fd = -1;
        if (append) {
            auto opened = open_fd(path, O_WRONLY);
            created = !opened && opened.error().os_errno == ENOENT;
            if (!opened && !created) return io_fail(std::move(opened).error());
            if (opened) fd = *opened;
        }
        if (created) {
            QEL_TRY(begin_create(*write));
            auto made = open_fd(path, O_RDWR | O_CREAT | O_EXCL);
            if (!made) end_create(*write);
            if (!made && made.error().os_errno == EEXIST && append) {
                if (QEL_TRY(dangling_link(path))) return io_fail(IoError::os(ENOENT));
                // Another writer created it first: append to theirs.
                continue;
            }
            fd = QEL_TRY(std::move(made));
        }
        if (detail::between_open_and_listing != nullptr) [[unlikely]]
            detail::between_open_and_listing();
        if (!QEL_TRY(attach(*write, fd, forks, path, created ? O_RDWR : O_WRONLY))) continue;
        QEL_TRY(lock_exclusive(write->file.fd()));
        if (!QEL_TRY(path_names(path, write->file.fd()))) continue;
        mark_locked(*write);
        // The end is found under the lock; another writer may have added to a file even this write created.
        const std::uint64_t start = QEL_TRY(write->file.seek({Whence::End, 0}));
        return LockedFileWrite(std::move(write), path, start, created);
    }
}

LockedFileWrite::~LockedFileWrite() {
    // Gone with a move, or closed in a forked child.
    if (!in_flight_ || committed_ || in_flight_->file.fd() < 0) return;
    const int fd = in_flight_->file.fd();
    // Still under the lock: a writer waiting for it finds the file as it was, or finds it gone and starts over.
    auto same = path_names(path_, fd);
    if (created_ && start_ == 0 && same && *same) {
        ::unlink(path_.c_str());
    } else {
        int truncated;
        do { truncated = ::ftruncate(fd, static_cast<off_t>(start_)); } while (truncated != 0 && errno == EINTR);
    }
}

File& LockedFileWrite::file() { return in_flight_->file; }

bool LockedFileWrite::stop_other_writes(std::chrono::milliseconds timeout) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    const pthread_t self = ::pthread_self();
    r.stopper = self;
    r.stopping.store(true, std::memory_order_release);
    // A write still waiting for the lock of a file it did not create has written nothing; it stops once it has
    // the lock.
    return r.ended.wait_for(lock, timeout, [&] {
        return std::ranges::none_of(r.writes, [&](const InFlight* write) {
            return (write->locked || write->creating) && ::pthread_equal(write->thread, self) == 0;
        });
    });
}

bool LockedFileWrite::stop_requested() {
    const Registry& r = registry();
    return r.stopping.load(std::memory_order_acquire) && ::pthread_equal(r.stopper, ::pthread_self()) == 0;
}

IoResult<std::uint64_t> file_size(const std::string& path) {
    QEL_TRY(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

bool read_as_stream(unsigned mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

IoResult<std::optional<std::uint64_t>> file_extent(const std::string& path) {
    QEL_TRY(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    if (read_as_stream(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::optional<std::uint64_t>> regular_file_size(const std::string& path) {
    QEL_TRY(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_fail(IoError::os(errno));
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qel::archive::stream
