// A read-only memory mapping of a stretch of a file, shared by reference count among everything that reads it.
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
    // Maps the `size` bytes at `offset` of the open file `fd` for reading (bytes the caller found in the file);
    // the descriptor may be closed afterwards. The mapping starts at the page that holds `offset`, so that a
    // byte's address has the remainder of its file position modulo the page size. No bytes map to nothing. The
    // error is errno.
    static std::expected<std::shared_ptr<const MappedFile>, int> map(int fd, std::uint64_t offset, std::uint64_t size);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The mappings of this class alive in the process, and the bytes they were asked for (not counting the lead
    // before each one's first byte): what a mapping that the system refuses is added to.
    struct Live {
        std::uint64_t count;
        std::uint64_t bytes;
    };
    static Live live();

    // The bytes asked for, from the one at `offset`.
    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    // Counted among the live mappings unless `data` is null (no bytes).
    MappedFile(const std::byte* data, std::size_t size, std::size_t lead);

    const std::byte* data_;
    std::size_t size_;
    // The bytes mapped before `data_`, from the start of its page.
    std::size_t lead_;
};

}  // namespace qel::util::mmap
