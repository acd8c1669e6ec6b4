// Aligned allocation, release and amortised growth.
#include "qel/src/util/aligned_vec.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "qel/src/util/mapped_pool.hpp"

namespace qel::util::aligned_vec {

void panic_align_not_power_of_two(std::size_t align) {
    panic(fmt::format("alignment ({}) is not a power of two.", align));
}

namespace raw {

void capacity_overflow() { panic("capacity overflow"); }

namespace {

// Buffers of at least MAPPED_MIN_BYTES (at up to the page's alignment) are mappings of their own, given back to the
// system when freed past the few the process keeps (mapped_pool). From the allocator's heap they would stay after the
// read: it takes buffers below a threshold that rises with every large buffer freed (up to 32 MiB) from its heap, which
// keeps them once freed wherever anything later lies above them, and each thread's heap keeps its own. The bound is the
// allocator's own first threshold, under which it maps nothing either.
constexpr std::size_t PAGE_BYTES = 4096;

bool mapped(std::size_t capacity, std::size_t align) { return align <= PAGE_BYTES && capacity >= MAPPED_MIN_BYTES; }

// Allocation failure throws std::bad_alloc, the platform's out-of-memory path, as an AllocationFailure that says
// how many bytes were asked for.
std::uint8_t* allocate_bytes(std::size_t capacity, std::size_t align) {
    if (mapped(capacity, align)) {
        std::uint8_t* mapping = mapped_pool::take(capacity);
        if (mapping == nullptr) throw AllocationFailure("buffer", capacity);
        return mapping;
    }
    void* data = ::operator new(capacity, std::align_val_t(align), std::nothrow);
    if (data == nullptr) throw AllocationFailure("buffer", capacity);
    return static_cast<std::uint8_t*>(data);
}

}  // namespace

void deallocate(std::uint8_t* data, std::size_t capacity, std::size_t align) noexcept {
    if (capacity == 0) return;
    if (mapped(capacity, align)) {
        mapped_pool::give(data, capacity);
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
