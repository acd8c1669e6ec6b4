// Per-thread records: one per thread and type, kept for the thread's life, copied into a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/src/util/per_thread.hpp"

namespace {

using qel::util::per_thread;

std::atomic<int> destroyed{0};

struct Counter {
    int value = 0;
    ~Counter() { destroyed.fetch_add(1); }
};

struct Other {
    int value = 0;
};

TEST(PerThread, OneRecordPerThreadKeptForItsLife) {
    per_thread<Counter>().value = 7;
    const int before = destroyed.load();
    constexpr int THREADS = 8;
    std::vector<int> seen(THREADS, -1);
    std::vector<char> stable(THREADS, 0);  // not vector<bool>: its bits share words, and the threads write apart
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t, &seen, &stable] {
                Counter& mine = per_thread<Counter>();
                seen[t] = mine.value;  // a new thread's record starts value-initialised
                mine.value = 100 + t;
                std::this_thread::yield();
                stable[t] = &per_thread<Counter>() == &mine && per_thread<Counter>().value == 100 + t &&
                            per_thread<Other>().value == 0;
            });
        }
        for (std::thread& th : threads) th.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(seen[t], 0) << t;
        EXPECT_TRUE(stable[t]) << t;
    }
    // Each thread's record went with its thread; this thread's is untouched.
    EXPECT_EQ(destroyed.load() - before, THREADS);
    EXPECT_EQ(per_thread<Counter>().value, 7);
}

TEST(PerThread, AForkedChildStartsFromACopy) {
    per_thread<Other>().value = 41;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the child reports by its exit status.
        Other& record = per_thread<Other>();
        const bool copied = record.value == 41;
        record.value = 99;
        _exit(copied && per_thread<Other>().value == 99 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(per_thread<Other>().value, 41);
}

}  // namespace
