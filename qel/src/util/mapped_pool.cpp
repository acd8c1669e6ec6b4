// The mappings of large buffers, and the process-wide few kept between them.
#include "qel/src/util/mapped_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

namespace qel::util::mapped_pool {

namespace {

constexpr std::size_t PAGE_BYTES = 4096;
// From here a mapping may hold pages of 2 MiB, where the system grants them: a fault per 2 MiB rather than per 4 KiB.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// The most mappings kept: KEPT_MAX_BYTES of the smallest ones that aligned_vec maps. A fixed table, so that giving a
// mapping back (in destructors) allocates nothing.
constexpr std::size_t KEPT_MAX_COUNT = 256;

struct Mapping {
    std::uint8_t* data;
    std::size_t length;
};

// Shared by every thread. A plain pthread mutex, so that a child forked while another thread held it can take it: the
// fork handlers hold it across the fork.
struct Kept {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Given back longest ago first.
    std::array<Mapping, KEPT_MAX_COUNT> mappings{};
    std::size_t count = 0;
    std::size_t bytes = 0;
};

Kept& kept() {
    // Never destroyed: buffers are freed during the interpreter's exit too, after static destructors may have run.
    static Kept* const k = [] {
        Kept* made = new Kept();
        pthread_atfork([] { pthread_mutex_lock(&kept().lock); }, [] { pthread_mutex_unlock(&kept().lock); },
                       [] { pthread_mutex_unlock(&kept().lock); });
        return made;
    }();
    return *k;
}

class Locked {
public:
    explicit Locked(Kept& k) : k_(k) { pthread_mutex_lock(&k_.lock); }
    ~Locked() { pthread_mutex_unlock(&k_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Kept& k_;
};

void unmap(const Mapping& m) noexcept { munmap(m.data, m.length); }

}  // namespace

std::size_t mapping_bytes(std::size_t bytes) {
    const std::size_t pages = (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    const std::size_t step = std::max(PAGE_BYTES, std::bit_floor(std::max<std::size_t>(pages, 1)) / 8);
    return (pages + step - 1) / step * step;
}

std::uint8_t* take(std::size_t bytes) {
    const std::size_t length = mapping_bytes(bytes);
    if (length <= KEPT_MAX_BYTES) {
        Kept& k = kept();
        const Locked locked(k);
        // The most recently given back first: its pages are the likeliest to be in the caches still.
        for (std::size_t i = k.count; i-- > 0;) {
            if (k.mappings[i].length != length) continue;
            std::uint8_t* const data = k.mappings[i].data;
            std::move(k.mappings.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      k.mappings.begin() + static_cast<std::ptrdiff_t>(k.count),
                      k.mappings.begin() + static_cast<std::ptrdiff_t>(i));
            --k.count;
            k.bytes -= length;
            return data;
        }
    }
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // A refusal changes only the speed.
    if (length >= HUGE_PAGE_BYTES) madvise(mapping, length, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(mapping);
}

void give(std::uint8_t* data, std::size_t bytes) noexcept {
    const Mapping given{data, mapping_bytes(bytes)};
    if (given.length > KEPT_MAX_BYTES) {
        unmap(given);
        return;
    }
    // Unmapped once the lock is released.
    std::array<Mapping, KEPT_MAX_COUNT> dropped;
    std::size_t dropped_count = 0;
    {
        Kept& k = kept();
        const Locked locked(k);
        std::size_t first = 0;
        while (first < k.count && (k.bytes + given.length > KEPT_MAX_BYTES || k.count - first == KEPT_MAX_COUNT)) {
            k.bytes -= k.mappings[first].length;
            dropped[dropped_count++] = k.mappings[first++];
        }
        std::move(k.mappings.begin() + static_cast<std::ptrdiff_t>(first),
                  k.mappings.begin() + static_cast<std::ptrdiff_t>(k.count), k.mappings.begin());
        k.count -= first;
        k.mappings[k.count++] = given;
        k.bytes += given.length;
    }
    for (std::size_t i = 0; i < dropped_count; ++i) unmap(dropped[i]);
}

std::size_t kept_bytes() {
    Kept& k = kept();
    const Locked locked(k);
    return k.bytes;
}

void release_kept() noexcept {
    std::array<Mapping, KEPT_MAX_COUNT> dropped;
    std::size_t dropped_count = 0;
    {
        Kept& k = kept();
        const Locked locked(k);
        std::copy_n(k.mappings.begin(), k.count, dropped.begin());
        dropped_count = std::exchange(k.count, 0);
        k.bytes = 0;
    }
    for (std::size_t i = 0; i < dropped_count; ++i) unmap(dropped[i]);
}

}  // namespace qel::util::mapped_pool
