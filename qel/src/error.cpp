// Error values and fatal stops.
#include "qel/src/error.hpp"

namespace qel {

// Builds the texts of the library's failures and raises its fatal stops. An Error owns one heap
// record of kind, message and note, and its debug form names the kind and escapes the message.
// That form is what panic_unexpected passes to panic, which throws a Panic to unwind the stack.
void panic(std::string message) { throw Panic{std::move(message)}; }

std::string AllocationFailure::message() const {
    std::string text = fmt::format("{} of {} bytes cannot be allocated", object_, bytes_);
    if (!context_.empty()) text += " " + context_;
    return text;
}

std::string escape_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 sequences, fail the c < 0x20
    // test and pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

void panic_unexpected(std::string_view context, const Error& error) {
    panic(fmt::format("{}: {}", context, error.debug()));
}

}  // namespace qel

namespace qel::error {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidIndex:
            return "InvalidIndex";
        case ErrorKind::InvalidBufferSize:
            return "InvalidBufferSize";
        case ErrorKind::TooManyDimensions:
            return "TooManyDimensions";
        case ErrorKind::InvalidShapeOperation:
            return "InvalidShapeOperation";
        case ErrorKind::UnsupportedDtype:
            return "UnsupportedDtype";
        case ErrorKind::InvalidArgument:
            return "InvalidArgument";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::InvalidArchive:
            return "InvalidArchive";
        case ErrorKind::CodecError:
            return "CodecError";
        case ErrorKind::GraphTooDeep:
            return "GraphTooDeep";
        case ErrorKind::Cancelled:
            return "Cancelled";
    }
    // Reached only by a value outside the enumerators.
    return "Unknown";
}

Error::Error(ErrorKind kind, std::string message)
    : record_(std::make_unique<Record>(Record{kind, std::move(message), {}})) {}

// A deep copy, so a later set_note on one leaves the other alone; other must not be moved-from,
// since its record pointer is then null.
Error::Error(const Error& other) : record_(std::make_unique<Record>(*other.record_)) {}

Error& Error::operator=(const Error& other) {
    // The new record is complete before the old one is freed, so a throwing allocation leaves this
    // error unchanged.
    if (this != &other) record_ = std::make_unique<Record>(*other.record_);
    return *this;
}

Error Error::io(std::string_view failure_text) {
    return Error(ErrorKind::Io, fmt::format("IO error: {}", failure_text));
}

std::string Error::debug() const {
    // The note is left out.
    return fmt::format("Error {{ kind: {}, message: \"{}\" }}", kind_name(kind()), escape_debug(message()));
}

}  // namespace qel::error
