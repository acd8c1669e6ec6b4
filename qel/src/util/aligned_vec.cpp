// Aligned allocation, release and amortised growth.
#include "qel/src/util/aligned_vec.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "qel/src/error.hpp"

namespace qel::util::aligned_vec {

void panic_align_not_power_of_two(std::size_t align) {
    panic(fmt::format("alignment ({}) is not a power of two.", align));
}

namespace raw {

void capacity_overflow() { panic("capacity overflow"); }

namespace {

// Buffers asked for at the page's alignment, of at least MAPPED_MIN_BYTES, are mapped pages of their own, given back to
// the system when freed: the allocator's heap would place such long-kept buffers (the parts of blocks a read keeps)
// among the short-lived ones of changing sizes (decoded blocks, reads), and leave holes that the next large one does
// not fit, so that the heap, and the memory a read holds, would grow past the buffers alive. The sanitizers' builds
// keep them in the heap, where they watch them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t MAPPED_MIN_BYTES = SIZE_MAX;
#else
constexpr std::size_t MAPPED_MIN_BYTES = std::size_t{1} << 20;
#endif
constexpr std::size_t PAGE_BYTES = 4096;

bool mapped(std::size_t capacity, std::size_t align) { return align == PAGE_BYTES && capacity >= MAPPED_MIN_BYTES; }
std::size_t mapping_bytes(std::size_t capacity) { return (capacity + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

// Allocation failure throws std::bad_alloc, the platform's out-of-memory path, as an AllocationFailure that says
// how many bytes were asked for.
std::uint8_t* allocate_bytes(std::size_t capacity, std::size_t align) {
    if (mapped(capacity, align)) {
        const std::size_t length = mapping_bytes(capacity);
        void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw AllocationFailure("buffer", capacity);
        // A page fault per 2 MiB rather than per 4 KiB where the system grants it; a refusal changes only the speed.
        madvise(mapping, length, MADV_HUGEPAGE);
        return static_cast<std::uint8_t*>(mapping);
    }
    void* data = ::operator new(capacity, std::align_val_t(align), std::nothrow);
    if (data == nullptr) throw AllocationFailure("buffer", capacity);
    return static_cast<std::uint8_t*>(data);
}

}  // namespace

void deallocate(std::uint8_t* data, std::size_t capacity, std::size_t align) noexcept {
    if (capacity == 0) return;
    if (mapped(capacity, align)) {
        munmap(data, mapping_bytes(capacity));
        return;
    }
    ::operator delete(data, capacity, std::align_val_t(align));
}

RawAlignedBytes RawAlignedBytes::allocate(std::size_t capacity, RuntimeAlign align) {
    RawAlignedBytes r(align);
    if (capacity == 0) return r;
    if (capacity > max_alloc_len(align.get())) [[unlikely]]
        capacity_overflow();
    r.data_ = allocate_bytes(capacity, align.get());
    r.capacity_ = capacity;
    return r;
}

RawAlignedBytes& RawAlignedBytes::operator=(RawAlignedBytes&& other) noexcept {
    if (this != &other) {
        deallocate(data_, capacity_, align_.get());
        data_ = other.data_;
        capacity_ = other.capacity_;
        align_ = other.align_;
        other.forget();
    }
    return *this;
}

RawAlignedBytes::~RawAlignedBytes() { deallocate(data_, capacity_, align_.get()); }

void RawAlignedBytes::grow_amortized(std::size_t used, std::size_t additional) {
    const std::size_t align = align_.get();
    std::size_t new_capacity;
    if (capacity_ == 0) {
        new_capacity = std::max<std::size_t>(additional, 8);
    } else {
        std::size_t required;
        if (__builtin_add_overflow(used, additional, &required)) [[unlikely]]
            capacity_overflow();
        // 2 x capacity cannot overflow: the capacity is within the signed range.
        new_capacity = std::max({2 * capacity_, required, std::size_t(8)});
    }
    if (new_capacity > max_alloc_len(align)) [[unlikely]]
        capacity_overflow();
    std::uint8_t* fresh = allocate_bytes(new_capacity, align);
    if (capacity_ != 0) {
        std::memcpy(fresh, data_, std::min(used, capacity_));
        deallocate(data_, capacity_, align);
    }
    data_ = fresh;
    capacity_ = new_capacity;
}

}  // namespace raw

}  // namespace qel::util::aligned_vec
