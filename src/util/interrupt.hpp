// Lets a signal handler stop long work of the core: while a call runs, the core asks whether Python has a
// pending signal whose handler raises, and stops with that exception (KeyboardInterrupt for Ctrl-C).
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/src/error.hpp"
#include "qel/src/util/cancel.hpp"
#include "src/util/error.hpp"
#include "src/util/object.hpp"

namespace qelpy::util {

// Made and destroyed with the interpreter lock held; the work between may run without it. Whether the call runs on
// the thread Python runs signal handlers on is decided once, on construction: only there is a check installed, and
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

namespace detail {

// The alternatives of a variant but qel::Error.
template <class Kept, class... Rest>
struct WithoutError {
    using type = Kept;
};
template <class... Kept, class First, class... Rest>
struct WithoutError<std::variant<Kept...>, First, Rest...>
    : WithoutError<
          std::conditional_t<std::is_same_v<First, qel::Error>, std::variant<Kept...>, std::variant<Kept..., First>>,
          Rest...> {};

template <class Outcome>
struct DropError;
template <class... Alternatives>
struct DropError<std::variant<Alternatives...>> : WithoutError<std::variant<>, Alternatives...> {};

}  // namespace detail

// Runs `work` without the interpreter lock, stoppable by a signal handler when the call runs on the main thread.
// `work` returns a variant that holds a core error among its other outcomes: that one comes back as its Python
// exception (the handler's own for stopped work), the others as they are.
template <class F>
auto run_released(F&& work) -> PyResult<typename detail::DropError<std::invoke_result_t<F&>>::type> {
    using Outcome = typename detail::DropError<std::invoke_result_t<F&>>::type;
    InterruptCheck interrupt;
    auto outcome = allow_threads(work);
    return std::visit(
        [&]<class A>(A&& alternative) -> PyResult<Outcome> {
            using T = std::remove_cvref_t<A>;
            if constexpr (std::is_same_v<T, qel::Error>) {
                return std::unexpected(interrupt.error(alternative));
            } else {
                return Outcome(std::in_place_type<T>, std::forward<A>(alternative));
            }
        },
        std::move(outcome));
}

}  // namespace qelpy::util
