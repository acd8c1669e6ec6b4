// The library's own inline list: a one-byte length and room for N items, no heap memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "qel/src/error.hpp"

namespace qel::util::arrayvec {

// A list of up to N items held inside the object, with a one-byte count in front of a plain array.
// The first len_ slots are the contents, in order, and the slots after them hold leftover or
// default values that size, iteration, comparison and printing leave out. Operations that add
// items check the room before they write, so the count stays within N; bulk filling stops through
// extend_panic, single insertions through QEL_ASSERT. Element access by index and through back()
// is unchecked and relies on the caller.
[[noreturn]] void extend_panic();

template <class T, std::size_t N>
class ArrayVec {
    static_assert(N <= 255, "the length is one byte");

public:
    using value_type = T;
    static constexpr std::size_t CAPACITY = N;

    constexpr ArrayVec() = default;
    constexpr ArrayVec(std::initializer_list<T> items) { extend(std::span<const T>(items.begin(), items.size())); }
    explicit constexpr ArrayVec(std::span<const T> items) { extend(items); }

    template <class It>
    static ArrayVec from_iter(It first, It last) {
        ArrayVec v;
        for (; first != last; ++first) {
            // Tested before each write, because the range's length is not known up front; a
            // single-pass iterator therefore works too.
            if (v.len_ >= N) extend_panic();
            v.items_[v.len_++] = static_cast<T>(*first);
        }
        return v;
    }

    constexpr std::size_t size() const { return len_; }
    constexpr std::size_t len() const { return len_; }
    constexpr bool empty() const { return len_ == 0; }
    static constexpr std::size_t capacity() { return N; }

    constexpr T* data() { return items_; }
    constexpr const T* data() const { return items_; }
    constexpr T* begin() { return items_; }
    constexpr T* end() { return items_ + len_; }
    constexpr const T* begin() const { return items_; }
    constexpr const T* end() const { return items_ + len_; }
    constexpr T& operator[](std::size_t i) { return items_[i]; }
    constexpr const T& operator[](std::size_t i) const { return items_[i]; }
    // The list must not be empty: with len_ 0 the index would be -1.
    constexpr T& back() { return items_[len_ - 1]; }
    constexpr const T& back() const { return items_[len_ - 1]; }

    constexpr std::span<T> as_span() { return {items_, len_}; }
    constexpr std::span<const T> as_span() const { return {items_, len_}; }
    // The view points into this object, so it must not outlive it, and its length does not follow
    // later changes.
    constexpr operator std::span<const T>() const { return as_span(); }

    void push(T item) {
        QEL_ASSERT(len_ < N, "assertion failed: size() < CAPACITY");
        items_[len_++] = item;
    }
    void push_back(T item) { push(item); }

    void extend(std::span<const T> items) {
        // len_ never exceeds N, so the subtraction cannot wrap. The whole span is checked before
        // the first copy.
        if (items.size() > N - len_) extend_panic();
        for (const T& item : items) items_[len_++] = item;
    }

    void insert(std::size_t pos, T item) {
        QEL_ASSERT(len_ < N && pos <= len_, "assertion failed: index <= len && len < CAPACITY");
        // Runs from the end down so that each item is copied before its slot is overwritten.
        // Inserting x at 1 into [a, b, c] moves c to slot 3, then b to slot 2, giving [a, x, b,
        // c]. With pos equal to the length nothing moves and the item is appended.
        for (std::size_t i = len_; i > pos; --i) items_[i] = items_[i - 1];
        items_[pos] = item;
        ++len_;
    }

    T remove(std::size_t pos) {
        QEL_ASSERT(pos < len_, "assertion failed: index < len");
        // Copied out first, since the shift below overwrites its slot; the order of the remaining
        // items is kept.
        T item = items_[pos];
        for (std::size_t i = pos; i + 1 < len_; ++i) items_[i] = items_[i + 1];
        --len_;
        return item;
    }

    constexpr void clear() { len_ = 0; }
    void truncate(std::size_t n) {
        // A length at or above the current one changes nothing, so this cannot expose leftover
        // slots.
        if (n < len_) len_ = static_cast<std::uint8_t>(n);
    }
    T pop() {
        QEL_ASSERT(len_ > 0, "assertion failed: an item to pop");
        return items_[--len_];
    }

    // Item by item: a vector holds a few items, fewer than a call to memcmp costs.
    friend constexpr bool operator==(const ArrayVec& a, const ArrayVec& b) {
        if (a.len_ != b.len_) return false;
        for (std::size_t i = 0; i < a.len_; ++i) {
            if (!(a.items_[i] == b.items_[i])) return false;
        }
        return true;
    }

private:
    std::uint8_t len_ = 0;
    // Every slot is value-initialised, so T needs a default constructor, and dropped items are not
    // destroyed until overwritten or the list itself ends.
    T items_[N]{};
};

}  // namespace qel::util::arrayvec

namespace qel {
using util::arrayvec::ArrayVec;
}

// Debug form: the bracketed, comma-separated list of items.
template <class T, std::size_t N>
struct fmt::formatter<qel::util::arrayvec::ArrayVec<T, N>> {
    // Takes no format options: only a plain {} placeholder is accepted.
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qel::util::arrayvec::ArrayVec<T, N>& v, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "[{}]", fmt::join(v.begin(), v.end(), ", "));
    }
};
