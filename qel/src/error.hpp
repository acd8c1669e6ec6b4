// The core library's one error value, fatal stops, and the inline checks that build the common errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qel {

// A fatal stop: a broken invariant or a fault inside a computation. Deliberately not derived from
// std::exception so that no generic handler swallows it; only the Python boundary catches it.
struct Panic {
    std::string message;
};

[[noreturn]] void panic(std::string message);

// An allocation of `bytes` for `object` (a static text: "store", "buffer") that the system refused. A
// std::bad_alloc, so that every handler of one still catches it; the Python boundary raises MemoryError with its
// message.
class AllocationFailure : public std::bad_alloc {
public:
    AllocationFailure(std::string_view object, std::size_t bytes) : object_(object), bytes_(bytes) {}
    // `context` follows the message after a space: what the allocation was for, and what was held already.
    AllocationFailure(std::string_view object, std::size_t bytes, std::string context)
        : object_(object), bytes_(bytes), context_(std::move(context)) {}

    std::size_t bytes() const { return bytes_; }
    // "{object} of {bytes} bytes cannot be allocated", then the context, if any.
    std::string message() const;

private:
    std::string_view object_;
    std::size_t bytes_;
    std::string context_;
};

// Escapes a text as a string literal body (quotes, backslashes, control characters).
std::string escape_debug(std::string_view text);

}  // namespace qel

namespace qel::error {

enum class ErrorKind : std::uint8_t {
    InvalidIndex,
    InvalidBufferSize,
    TooManyDimensions,
    InvalidShapeOperation,
    UnsupportedDtype,
    InvalidArgument,
    Io,
    InvalidArchive,
    CodecError,
    // A read refused because the graph below is deeper than the calling thread's stack can hold.
    GraphTooDeep,
    // Long work stopped early because the check its caller installed asked for it (util/cancel.hpp).
    Cancelled,
};

std::string_view kind_name(ErrorKind kind);

// One pointer wide: the kind and message live in one heap record.
class Error {
public:
    Error(ErrorKind kind, std::string message);
    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error() = default;

    // An input/output failure, "IO error: {}".
    static Error io(std::string_view failure_text);

    ErrorKind kind() const { return record_->kind; }
    const std::string& message() const { return record_->message; }
    // What the message leaves out (which extent of a refused shape is wrong, and what fits instead); empty for
    // none. Kept apart so that the message stays the same: the Python layer adds it to the exception as a note.
    const std::string& note() const { return record_->note; }
    void set_note(std::string note) { record_->note = std::move(note); }
    // The text form is the message alone.
    const std::string& to_string() const { return record_->message; }
    std::string debug() const;

private:
    struct Record {
        ErrorKind kind;
        std::string message;
        std::string note;
    };
    std::unique_ptr<Record> record_;
};

}  // namespace qel::error

namespace qel {

using error::Error;
using error::ErrorKind;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(std::in_place, kind, std::move(message));
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return make_error(kind, fmt::format(format, std::forward<Args>(args)...));
}

// Fatal stop that reports an unexpected error in its debug form.
[[noreturn]] void panic_unexpected(std::string_view context, const Error& error);

}  // namespace qel

// Evaluates a Result expression; on error returns it from the enclosing function, else yields the value.
#define QEL_TRY(...)                                                    \
    ({                                                                  \
        auto qel_try_result_ = (__VA_ARGS__);                           \
        if (!qel_try_result_.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(qel_try_result_).error()); \
        std::move(qel_try_result_).value();                             \
    })

// A fatal assertion on an internal invariant; the message is the text of the stop.
#define QEL_ASSERT(cond, message)  \
    do {                           \
        if (!(cond)) [[unlikely]]  \
            ::qel::panic(message); \
    } while (0)

template <>
struct fmt::formatter<qel::error::Error> : fmt::formatter<std::string_view> {
    auto format(const qel::error::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

template <>
struct fmt::formatter<qel::error::ErrorKind> : fmt::formatter<std::string_view> {
    auto format(qel::error::ErrorKind k, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qel::error::kind_name(k), ctx);
    }
};
