// The per-thread stack bounds and descent count.
#include "qel/src/util/stack_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "qel/src/util/per_thread.hpp"

namespace qel::util::stack_guard {

namespace {

struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    // The lowest address a frame on this stack can have: `low` for a thread's fixed stack; for the main thread the
    // end of the mapping below its stack, down to which the stack grows under a higher limit, so that a frame
    // below `low` once the limit is lowered beneath what the thread uses is still known to be on it.
    std::uintptr_t floor = 0;
    bool read = false;
    bool main_thread = false;
    // The stack limit the main thread's bounds were read under.
    rlim_t limit = 0;
    // The main thread's bounds are estimated, the process's memory map being unreadable (see estimate_bounds);
    // `highest_frame` is the highest address of a frame on its stack known so far.
    bool estimated = false;
    std::uintptr_t highest_frame = 0;
};

// Bytes below the frame of a read that are made sure to be mapped on the main thread: the reserve and some
// levels of descent beneath the frames reads usually start from.
constexpr std::size_t PROBED = RESERVE + 64 * 1024;
constexpr std::size_t PAGE = 4096;

// Without the process's memory map, the main thread's stack is estimated from the address of its top and the stack
// limit. With no limit (or one that cannot be read) the stack is taken to be FALLBACK_STACK, half the usual
// default. The kernel keeps at least FREE_BELOW_TOP below the stack's top free for the stack alone, so a frame
// there is on the stack. A frame's address stands for the top when nothing better is known, with ABOVE_FRAME
// counted above it for the arguments, environment and frames that may lie there: a top placed too high only
// leaves less room.
constexpr std::size_t FALLBACK_STACK = 4 << 20;
constexpr std::size_t FREE_BELOW_TOP = std::size_t{128} << 20;
constexpr std::size_t ABOVE_FRAME = 256 << 10;

// A frame of the main thread when the library is loaded (by the import of the module, which runs on the main
// thread unless a program imports it from another): an address near the top of its stack. 0 when loaded on
// another thread.
[[gnu::noinline]] std::uintptr_t main_thread_frame_at_load() {
    return ::gettid() == ::getpid() ? reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) : 0;
}
const std::uintptr_t FRAME_AT_LOAD = main_thread_frame_at_load();

}  // namespace

// A thread's stack never moves, and a new thread's size is fixed when it starts, so its bounds are read once. The
// main thread's stack grows on demand up to RLIMIT_STACK, which the process may change at any time: its bounds are
// read again when the limit differs from the one they were read under (for the main thread the C library parses
// the process's memory map to find them, too slow for every level of every read). The limit itself is a system
// call away, too slow for every read: the main thread keeps a part of its stack known to be mapped, whose pages
// the limit cannot take away, and reads look at the limit only when they descend below it. A forked child's
// thread runs on the stack of the parent's forking thread, whose bounds the child's copy of the record holds.
struct ThreadState {
    Bounds bounds;
    std::size_t depth = 0;
    // Main thread: the lowest address of the part of the stack known to be mapped; 0 for none.
    std::uintptr_t mapped_low = 0;
    // Main thread: the limit has been looked at during the current read.
    bool limit_followed = false;
};

namespace {

rlim_t stack_limit() {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// The range of a line of the process's memory map, "from-to" in hexadecimal at its start.
bool parse_range(const char* line, const char* end, std::uintptr_t& from, std::uintptr_t& to) {
    const auto first = std::from_chars(line, end, from, 16);
    return first.ec == std::errc{} && first.ptr != end && *first.ptr == '-' &&
           std::from_chars(first.ptr + 1, end, to, 16).ec == std::errc{};
}

// The end of the mapping just below the one that holds `address`, from the process's memory map; `fallback` when the
// map cannot be read or does not hold the address. Read through a small buffer on the stack, allocating nothing: the
// bounds are read again under whatever address-space limit holds when the stack limit changes.
std::uintptr_t end_of_mapping_below(std::uintptr_t address, std::uintptr_t fallback) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallback;
    char buffer[512];
    std::size_t held = 0;
    // The rest of a line longer than the buffer, whose range was taken from its start, is being passed over.
    bool in_tail = false;
    std::uintptr_t previous_end = 0;
    std::uintptr_t result = fallback;
    bool done = false;
    while (!done) {
        const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (!done) {
            const auto* newline = static_cast<const char*>(std::memchr(buffer + start, '\n', held - start));
            const bool whole = newline != nullptr;
            if (!whole) {
                if (start != 0 || held != sizeof buffer) break;
                newline = buffer + held;
            }
            const char* const line = buffer + start;
            start = static_cast<std::size_t>(newline - buffer) + (whole ? 1 : 0);
            const bool tail = in_tail;
            in_tail = !whole;
            if (tail) continue;
            std::uintptr_t from = 0, to = 0;
            if (!parse_range(line, newline, from, to)) {
                done = true;
            } else if (from <= address && address < to) {
                result = previous_end;
                done = true;
            } else {
                previous_end = to;
            }
        }
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    ::close(fd);
    return result;
}

// The end of the page that holds the end of the executable's name, which the kernel puts at the very top of the main
// thread's stack; 0 when unknown.
std::uintptr_t top_of_executable_name() {
    const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (name == nullptr) return 0;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1;
    return (end + PAGE - 1) & ~std::uintptr_t{PAGE - 1};
}

// The main thread's bounds when the C library cannot read them (it reads the process's memory map, absent where
// /proc is not mounted): the stack limit below the stack's top, from the top of the executable's name if it lies
// above every frame known and not too far above, else from the highest frame known. Never unknown, so that a read's
// descent is always bounded.
void estimate_bounds(Bounds& bounds, std::uintptr_t here) {
    bounds.highest_frame = std::max({bounds.highest_frame, FRAME_AT_LOAD, here});
    const std::uintptr_t frame = bounds.highest_frame;
    const std::size_t size = bounds.limit == RLIM_INFINITY || bounds.limit >= frame / 2
                                 ? FALLBACK_STACK
                                 : static_cast<std::size_t>(bounds.limit);
    const std::size_t span = std::max(size, FREE_BELOW_TOP);
    std::uintptr_t top = top_of_executable_name();
    if (top <= frame || top - frame > span) top = frame + ABOVE_FRAME;
    bounds.high = top;
    bounds.low = top > size ? top - size : 0;
    bounds.floor = top > span ? top - span : 0;
    bounds.estimated = true;
}

void read_bounds(Bounds& bounds) {
    bounds.low = bounds.high = bounds.floor = 0;
    bounds.estimated = false;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
            bounds.low = reinterpret_cast<std::uintptr_t>(addr);
            bounds.high = bounds.low + size;
            bounds.floor = bounds.main_thread ? std::min(end_of_mapping_below(bounds.high - 1, bounds.low), bounds.low)
                                              : bounds.low;
        }
        pthread_attr_destroy(&attr);
    }
    if (bounds.high == 0 && bounds.main_thread) {
        estimate_bounds(bounds, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    }
}

const Bounds& thread_bounds(ThreadState& state) {
    Bounds& bounds = state.bounds;
    if (!bounds.read) {
        bounds.read = true;
        bounds.main_thread = ::gettid() == ::getpid();
        if (bounds.main_thread) bounds.limit = stack_limit();
        read_bounds(bounds);
    }
    return bounds;
}

// The thread's bounds for a frame at `here`: an estimate of the main thread's is raised when a frame lies above the
// top it assumed, which then lies above that frame too.
const Bounds& thread_bounds(ThreadState& state, std::uintptr_t here) {
    const Bounds& bounds = thread_bounds(state);
    if (bounds.estimated && here > bounds.high) [[unlikely]]
        estimate_bounds(state.bounds, here);
    return bounds;
}

// Writes one byte of every page of `bytes` of stack below the caller's frame, from the top down, so that the stack
// grows there; returns the lowest address written. Where the stack cannot grow, the write ends the process.
[[gnu::noinline]] std::uintptr_t write_below(std::size_t bytes) {
    auto* base = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (std::size_t offset = bytes; offset >= PAGE; offset -= PAGE) base[offset - PAGE] = 0;
    return reinterpret_cast<std::uintptr_t>(base);
}

bool address_space_limited() {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

enum class Growth { Mapped, Refused, Unknown };

// Has the kernel map the main thread's stack down to `address` (below the caller's frame), as a write there would,
// but through a system call that writes there: where the stack cannot grow that far (no address space left under
// RLIMIT_AS, another mapping too close below) the call fails with EFAULT, where the write itself would end the
// process with SIGSEGV. The value written (the CPU's number) lands below every live frame.
Growth map_down_to(std::uintptr_t address) {
    auto* const target = reinterpret_cast<unsigned*>(address & ~std::uintptr_t{PAGE - 1});
    if (::syscall(SYS_getcpu, target, nullptr, nullptr) == 0) return Growth::Mapped;
    return errno == EFAULT ? Growth::Refused : Growth::Unknown;
}

// The main thread's bounds under the stack limit that holds now; then, while the limit leaves room for it, the
// mapped part of the stack is extended below the caller. Throws AllocationFailure when not even the reserve below
// the caller can be mapped: a read there would end the process.
void follow_stack_limit(ThreadState& state) {
    Bounds& bounds = state.bounds;
    const rlim_t limit = stack_limit();
    if (limit != bounds.limit) {
        bounds.limit = limit;
        read_bounds(bounds);
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (bounds.high == 0 || here <= bounds.low || here > bounds.high) return;
    if (here - bounds.low < PROBED + RESERVE) return;
    if (state.mapped_low != 0 && here - PROBED >= state.mapped_low) return;
    // Short of address space for the levels below the reserve, the reserve alone will do for this read.
    for (const std::size_t bytes : {PROBED, RESERVE}) {
        switch (map_down_to(here - bytes)) {
            case Growth::Mapped:
                state.mapped_low = (here - bytes) & ~std::uintptr_t{PAGE - 1};
                return;
            case Growth::Refused:
                break;
            case Growth::Unknown:
                // The call itself is unavailable (a filter on system calls): nothing is known to be mapped, and the
                // limit's bounds alone judge.
                return;
        }
    }
    // Without an address-space limit the refusal comes from a stack grown in user space (a tool that runs the
    // process on a stack of its own, grown from its fault handler when the stack pointer moves down): writes below a
    // lowered stack pointer grow it there.
    if (!address_space_limited()) {
        state.mapped_low = write_below(PROBED);
        return;
    }
    throw AllocationFailure("stack", RESERVE, "for a read");
}

bool remaining_in(const Bounds& b, std::uintptr_t here, std::size_t& bytes) {
    if (b.high == 0 || here <= b.floor || here > b.high) return false;
    bytes = here > b.low ? here - b.low : 0;
    return true;
}

std::size_t kib(std::size_t bytes) { return bytes / 1024; }

}  // namespace

bool remaining(std::size_t& bytes) {
    // The frame's own address, not a local's: under AddressSanitizer locals may live on a heap-allocated
    // fake stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return remaining_in(thread_bounds(per_thread<ThreadState>(), here), here, bytes);
}

std::string too_small_message() {
    const Bounds& b = thread_bounds(per_thread<ThreadState>());
    std::size_t left = 0;
    remaining(left);
    return fmt::format("this thread's stack ({} KiB, {} KiB of it left) is too small to read: a read needs {} KiB",
                       kib(b.high - b.low), kib(left), kib(RESERVE));
}

Descent::Descent() : state_(&per_thread<ThreadState>()) {
    if (state_->depth++ == 0) state_->limit_followed = false;
}

Descent::~Descent() { --state_->depth; }

bool Descent::has_room() const {
    ThreadState& state = *state_;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const Bounds& bounds = thread_bounds(state, here);
    if (bounds.main_thread && !state.limit_followed) {
        // The reserve below this level lies in pages mapped already: the stack need not grow, whatever the limit.
        if (state.mapped_low != 0 && here >= state.mapped_low + RESERVE && here <= bounds.high) return true;
        follow_stack_limit(state);
        state.limit_followed = true;
    }
    std::size_t bytes = 0;
    return !remaining_in(bounds, here, bytes) || bytes >= RESERVE;
}

std::size_t Descent::depth() { return per_thread<ThreadState>().depth; }

}  // namespace qel::util::stack_guard
