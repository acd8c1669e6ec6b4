// Test helper: a byte stream in memory, readable and writable, that can also misbehave like a real one
// (short reads and writes, refused backward moves, a failure after some calls).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "qel/src/archive/stream.hpp"

namespace qel_test {

using Bytes = std::vector<std::byte>;

class MemoryStream final : public qel::archive::stream::ByteSource, public qel::archive::stream::ByteSink {
public:
    MemoryStream() = default;
    explicit MemoryStream(Bytes bytes) : bytes(std::move(bytes)) {}

    Bytes bytes;
    std::size_t pos = 0;
    // At most this many bytes per read or write call (0: no limit).
    std::size_t max_transfer = 0;
    // Refuses moves back as a stream that cannot move does (Unsupported).
    bool refuse_backward_seek = false;
    // Refuses every move, as a pipe does.
    bool refuse_every_seek = false;
    // Moves back fail, as a broken stream's may (a failure, not a refusal).
    bool backward_seek_fails = false;
    // Calls of read/write/seek counted; the call with this number (1-based) fails (0: never).
    int fail_at_call = 0;
    int calls = 0;
    int flushes = 0;
    std::vector<std::size_t> read_requests;

    qel::archive::stream::IoResult<std::size_t> read(std::span<std::byte> dst) override {
        QEL_TRY(count_call());
        read_requests.push_back(dst.size());
        std::size_t n = pos < bytes.size() ? std::min(dst.size(), bytes.size() - pos) : 0;
        if (max_transfer != 0) n = std::min(n, max_transfer);
        if (n != 0) std::memcpy(dst.data(), bytes.data() + pos, n);
        pos += n;
        return n;
    }
    qel::archive::stream::IoResult<std::uint64_t> seek_current(std::int64_t offset) override {
        return seek({qel::archive::stream::Whence::Current, offset});
    }
    qel::archive::stream::IoResult<std::size_t> write(std::span<const std::byte> src) override {
        QEL_TRY(count_call());
        std::size_t n = src.size();
        if (max_transfer != 0) n = std::min(n, max_transfer);
        if (bytes.size() < pos + n) bytes.resize(pos + n);
        if (n != 0) std::memcpy(bytes.data() + pos, src.data(), n);
        pos += n;
        return n;
    }
    qel::archive::stream::IoResult<std::uint64_t> seek(qel::archive::stream::SeekFrom to) override {
        QEL_TRY(count_call());
        const std::int64_t base = to.whence == qel::archive::stream::Whence::Start     ? 0
                                  : to.whence == qel::archive::stream::Whence::Current ? std::int64_t(pos)
                                                                                       : std::int64_t(bytes.size());
        const std::int64_t target = base + to.offset;
        if (target < 0) return qel::archive::stream::io_fail(qel::archive::stream::IoError::os(EINVAL));
        if (refuse_every_seek) {
            return qel::archive::stream::io_fail(qel::archive::stream::IoError::unsupported("not seekable"));
        }
        if (refuse_backward_seek && std::size_t(target) < pos) {
            return qel::archive::stream::io_fail(qel::archive::stream::IoError::unsupported("cannot seek backwards"));
        }
        if (backward_seek_fails && std::size_t(target) < pos) {
            return qel::archive::stream::io_fail(qel::archive::stream::IoError::other("seek failed"));
        }
        pos = std::size_t(target);
        return std::uint64_t(pos);
    }
    qel::archive::stream::IoResult<void> flush() override {
        ++flushes;
        return {};
    }

private:
    qel::archive::stream::IoResult<void> count_call() {
        if (++calls == fail_at_call)
            return qel::archive::stream::io_fail(qel::archive::stream::IoError::other("injected"));
        return {};
    }
};

inline Bytes bytes_of(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(std::byte(v));
    return b;
}

inline Bytes bytes_of(std::string_view s) {
    Bytes b;
    for (char c : s) b.push_back(std::byte(static_cast<unsigned char>(c)));
    return b;
}

}  // namespace qel_test
