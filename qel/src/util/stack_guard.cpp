// The per-thread stack bounds and descent count.
#include "qel/src/util/stack_guard.hpp"

#include <pthread.h>

#include <cstdint>

namespace qel::util::stack_guard {

namespace {

struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool read = false;
};

// A thread's stack never moves, so its bounds are read once: for the main thread the C library parses the
// process's memory map to find them, too slow for every level of every read.
thread_local Bounds bounds;
thread_local std::size_t descent_depth = 0;

const Bounds& thread_bounds() {
    if (!bounds.read) {
        bounds.read = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
                bounds.low = reinterpret_cast<std::uintptr_t>(addr);
                bounds.high = bounds.low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return bounds;
}

}  // namespace

bool remaining(std::size_t& bytes) {
    const Bounds& b = thread_bounds();
    // The frame's own address, not a local's: under AddressSanitizer locals may live on a heap-allocated
    // fake stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (b.high == 0 || here <= b.low || here > b.high) return false;
    bytes = here - b.low;
    return true;
}

Descent::Descent() { ++descent_depth; }

Descent::~Descent() { --descent_depth; }

bool Descent::has_room() const {
    std::size_t bytes = 0;
    return !remaining(bytes) || bytes >= RESERVE;
}

std::size_t Descent::depth() { return descent_depth; }

}  // namespace qel::util::stack_guard
