// Lets a signal handler stop long work of the core: while a call runs, the core asks whether Python has a
// pending signal whose handler raises, and stops with that exception (KeyboardInterrupt for Ctrl-C).
#pragma once

#include <optional>

#include "qel/src/error.hpp"
#include "qel/src/util/cancel.hpp"
#include "src/util/error.hpp"

namespace qelpy::util {

// Installed for the calling thread from construction to destruction, both with the interpreter lock held; the
// work between may run without it. Every ~50 ms of work the check takes the lock briefly and runs the signal
// handlers. They run on the main thread only, so on any other thread the first check withdraws it.
class InterruptCheck {
public:
    InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // The Python error of a core error: for work the check stopped, the exception the handler raised.
    PyErr error(const qel::Error& error);

private:
    static qel::util::cancel::Verdict check(void* data);

    std::optional<PyErr> raised_;
    // Known to run on the main thread: asked once per call.
    bool on_main_ = false;
    // Declared last: the check is withdrawn before what it wrote goes.
    qel::util::cancel::Scope scope_;
};

}  // namespace qelpy::util
