// Per-thread records: the small caches of the call path (the last spec made, the last pair of hints
// combined, a spare read context) and the state of a thread's reads and releases (its stack's bounds and
// depth of descent, the records it has yet to free) live one per thread, so that reads running without the
// interpreter lock never share them.
#pragma once

namespace qel::util {

// The calling thread's record of type T (one type, one record), value-initialised on the thread's first
// request and destroyed when the thread ends. A forked child's thread starts with a copy of the forking
// thread's record, as with all of the process's memory; a record therefore holds nothing tied to another
// thread or process (no locks, no thread ids).
//
// Kept out of line: in a shared object a thread-local is found through a call into the runtime, which the
// compiler repeats at every use when the look-up is inlined. Take the reference once per call and use that.
template <class T>
[[gnu::noinline]] T& per_thread() {
    thread_local T record{};
    return record;
}

}  // namespace qel::util
