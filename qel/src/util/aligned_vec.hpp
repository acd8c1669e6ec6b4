// Byte storage allocated at a run-time alignment, and the aligned byte vector built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace qel::util::aligned_vec {

[[noreturn]] void panic_align_not_power_of_two(std::size_t align);

// An alignment in bytes, checked to be a power of two when made.
class RuntimeAlign {
public:
    static RuntimeAlign make(std::size_t align) {
        if (align == 0 || (align & (align - 1)) != 0) [[unlikely]]
            panic_align_not_power_of_two(align);
        return RuntimeAlign(align);
    }
    constexpr std::size_t get() const { return value_; }
    friend constexpr bool operator==(RuntimeAlign, RuntimeAlign) = default;

private:
    explicit constexpr RuntimeAlign(std::size_t v) : value_(v) {}
    std::size_t value_;
};

namespace raw {

[[noreturn]] void capacity_overflow();

// The largest allocation at an alignment: the byte count, rounded up to the alignment, must stay
// within the signed pointer-sized range.
constexpr std::size_t max_alloc_len(std::size_t align) {
    return std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) + 1 - align;
}

// An owned block of bytes at a run-time alignment. With nothing allocated the data pointer is a
// non-null placeholder equal to the alignment and the capacity is 0.
class RawAlignedBytes {
public:
    explicit RawAlignedBytes(RuntimeAlign align)
        : data_(reinterpret_cast<std::uint8_t*>(align.get())), capacity_(0), align_(align) {}
    // Allocates exactly `capacity` bytes (none for 0); "capacity overflow" beyond the limit.
    static RawAlignedBytes allocate(std::size_t capacity, RuntimeAlign align);
    // Takes over an allocation made by `allocate` (or a placeholder with capacity 0).
    static RawAlignedBytes from_raw_parts(std::uint8_t* data, std::size_t capacity, RuntimeAlign align) {
        RawAlignedBytes r(align);
        r.data_ = data;
        r.capacity_ = capacity;
        return r;
    }

    RawAlignedBytes(RawAlignedBytes&& other) noexcept
        : data_(other.data_), capacity_(other.capacity_), align_(other.align_) {
        other.forget();
    }
    RawAlignedBytes& operator=(RawAlignedBytes&& other) noexcept;
    RawAlignedBytes(const RawAlignedBytes&) = delete;
    RawAlignedBytes& operator=(const RawAlignedBytes&) = delete;
    ~RawAlignedBytes();

    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    RuntimeAlign alignment() const { return align_; }

    // Makes room for used + additional bytes, keeping the first `used` bytes and the alignment.
    void grow_amortized(std::size_t used, std::size_t additional);

    // Gives up ownership: the caller now owns (data, capacity) and this holds nothing.
    void forget() {
        data_ = reinterpret_cast<std::uint8_t*>(align_.get());
        capacity_ = 0;
    }

private:
    std::uint8_t* data_;
    std::size_t capacity_;
    RuntimeAlign align_;
};

// Allocations of at least this many bytes, at up to the page's alignment, are mappings of their own (aligned_vec.cpp);
// the sanitizers' builds keep every allocation in the heap, where they watch it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t MAPPED_MIN_BYTES = SIZE_MAX;
#else
inline constexpr std::size_t MAPPED_MIN_BYTES = std::size_t{128} << 10;
#endif

// Frees an allocation made at `align` with `capacity` bytes (nothing for capacity 0).
void deallocate(std::uint8_t* data, std::size_t capacity, std::size_t align) noexcept;

}  // namespace raw

// A growable byte vector at a run-time alignment; its contents past the length are uninitialised.
class AlignedVec {
public:
    explicit AlignedVec(RuntimeAlign align) : raw_(align) {}

    std::uint8_t* data() { return raw_.data(); }
    const std::uint8_t* data() const { return raw_.data(); }
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return raw_.capacity(); }
    RuntimeAlign alignment() const { return raw_.alignment(); }
    std::span<std::uint8_t> as_span() { return {raw_.data(), len_}; }
    std::span<const std::uint8_t> as_span() const { return {raw_.data(), len_}; }

    void clear() { len_ = 0; }
    // Sets the length to n, growing when the capacity is below it; the bytes are not initialised
    // (the vector serves as scratch space that the writer fills completely).
    void resize_uninit(std::size_t n) {
        if (raw_.capacity() < n) {
            len_ = 0;
            raw_.grow_amortized(0, n);
        }
        len_ = n;
    }

private:
    raw::RawAlignedBytes raw_;
    std::size_t len_ = 0;
};

}  // namespace qel::util::aligned_vec
