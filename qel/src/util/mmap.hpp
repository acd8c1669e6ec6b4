// A read-only memory mapping of a whole file, shared by reference count among everything that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace qel::util::mmap {

// Unmapped when the last owner goes. The file must not change while it is mapped: pages that a shrunk file
// no longer backs fault when they are touched.
class MappedFile {
public:
    // Maps the first `size` bytes of the open file `fd` (its whole length, as the caller found it) for
    // reading; the descriptor may be closed afterwards. An empty file maps to no bytes. The error is errno.
    static std::expected<std::shared_ptr<const MappedFile>, int> map(int fd, std::uint64_t size);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

    const std::byte* data_;
    std::size_t size_;
};

}  // namespace qel::util::mmap
