// The calling thread's remaining C stack, checked by reads before they descend into a node's inputs, so that a
// graph too deep for the stack is refused instead of overflowing it.
#pragma once

#include <cstddef>
#include <string>

namespace qel::util::stack_guard {

// Bytes that must stay free below a descent: the deepest non-recursive work a read does (a leaf's copy or
// block decode, a node's own evaluation after its inputs returned, an error's text) fits in it with room to
// spare. Sanitizer builds need several times more for the same frames.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t RESERVE = 1024 * 1024;
#else
inline constexpr std::size_t RESERVE = 128 * 1024;
#endif

// Bytes of the calling thread's stack below the caller's frame; none when its bounds cannot be read or the
// caller runs on a stack other than the thread's own (a signal stack, a coroutine's). A thread's bounds are read
// once; the main thread's follow RLIMIT_STACK, looked at by a read that descends below the part of the stack
// known to be mapped already (see Descent::has_room). A frame of the main thread below the limit's bound (the
// limit lowered beneath what the thread already uses) is on the thread's stack with 0 bytes left. Where the main
// thread's bounds cannot be read (no /proc), they are estimated from the top of its stack and the limit, erring
// towards less room, so that they are always known.
bool remaining(std::size_t& bytes);

// The refusal of a read that has no room even for its first level: the stack's size, what is left of it, and
// what a read needs.
std::string too_small_message();

struct ThreadState;

// One level of a read's descent, counted per thread while it lasts. `has_room` says whether at least RESERVE
// bytes of stack are left below it (also when the stack's bounds are unknown, since nothing can be judged: a
// thread other than the main one whose bounds cannot be read, or a frame on another stack). On
// the main thread a level whose RESERVE bytes below lie in stack pages already mapped has room whatever the
// limit says, since the stack need not grow there; below those pages a read looks at the limit once, and throws
// AllocationFailure where the stack cannot grow by the reserve (no address space left under RLIMIT_AS).
class Descent {
public:
    Descent();
    ~Descent();
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

    bool has_room() const;
    // Levels of descent on this thread, this one included.
    static std::size_t depth();

private:
    // The calling thread's record, found once per level: in a shared object each look-up is a call.
    ThreadState* state_;
};

}  // namespace qel::util::stack_guard
