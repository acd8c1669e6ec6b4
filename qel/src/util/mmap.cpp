// File mappings.
#include "qel/src/util/mmap.hpp"

#include <atomic>
#include <cerrno>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

namespace qel::util::mmap {

namespace {

// Counted apart: a reader of both may see one mapping's change to one and not yet to the other, which a message
// tolerates.
std::atomic<std::uint64_t> live_count{0};
std::atomic<std::uint64_t> live_bytes{0};

}  // namespace

std::expected<std::shared_ptr<const MappedFile>, int> MappedFile::map(int fd, std::uint64_t offset,
                                                                      std::uint64_t size) {
    // A mapping of length 0 is refused by the system: an empty stretch simply has no bytes.
    if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0, 0));
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = offset % page;
    const std::uint64_t start = offset - lead;
    std::uint64_t length;
    if (__builtin_add_overflow(lead, size, &length) || length > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(EFBIG);
    }
    if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(EOVERFLOW);
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (address == MAP_FAILED) return std::unexpected(errno);
    return std::shared_ptr<const MappedFile>(new MappedFile(
        static_cast<const std::byte*>(address) + lead, static_cast<std::size_t>(size), static_cast<std::size_t>(lead)));
}

MappedFile::MappedFile(const std::byte* data, std::size_t size, std::size_t lead)
    : data_(data), size_(size), lead_(lead) {
    if (data_ == nullptr) return;
    live_count.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(size_, std::memory_order_relaxed);
}

MappedFile::~MappedFile() {
    if (data_ == nullptr) return;
    ::munmap(const_cast<std::byte*>(data_ - lead_), lead_ + size_);
    live_count.fetch_sub(1, std::memory_order_relaxed);
    live_bytes.fetch_sub(size_, std::memory_order_relaxed);
}

MappedFile::Live MappedFile::live() {
    return {live_count.load(std::memory_order_relaxed), live_bytes.load(std::memory_order_relaxed)};
}

}  // namespace qel::util::mmap
