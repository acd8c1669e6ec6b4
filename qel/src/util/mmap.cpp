// File mappings.
#include "qel/src/util/mmap.hpp"

#include <cerrno>
#include <limits>

#include <sys/mman.h>

namespace qel::util::mmap {

std::expected<std::shared_ptr<const MappedFile>, int> MappedFile::map(int fd, std::uint64_t size) {
    // A mapping of length 0 is refused by the system: an empty file simply has no bytes.
    if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
    if (size > std::numeric_limits<std::size_t>::max()) return std::unexpected(EFBIG);
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return std::unexpected(errno);
    return std::shared_ptr<const MappedFile>(
        new MappedFile(static_cast<const std::byte*>(address), static_cast<std::size_t>(size)));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace qel::util::mmap
