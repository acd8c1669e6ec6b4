// Lending and returning pooled buffers.
#include "qel/src/util/buf_pool.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "qel/src/error.hpp"

namespace qel::util::buf_pool {

using aligned_vec::RuntimeAlign;

BufferPool::BufferPool(BufferPool&& other) {
    QEL_ASSERT(other.lent_ == 0, "assertion failed: a BufferPool moved while buffers are lent");
    shared_ = std::move(other.shared_);
    aligned_ = std::move(other.aligned_);
    kept_ = std::exchange(other.kept_, 0);
}

BufferPool& BufferPool::operator=(BufferPool&& other) {
    QEL_ASSERT(lent_ == 0 && other.lent_ == 0, "assertion failed: a BufferPool moved while buffers are lent");
    if (this != &other) {
        shared_ = std::move(other.shared_);
        aligned_ = std::move(other.aligned_);
        kept_ = std::exchange(other.kept_, 0);
    }
    return *this;
}

BufferPool::~BufferPool() noexcept {
    // The shared list is released first, then the aligned lists in ascending order.
    shared_.clear();
    aligned_.clear();
}

std::pair<BufferPool::FreeList&, std::size_t> BufferPool::get_pool(dtype::Alignment align) {
    const std::size_t a = align.get();
    if (a <= SHARED_CLASS_ALIGN) return {shared_, SHARED_CLASS_ALIGN};
    auto it = aligned_.begin();
    for (; it != aligned_.end(); ++it) {
        if (it->first.get() >= a) break;
    }
    if (it == aligned_.end() || it->first.get() != a) it = aligned_.emplace(it, align, FreeList{});
    return {it->second, a};
}

PoolBuf BufferPool::get(std::size_t len, dtype::Alignment align, std::size_t most) {
    auto [list, class_align] = get_pool(align);
    // The smallest kept buffer that holds `len`, the most recently given back among equals: a large buffer is not
    // lent for a small request while a small one would do, so that the next large request finds it. One of exactly
    // `len` bytes ends the search (a read's blocks are mostly of one size, and the pool may keep many of them).
    std::size_t best = list.size();
    for (std::size_t i = list.size(); i-- > 0;) {
        const std::size_t capacity = list[i].capacity();
        if (capacity < len || capacity > most || (best != list.size() && capacity >= list[best].capacity())) continue;
        best = i;
        if (capacity == len) break;
    }
    if (best != list.size()) {
        RawAlignedBytes kept = std::move(list[best]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
        kept_ -= kept.capacity();
        PoolBuf lent(kept.data(), kept.capacity(), class_align, this);
        kept.forget();
        ++lent_;
        return lent;
    }
    // None holds it: the most recently given back leaves the pool for good, so that a pool grows only with the
    // buffers lent at once. It is freed after the new allocation (or during a fatal stop in it). Not where larger ones
    // were passed over: they are kept for the requests they fit.
    std::optional<RawAlignedBytes> previous;
    if (!list.empty() && most == SIZE_MAX) {
        previous.emplace(std::move(list.back()));
        list.pop_back();
        kept_ -= previous->capacity();
    }
    RawAlignedBytes fresh = RawAlignedBytes::allocate(len, RuntimeAlign::make(class_align));
    PoolBuf lent(fresh.data(), len, class_align, this);
    fresh.forget();
    ++lent_;
    return lent;
}

void BufferPool::put_back(std::uint8_t* data, std::size_t capacity, std::size_t align) noexcept {
    --lent_;
    // Runs in a lent buffer's destructor, which must not throw. Every lent buffer's class alignment came from
    // this pool, so the check cannot fail; a buffer that cannot be kept (no memory to grow a list) is freed.
    const std::optional<dtype::Alignment> checked = dtype::Alignment::from_u64(align);
    if (!checked) [[unlikely]]
        return;
    try {
        RawAlignedBytes returned = RawAlignedBytes::from_raw_parts(data, capacity, RuntimeAlign::make(align));
        get_pool(*checked).first.push_back(std::move(returned));
        kept_ += capacity;
    } catch (...) {
        // `returned` freed the memory while unwinding.
    }
}

namespace {

// Frees the buffers of `list` past `bytes`, the least recently given back first (the list is a stack: the most recently
// given back, at its end, are kept first), and those of more than `largest` bytes; returns the bytes it keeps.
std::size_t trim_list(BufferPool::FreeList& list, std::size_t bytes, std::size_t largest = SIZE_MAX) noexcept {
    if (largest != SIZE_MAX) {
        std::erase_if(list, [&](const aligned_vec::raw::RawAlignedBytes& buf) { return buf.capacity() > largest; });
    }
    std::size_t kept = 0;
    std::size_t keep = list.size();
    for (std::size_t i = list.size(); i-- > 0;) {
        if (list[i].capacity() > bytes - kept) break;
        kept += list[i].capacity();
        keep = i;
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep));
    return kept;
}

std::size_t list_bytes(const BufferPool::FreeList& list) {
    std::size_t bytes = 0;
    for (const aligned_vec::raw::RawAlignedBytes& buf : list) bytes += buf.capacity();
    return bytes;
}

}  // namespace

void BufferPool::trim(std::size_t bytes, std::size_t largest) noexcept {
    if (kept_ <= std::min(bytes, largest)) return;
    std::size_t kept = trim_list(shared_, bytes, largest);
    for (auto& [align, list] : aligned_) kept += trim_list(list, bytes - kept, largest);
    kept_ = kept;
}

void BufferPool::trim_class(dtype::Alignment align, std::size_t bytes) noexcept {
    if (align.get() <= SHARED_CLASS_ALIGN) return;
    for (auto& [class_align, list] : aligned_) {
        if (class_align != align) continue;
        const std::size_t before = list_bytes(list);
        if (before > bytes) kept_ -= before - trim_list(list, bytes);
        return;
    }
}

void PoolBuf::free_now() {
    if (pool_ == nullptr) return;
    std::exchange(pool_, nullptr)->forget_lent();
    aligned_vec::raw::deallocate(data_, capacity_, align_);
}

}  // namespace qel::util::buf_pool
