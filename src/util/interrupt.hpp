// Lets a signal handler stop long work of the core: during a call, the core asks whether Python has a
// pending signal whose handler raises, and stops with that exception (KeyboardInterrupt for Ctrl-C).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "qel/src/error.hpp"
#include "qel/src/util/cancel.hpp"
#include "src/util/error.hpp"
#include "src/util/gil.hpp"

namespace qelpy::util {

// Made and destroyed with the interpreter lock held; the work between may be done without it. Whether the call is made
// on the thread Python runs signal handlers on is decided once, on construction: only there is a check installed, and
// nothing else ever takes the lock for it. Every ~50 ms of work the check takes the lock briefly and runs the
// handlers, where enough stack is left for them (2 MiB, or nearly what the outermost call started with: a shallow
// call runs them on any stack); deeper it only stops for Ctrl-C under Python's default handler (which raises),
// whose handler runs once the call has climbed back, and leaves other signals pending for a check higher up or for
// the interpreter once the call returns.
class InterruptCheck {
public:
    InterruptCheck();
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // The Python error of a core error: for work the check stopped, the exception the handler raised.
    PyErr error(const qel::Error& error);

private:
    static qel::util::cancel::Verdict check(void* data);
    qel::util::cancel::Verdict ask();
    bool room_for_handlers() const;

    std::optional<PyErr> raised_;
    // A Ctrl-C taken from Python's record, too deep for its handler to run: handed back before the call ends.
    bool interrupt_owed_ = false;
    // Stack left where the call started; kept by the thread's outermost check alone.
    std::optional<std::size_t> start_left_;
    // Declared last: the check is withdrawn before what it wrote goes.
    std::optional<qel::util::cancel::Scope> scope_;
};

// Runs `work` without the interpreter lock, stoppable by a signal handler when the call is made on the main thread.
// `work` returns a core result: its error comes back as its Python exception (the handler's own for stopped work),
// its value as it is.
template <class F>
auto run_released(F&& work) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
    InterruptCheck interrupt;
    auto outcome = allow_threads(work);
    if (!outcome) return std::unexpected(interrupt.error(outcome.error()));
    return std::move(outcome).value();
}

}  // namespace qelpy::util
