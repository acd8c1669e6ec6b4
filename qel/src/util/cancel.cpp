// The per-thread check of long work, and its polls.
#include "qel/src/util/cancel.hpp"

#include <time.h>

#include "qel/src/util/per_thread.hpp"

namespace qel::util::cancel {

namespace {

// The coarse clock is read without entering the kernel and costs a few nanoseconds; its ticks of a few
// milliseconds are far finer than the interval.
std::int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

Result<void> ask(Record& record) {
    // Due again before the check runs: the check may run code that polls on this thread.
    record.due_ns = now_ns() + INTERVAL_NS;
    switch (record.check(record.data)) {
        case Verdict::Continue:
            return {};
        case Verdict::Stop:
            record.stopped = true;
            return std::unexpected(stopped());
        case Verdict::NotHere:
            record.check = nullptr;
            return {};
    }
    return {};
}

}  // namespace

Scope::Scope(CheckFn check, void* data) : record_(&per_thread<Record>()), saved_(*record_) {
    *record_ = Record{check, data, now_ns() + INTERVAL_NS, false};
    detail::live_scopes.fetch_add(1, std::memory_order_relaxed);
}

Scope::~Scope() {
    *record_ = saved_;
    detail::live_scopes.fetch_sub(1, std::memory_order_relaxed);
}

Error stopped() { return Error(ErrorKind::Cancelled, "the operation was interrupted"); }

Result<void> detail::poll_installed() {
    Record& record = per_thread<Record>();
    if (record.check == nullptr) [[likely]]
        return {};
    if (record.stopped) return std::unexpected(stopped());
    if (now_ns() < record.due_ns) return {};
    return ask(record);
}

Result<void> poll_now() {
    Record& record = per_thread<Record>();
    if (record.check == nullptr) return {};
    if (record.stopped) return std::unexpected(stopped());
    return ask(record);
}

bool installed() {
    const Record& record = per_thread<Record>();
    return record.check != nullptr && !record.stopped;
}

}  // namespace qel::util::cancel
