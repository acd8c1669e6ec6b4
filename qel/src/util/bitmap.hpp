// One flag per dimension: bit i is the flag of dimension i, plus the number of dimensions.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/error.hpp"

namespace qel::util::bitmap {

inline constexpr std::size_t BITMAP_NDIM_MAX = 8;

class DimBitmap {
public:
    constexpr DimBitmap() = default;

    // Up to 8 flags: 8-dimensional arrays need one flag per dimension.
    static DimBitmap from_bools(std::span<const bool> flags) {
        QEL_ASSERT(flags.size() <= BITMAP_NDIM_MAX, "assertion failed: size <= NDIM_MAX");
        DimBitmap b;
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (flags[i]) b.bits_ |= static_cast<std::uint8_t>(1u << i);
        }
        b.len_ = static_cast<std::uint8_t>(flags.size());
        return b;
    }
    static DimBitmap filled(std::size_t len, bool value) {
        QEL_ASSERT(len <= BITMAP_NDIM_MAX, "assertion failed: size <= NDIM_MAX");
        DimBitmap b;
        b.len_ = static_cast<std::uint8_t>(len);
        b.bits_ = value ? static_cast<std::uint8_t>((1u << len) - 1u) : 0;
        return b;
    }

    constexpr std::size_t len() const { return len_; }
    constexpr std::size_t size() const { return len_; }
    constexpr std::uint8_t bits() const { return bits_; }

    bool get(std::size_t dim) const {
        QEL_ASSERT(dim < len_, "assertion failed: dim < size()");
        return (bits_ >> dim) & 1u;
    }
    bool operator[](std::size_t dim) const { return get(dim); }

    void set(std::size_t dim, bool value) {
        QEL_ASSERT(dim < len_, "assertion failed: dim < size()");
        if (value) {
            bits_ |= static_cast<std::uint8_t>(1u << dim);
        } else {
            bits_ &= static_cast<std::uint8_t>(~(1u << dim));
        }
    }

    // The flags at pos and above move up by one dimension; the new flag takes pos.
    void insert(std::size_t pos, bool value) {
        QEL_ASSERT(pos <= len_ && len_ < BITMAP_NDIM_MAX, "assertion failed: pos <= size() && size() < NDIM_MAX");
        unsigned low = bits_ & ((1u << pos) - 1u);
        unsigned high = (static_cast<unsigned>(bits_) >> pos) << (pos + 1);
        bits_ = static_cast<std::uint8_t>(low | high | (value ? (1u << pos) : 0u));
        ++len_;
    }

    friend constexpr bool operator==(const DimBitmap&, const DimBitmap&) = default;

private:
    std::uint8_t bits_ = 0;
    std::uint8_t len_ = 0;
};

}  // namespace qel::util::bitmap

namespace qel {
using util::bitmap::DimBitmap;
}
