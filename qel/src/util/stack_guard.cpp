// The per-thread stack bounds and descent count.
#include "qel/src/util/stack_guard.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

#include "qel/src/util/per_thread.hpp"

namespace qel::util::stack_guard {

// A thread's stack never moves, and a new thread's size is fixed when it starts, so its bounds are read once. The
// main thread's stack grows on demand up to RLIMIT_STACK, which the process may change at any time: its bounds are
// read again when the limit differs from the one they were read under (for the main thread the C library parses
// the process's memory map to find them, too slow for every level of every read). A forked child's thread runs
// on the stack of the parent's forking thread, whose bounds the child's copy of the record holds.
struct ThreadStack {
    struct Bounds {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        bool read = false;
        bool main_thread = false;
        // The stack limit the main thread's bounds were read under.
        rlim_t limit = 0;
    };
    Bounds bounds;
    std::size_t depth = 0;
};

namespace {

using Bounds = ThreadStack::Bounds;

rlim_t stack_limit() {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

void read_bounds(Bounds& bounds) {
    bounds.low = bounds.high = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        bounds.low = reinterpret_cast<std::uintptr_t>(addr);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
}

const Bounds& thread_bounds(ThreadStack& thread) {
    Bounds& bounds = thread.bounds;
    if (!bounds.read) {
        bounds.read = true;
        bounds.main_thread = ::gettid() == ::getpid();
        if (bounds.main_thread) bounds.limit = stack_limit();
        read_bounds(bounds);
    }
    return bounds;
}

// The main thread's bounds under the stack limit that holds now.
void follow_stack_limit(ThreadStack& thread) {
    if (!thread_bounds(thread).main_thread) return;
    const rlim_t limit = stack_limit();
    if (limit == thread.bounds.limit) return;
    thread.bounds.limit = limit;
    read_bounds(thread.bounds);
}

// Inlined into its callers, so that the frame address is theirs.
[[gnu::always_inline]] inline bool remaining_below(const Bounds& b, std::uintptr_t here, std::size_t& bytes) {
    if (b.high == 0 || here <= b.low || here > b.high) return false;
    bytes = here - b.low;
    return true;
}

std::size_t kib(std::size_t bytes) { return bytes / 1024; }

}  // namespace

bool remaining(std::size_t& bytes) {
    const Bounds& b = thread_bounds(per_thread<ThreadStack>());
    // The frame's own address, not a local's: under AddressSanitizer locals may live on a heap-allocated
    // fake stack.
    return remaining_below(b, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), bytes);
}

std::string too_small_message() {
    const Bounds& b = thread_bounds(per_thread<ThreadStack>());
    std::size_t left = 0;
    remaining(left);
    return fmt::format("this thread's stack ({} KiB, {} KiB of it left) is too small to read: a read needs {} KiB",
                       kib(b.high - b.low), kib(left), kib(RESERVE));
}

Descent::Descent() : thread_(per_thread<ThreadStack>()) {
    // Once per read, not per level: the limit is a system call away.
    if (thread_.depth == 0) follow_stack_limit(thread_);
    ++thread_.depth;
}

Descent::~Descent() { --thread_.depth; }

bool Descent::has_room() const {
    std::size_t bytes = 0;
    return !remaining_below(thread_bounds(thread_), reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)),
                            bytes) ||
           bytes >= RESERVE;
}

std::size_t Descent::depth() { return per_thread<ThreadStack>().depth; }

}  // namespace qel::util::stack_guard
