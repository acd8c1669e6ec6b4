// Stopping long work early: a check that the embedding layer installs for the calling thread, asked between
// regions by the loops that run long (read-out, compaction, archive writing and reading, reductions) and by the
// wait for a file lock. The core never learns what the check looks at.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qel/src/error.hpp"

namespace qel::util::cancel {

enum class Verdict : std::uint8_t {
    Continue,
    Stop,
    // Nothing can ever stop this thread's work (the check's source serves another thread): the check is not
    // asked again while its scope lasts.
    NotHere,
};

// Runs on the working thread, so what it needs travels in `data`.
using CheckFn = Verdict (*)(void* data);

// Work between two questions to the check: short enough that a stop seems immediate, long enough that the
// check's own cost (the embedding layer may take a lock) vanishes in the work.
inline constexpr std::int64_t INTERVAL_NS = 50'000'000;

// The loops that pass over memory (decoding the blocks of a region, folding a read) poll once they have passed this
// many bytes since the last poll: a poll reads the clock, which costs as much as a small block's piece.
inline constexpr std::size_t POLL_BYTES = std::size_t{1} << 20;

// The calling thread's check, while a scope installs one.
struct Record {
    CheckFn check = nullptr;
    void* data = nullptr;
    // When the check is asked next, on the coarse monotonic clock.
    std::int64_t due_ns = 0;
    // The check said to stop: every later poll of the scope stops at once.
    bool stopped = false;
};

// Installs a check for the calling thread while it lives; the check it replaces comes back at its end.
class Scope {
public:
    Scope(CheckFn check, void* data);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Record* record_;
    Record saved_;
};

// The error of work stopped by the check.
Error stopped();

namespace detail {
// Scopes alive on any thread: while there are none, a poll is one load, so that even a read of every node may
// poll.
inline std::atomic<std::uint32_t> live_scopes{0};
Result<void> poll_installed();
}  // namespace detail

// The stop, once the check asks for one; the check is asked when the interval has passed since the last
// question.
inline Result<void> poll() {
    if (detail::live_scopes.load(std::memory_order_relaxed) == 0) [[likely]]
        return {};
    return detail::poll_installed();
}
// The same, asking the check whatever the time: for waits, which poll at their own pace.
Result<void> poll_now();
// Whether the calling thread has a check that may still stop it.
bool installed();

}  // namespace qel::util::cancel
