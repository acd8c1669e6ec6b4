// The buffered reader and writer over misbehaving streams, and operating-system files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qel/src/archive/stream.hpp"
#include "tests/cpp/archive/memory_stream.hpp"

namespace {

using namespace qel::archive::stream;
using qel_test::Bytes;
using qel_test::bytes_of;
using qel_test::MemoryStream;

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(i * 7 + i / 251);
    return b;
}

TEST(BufReader, RefillsWholeBufferAndPassesLargeReadsThrough) {
    MemoryStream source(counting(40000));
    BufReader reader(source);
    Bytes small(10);
    ASSERT_TRUE(reader.read_exact(small).has_value());
    EXPECT_EQ(source.read_requests, (std::vector<std::size_t>{BUFFER_CAPACITY}));
    // Drain the buffer, then a request of at least the capacity goes straight to the source.
    Bytes rest(BUFFER_CAPACITY - 10);
    ASSERT_TRUE(reader.read_exact(rest).has_value());
    Bytes large(10000);
    ASSERT_TRUE(reader.read_exact(large).has_value());
    EXPECT_EQ(source.read_requests, (std::vector<std::size_t>{BUFFER_CAPACITY, 10000}));
    const Bytes all = counting(40000);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), all.begin() + BUFFER_CAPACITY));
}

TEST(BufReader, ReadExactSurvivesShortReadsAndReportsTheEarlyEnd) {
    MemoryStream source(counting(100));
    source.max_transfer = 3;
    BufReader reader(source);
    Bytes got(100);
    ASSERT_TRUE(reader.read_exact(got).has_value());
    EXPECT_EQ(got, counting(100));
    Bytes more(1);
    auto end = reader.read_exact(more);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().text, "failed to fill whole buffer");
}

TEST(BufReader, SeeksInsideTheBufferWithoutTouchingTheSource) {
    const Bytes all = counting(30000);
    struct Case {
        std::size_t first_read;
        std::int64_t offset;
    };
    // Inside the buffer (both directions, its very end), before its start, past its end, far beyond.
    for (Case c : {Case{100, 50}, Case{100, -100}, Case{100, std::int64_t(BUFFER_CAPACITY) - 100},
                   Case{100, std::int64_t(BUFFER_CAPACITY)}, Case{5000, 20000}, Case{9000, -8000}}) {
        MemoryStream source(all);
        BufReader reader(source);
        Bytes head(c.first_read);
        ASSERT_TRUE(reader.read_exact(head).has_value());
        const int calls = source.calls;
        ASSERT_TRUE(reader.seek_relative(c.offset).has_value()) << c.offset;
        const std::size_t target = std::size_t(std::int64_t(c.first_read) + c.offset);
        const bool inside = target <= BUFFER_CAPACITY && c.first_read <= BUFFER_CAPACITY;
        if (inside) { EXPECT_EQ(source.calls, calls) << c.offset; }
        Bytes next(4);
        ASSERT_TRUE(reader.read_exact(next).has_value());
        EXPECT_TRUE(std::equal(next.begin(), next.end(), all.begin() + target)) << c.offset;
    }
}

TEST(BufReader, SeekingUnbufferedLeavesTheSourceWhereTheReadingStands) {
    const Bytes all = counting(30000);
    struct Case {
        std::size_t first_read;
        std::int64_t offset;
    };
    // Inside the buffer (both directions, none at all, its very end), past its end, far beyond.
    for (Case c : {Case{100, 50}, Case{100, -100}, Case{100, 0}, Case{100, std::int64_t(BUFFER_CAPACITY) - 100},
                   Case{5000, 20000}, Case{9000, -8000}}) {
        MemoryStream source(all);
        BufReader reader(source);
        Bytes head(c.first_read);
        ASSERT_TRUE(reader.read_exact(head).has_value());
        const int calls = source.calls;
        ASSERT_TRUE(reader.seek_relative_unbuffered(c.offset).has_value()) << c.offset;
        const std::size_t target = std::size_t(std::int64_t(c.first_read) + c.offset);
        EXPECT_EQ(source.pos, target) << c.offset;
        // One move at most, none when the source stands at the target already.
        EXPECT_EQ(source.calls - calls, target == BUFFER_CAPACITY ? 0 : 1) << c.offset;
        Bytes next(4);
        ASSERT_TRUE(reader.read_exact(next).has_value());
        EXPECT_TRUE(std::equal(next.begin(), next.end(), all.begin() + target)) << c.offset;
    }
}

TEST(BufReader, SourceFailuresPassThrough) {
    MemoryStream source(counting(100));
    source.fail_at_call = 1;
    BufReader reader(source);
    Bytes got(1);
    auto r = reader.read_exact(got);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "injected");
}

TEST(BufWriter, BuffersSmallWritesAndPassesLargeOnesThrough) {
    MemoryStream sink;
    BufWriter writer(sink);
    const Bytes small = counting(100);
    ASSERT_TRUE(writer.write_all(small).has_value());
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(writer.buffered(), 100u);
    // A piece that does not fit empties the buffer, then goes straight through when it is large.
    const Bytes large = counting(BUFFER_CAPACITY);
    ASSERT_TRUE(writer.write_all(large).has_value());
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(writer.buffered(), 0u);
    ASSERT_TRUE(writer.write_all(small).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(sink.flushes, 1);
    Bytes expected = small;
    expected.insert(expected.end(), large.begin(), large.end());
    expected.insert(expected.end(), small.begin(), small.end());
    EXPECT_EQ(sink.bytes, expected);
}

TEST(BufWriter, RetriesShortWritesAndFailsOnAZeroWrite) {
    MemoryStream sink;
    sink.max_transfer = 7;
    BufWriter writer(sink);
    ASSERT_TRUE(writer.write_all(counting(20000)).has_value());
    ASSERT_TRUE(writer.write_all(counting(30)).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    Bytes expected = counting(20000);
    const Bytes tail = counting(30);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(sink.bytes, expected);

    struct ZeroSink final : ByteSink {
        IoResult<std::size_t> write(std::span<const std::byte>) override { return 0; }
        IoResult<std::uint64_t> seek(SeekFrom) override { return 0; }
        IoResult<void> flush() override { return {}; }
    } zero;
    BufWriter direct(zero);
    auto whole = direct.write_all(counting(BUFFER_CAPACITY));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, IoErrorKind::WriteZero);
    EXPECT_EQ(whole.error().text, "failed to write whole buffer");
    BufWriter buffered(zero);
    ASSERT_TRUE(buffered.write_all(counting(5)).has_value());
    auto flushed = buffered.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().text, "failed to write the buffered data");
}

// Empty pieces carry a null pointer (an array with a zero-length dimension writes some): no bytes move, and
// none of them reaches memcpy with that pointer (the sanitizer build checks the latter).
TEST(BufWriterAndReader, EmptySpansWithoutMemoryAreNoOps) {
    MemoryStream sink;
    BufWriter writer(sink);
    ASSERT_TRUE(writer.write_all(std::span<const std::byte>()).has_value());
    ASSERT_TRUE(writer.write_all(counting(3)).has_value());
    ASSERT_TRUE(writer.write_all(std::span<const std::byte>()).has_value());
    ASSERT_TRUE(writer.flush().has_value());
    EXPECT_EQ(sink.bytes, counting(3));

    MemoryStream source(counting(10));
    BufReader reader(source);
    auto none = reader.read(std::span<std::byte>());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    ASSERT_TRUE(reader.read_exact(std::span<std::byte>()).has_value());
    Bytes got(10);
    ASSERT_TRUE(reader.read_exact(got).has_value());
    EXPECT_EQ(got, counting(10));
}

TEST(BufWriter, EverySeekEmptiesTheBufferFirst) {
    MemoryStream sink;
    BufWriter writer(sink);
    ASSERT_TRUE(writer.write_all(counting(10)).has_value());
    EXPECT_EQ(writer.stream_position().value(), 10u);
    EXPECT_EQ(sink.bytes.size(), 10u);
    // Past the end, then back: the gap reads as zeros.
    ASSERT_TRUE(writer.seek({Whence::Start, 20}).has_value());
    ASSERT_TRUE(writer.write_all(counting(2)).has_value());
    ASSERT_TRUE(writer.seek({Whence::Start, 12}).has_value());
    ASSERT_TRUE(writer.write_all(bytes_of({9})).has_value());
    ASSERT_TRUE(writer.flush_buf().has_value());
    ASSERT_EQ(sink.bytes.size(), 22u);
    EXPECT_EQ(sink.bytes[12], std::byte(9));
    EXPECT_EQ(sink.bytes[15], std::byte(0));
    EXPECT_EQ(sink.bytes[21], counting(2)[1]);
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qel_stream_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(FileTest, CreateNewRefusesAnExistingFileAndOpenAtEndAppends) {
    {
        File f = File::create_new(path("a")).value();
        ASSERT_TRUE(f.write(counting(5)).has_value());
    }
    auto again = File::create_new(path("a"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().os_errno, EEXIST);
    EXPECT_EQ(again.error().text, os_error_text(EEXIST));
    EXPECT_NE(again.error().text.find("(os error 17)"), std::string::npos);
    {
        File f = File::open_at_end(path("a")).value();
        EXPECT_EQ(f.seek({Whence::Current, 0}).value(), 5u);
        // Not in append mode: writes may go back.
        ASSERT_TRUE(f.seek({Whence::Start, 1}).has_value());
        ASSERT_TRUE(f.write(bytes_of({0xAA})).has_value());
    }
    {
        File f = File::open_at_end(path("new")).value();
        EXPECT_EQ(f.size().value(), 0u);
    }
    File f = File::open_read(path("a")).value();
    EXPECT_EQ(f.size().value(), 5u);
    Bytes got(5);
    EXPECT_EQ(f.read(got).value(), 5u);
    EXPECT_EQ(got[1], std::byte(0xAA));
    EXPECT_EQ(file_size(path("a")).value(), 5u);
}

// Whether another open file description of `path` could take its lock now.
bool lock_is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(FileTest, ALockedWriteIsUndoneUnlessCommitted) {
    {
        LockedFileWrite w = LockedFileWrite::open(path("new"), false).value();
        EXPECT_EQ(w.start(), 0u);
        ASSERT_TRUE(w.file().write(counting(5)).has_value());
        EXPECT_FALSE(lock_is_free(path("new")));
    }
    EXPECT_FALSE(std::filesystem::exists(path("new"))) << "a file the write created goes";
    {
        LockedFileWrite w = LockedFileWrite::open(path("new"), false).value();
        ASSERT_TRUE(w.file().write(counting(5)).has_value());
        w.commit();
    }
    EXPECT_EQ(file_size(path("new")).value(), 5u);
    EXPECT_TRUE(lock_is_free(path("new")));
    EXPECT_EQ(LockedFileWrite::open(path("new"), false).error().os_errno, EEXIST);
    for (bool commit : {false, true}) {
        LockedFileWrite w = LockedFileWrite::open(path("new"), true).value();
        EXPECT_EQ(w.start(), 5u);
        ASSERT_TRUE(w.file().write(counting(7)).has_value());
        if (commit) w.commit();
    }
    EXPECT_EQ(file_size(path("new")).value(), 12u) << "an append is cut back to where it started";
    {
        LockedFileWrite w = LockedFileWrite::open(path("appended"), true).value();
        ASSERT_TRUE(w.file().write(counting(3)).has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(path("appended"))) << "so is a file an append created";
    EXPECT_EQ(LockedFileWrite::open(path("no/dir"), true).error().os_errno, ENOENT);
}

// How many lock requests wait on the file at `path`, from the kernel's lock table ("->" marks a waiter).
std::size_t flock_waiters(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::ifstream table("/proc/locks");
    const std::string inode = fmt::format(":{} ", st.st_ino);
    std::size_t waiters = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode) != std::string::npos) {
            ++waiters;
        }
    }
    return waiters;
}

TEST_F(FileTest, AppendsWaitForTheLockAndStartOverOnARemovedFile) {
    // A writer holds the new file's lock; a second one, on another thread, opens the same file and waits. The
    // first fails and removes the file: the second must not write into the removed file but create it anew.
    std::optional<LockedFileWrite> first(LockedFileWrite::open(path("f"), false).value());
    ASSERT_TRUE(first->file().write(counting(4)).has_value());
    IoResult<std::uint64_t> second_start = 0;
    std::thread second([&] {
        auto w = LockedFileWrite::open(path("f"), true);
        if (!w) {
            second_start = io_fail(w.error());
            return;
        }
        second_start = w->start();
        EXPECT_TRUE(w->file().write(counting(6)).has_value());
        w->commit();
    });
    while (flock_waiters(path("f")) == 0) std::this_thread::yield();
    first.reset();
    second.join();
    ASSERT_TRUE(second_start.has_value());
    EXPECT_EQ(*second_start, 0u);
    EXPECT_EQ(file_size(path("f")).value(), 6u);
}

TEST_F(FileTest, ALinkToNothingIsRefusedAndNothingIsCreatedThroughIt) {
    std::filesystem::create_symlink(path("gone/target"), path("link"));
    // Missing for an open, there for an exclusive create: never another writer's progress to wait for.
    EXPECT_EQ(LockedFileWrite::open(path("link"), true).error().os_errno, ENOENT);
    EXPECT_EQ(LockedFileWrite::open(path("link"), false).error().os_errno, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(path("gone")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
}

// The exit status of a forked child running `body`, which returns its own status; a child that has not ended
// after a minute is ended by its alarm, as a hang.
template <class F>
int in_child(F&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FileTest, AChildForkedDuringAWriteHoldsNoneOfItsLock) {
    std::optional<LockedFileWrite> parent(LockedFileWrite::open(path("f"), false).value());
    ASSERT_TRUE(parent->file().write(counting(4)).has_value());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        // The parent's write goes on: this process's copy of it must be closed, so that this write gets the lock
        // once the parent's ends.
        auto w = LockedFileWrite::open(path("f"), true);
        const bool appended = w && w->start() == 8 && w->file().write(counting(6)).has_value();
        if (appended) w->commit();
        ::_exit(appended ? 0 : 1);
    }
    while (flock_waiters(path("f")) == 0) std::this_thread::yield();
    ASSERT_TRUE(parent->file().write(counting(4)).has_value()) << "the parent's write is not disturbed";
    parent->commit();
    parent.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_size(path("f")).value(), 14u);
    EXPECT_TRUE(lock_is_free(path("f")));
    // The child's copy of the parent's write never touches the file: it does not undo the write when it ends.
    std::optional<LockedFileWrite> undone(LockedFileWrite::open(path("f"), true).value());
    ASSERT_TRUE(undone->file().write(counting(3)).has_value());
    EXPECT_EQ(in_child([&] {
                  undone.reset();
                  return 0;
              }),
              0);
    EXPECT_EQ(file_size(path("f")).value(), 17u);
    ASSERT_TRUE(undone->file().write(counting(2)).has_value());
    undone.reset();
    EXPECT_EQ(file_size(path("f")).value(), 14u);
}

TEST_F(FileTest, StoppingTheOtherWritesUndoesThoseThatHoldTheirLock) {
    // In a child: the stop lasts for the rest of the process.
    EXPECT_EQ(in_child([&] {
                  std::atomic<bool> written = false;
                  std::thread writing([&] {
                      auto w = LockedFileWrite::open(path("new"), false);
                      if (!w || !w->file().write(counting(5))) std::abort();
                      written = true;
                      while (!LockedFileWrite::stop_requested()) std::this_thread::yield();
                  });
                  // A write still waiting for its lock has written nothing: the stop does not wait for it.
                  const int holder = ::open(path("held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                  if (::flock(holder, LOCK_EX) != 0) return 1;
                  std::thread waiting([&] { (void)LockedFileWrite::open(path("held"), true); });
                  waiting.detach();
                  while (!written || flock_waiters(path("held")) == 0) std::this_thread::yield();
                  if (LockedFileWrite::stop_requested()) return 2;
                  if (!LockedFileWrite::stop_other_writes(std::chrono::seconds(30))) return 3;
                  writing.join();
                  if (std::filesystem::exists(path("new"))) return 4;
                  // Only the thread that stopped the others may still write.
                  IoResult<void> other;
                  std::thread([&] {
                      auto w = LockedFileWrite::open(path("new"), false);
                      if (w) std::abort();
                      other = io_fail(w.error());
                  }).join();
                  if (other.error().kind != IoErrorKind::Stopped) return 5;
                  if (LockedFileWrite::stop_requested()) return 6;
                  auto own = LockedFileWrite::open(path("new"), false);
                  return own ? 0 : 7;
              }),
              0);
}

TEST_F(FileTest, AnAppendThatFindsItsFileUndoneByTheStopCreatesNothing) {
    // In a child: the stop lasts for the rest of the process. A write holds the new file's lock and an append to
    // the same path waits for it; the stop undoes the first, which removes the file: the append, which then finds
    // the file gone, must stop rather than create it again behind the stop's back.
    EXPECT_EQ(in_child([&] {
                  std::atomic<bool> written = false;
                  std::thread first([&] {
                      auto w = LockedFileWrite::open(path("f"), false);
                      if (!w || !w->file().write(counting(5))) std::abort();
                      written = true;
                      while (!LockedFileWrite::stop_requested()) std::this_thread::yield();
                  });
                  while (!written) std::this_thread::yield();
                  IoResult<void> second_outcome;
                  std::thread second([&] {
                      auto w = LockedFileWrite::open(path("f"), true);
                      if (!w) second_outcome = io_fail(w.error());
                  });
                  while (flock_waiters(path("f")) == 0) std::this_thread::yield();
                  if (!LockedFileWrite::stop_other_writes(std::chrono::seconds(30))) return 1;
                  first.join();
                  second.join();
                  if (second_outcome.has_value()) return 2;
                  if (second_outcome.error().kind != IoErrorKind::Stopped) return 3;
                  return std::filesystem::exists(path("f")) ? 4 : 0;
              }),
              0);
}

// Where the seam holds a write: it has created its file, and waits there until the test lets it go on.
std::atomic<bool> held_after_create{false};
std::atomic<bool> let_go{false};

void hold_until_let_go() {
    held_after_create = true;
    while (!let_go) std::this_thread::yield();
}

TEST_F(FileTest, TheStopWaitsForAWriteThatHasCreatedItsFileButNotLockedIt) {
    EXPECT_EQ(in_child([&] {
                  detail::between_open_and_listing = hold_until_let_go;
                  std::thread creating([&] {
                      auto w = LockedFileWrite::open(path("f"), true);
                      // Its caller's check stops it once it has the lock: the write ends undone.
                      if (!w || !LockedFileWrite::stop_requested()) std::_Exit(10);
                  });
                  creating.detach();
                  while (!held_after_create) std::this_thread::yield();
                  std::error_code error;
                  if (!std::filesystem::exists(path("f"), error)) return 1;
                  // The write may have changed the file (it made it): the stop counts it at once.
                  if (LockedFileWrite::stop_other_writes(std::chrono::milliseconds(0))) return 2;
                  let_go = true;
                  if (!LockedFileWrite::stop_other_writes(std::chrono::seconds(30))) return 3;
                  return std::filesystem::exists(path("f"), error) ? 4 : 0;
              }),
              0);
}

// The child the seam forks, and the pipe whose end it waits for.
pid_t forked_child = -1;
int child_release[2] = {-1, -1};

void fork_a_waiting_child() {
    detail::between_open_and_listing = nullptr;
    forked_child = ::fork();
    if (forked_child == 0) {
        // Keeps every descriptor it was given until the parent lets it go.
        ::close(child_release[1]);
        char c;
        while (::read(child_release[0], &c, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
}

TEST_F(FileTest, AForkBetweenTheOpenAndTheListingLeavesTheChildNoCopyOfTheLock) {
    // The child copies the descriptor before the write is listed, so it never closes it: the write must lock
    // another open file description, or the child's copy would hold the lock after the write ends.
    for (bool append : {false, true}) {
        ASSERT_EQ(::pipe(child_release), 0);
        detail::between_open_and_listing = fork_a_waiting_child;
        {
            auto w = LockedFileWrite::open(path("f"), append);
            detail::between_open_and_listing = nullptr;
            ASSERT_TRUE(w.has_value()) << append;
            ASSERT_GT(forked_child, 0);
            EXPECT_EQ(w->start(), append ? 5u : 0u);
            ASSERT_TRUE(w->file().write(counting(5)).has_value());
            w->commit();
        }
        EXPECT_TRUE(lock_is_free(path("f"))) << append;
        ::close(child_release[1]);
        ::close(child_release[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(forked_child, &status, 0), forked_child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(file_size(path("f")).value(), append ? 10u : 5u);
    }
}

TEST_F(FileTest, MissingFilesAndNulBytesInPathsAreErrors) {
    auto missing = File::open_read(path("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_errno, ENOENT);
    EXPECT_EQ(missing.error().into_error().message(), "IO error: No such file or directory (os error 2)");
    // The core error still tells the system's failure by its number; no other error has one.
    EXPECT_EQ(os_errno_of(missing.error().into_error()), ENOENT);
    EXPECT_EQ(os_errno_of(IoError::other("a (os error 2) b").into_error()), std::nullopt);
    EXPECT_EQ(os_errno_of(qel::Error(qel::ErrorKind::InvalidArchive, "x (os error 2)")), std::nullopt);
    EXPECT_EQ(file_size(path("missing")).error().os_errno, ENOENT);
    const std::string with_nul = path("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(File::open_read(with_nul).error().text, "file name contained an unexpected NUL byte");
    EXPECT_EQ(file_size(with_nul).error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
