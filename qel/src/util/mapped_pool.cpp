// The mappings of large buffers, and the process-wide few kept between them.
#include "qel/src/util/mapped_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

namespace qel::util::mapped_pool {

namespace {

constexpr std::size_t PAGE_BYTES = 4096;
// Pages of 2 MiB, where the system grants them: a fault per 2 MiB rather than per 4 KiB.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// Slices of arenas are whole units: a unit of 16 KiB wastes at most an eighth of the smallest mapped buffer.
constexpr std::size_t ARENA_UNIT_BYTES = std::size_t{16} << 10;
constexpr std::size_t ARENA_UNITS = ARENA_BYTES / ARENA_UNIT_BYTES;
constexpr std::size_t ARENA_WORDS = ARENA_UNITS / 64;
// Arenas at once, at most: past them (16 GiB of small buffers) a buffer is mapped alone.
constexpr std::size_t ARENAS_MAX = 1024;
// The most mappings kept: KEPT_MAX_BYTES of the smallest ones that aligned_vec maps. A fixed table, so that giving a
// mapping back (in destructors) allocates nothing.
constexpr std::size_t KEPT_MAX_COUNT = 256;

struct Mapping {
    std::uint8_t* data;
    std::size_t length;
};

struct Arena {
    std::uint8_t* data;
    std::size_t live;
    // One bit a unit, set while a buffer holds it.
    std::array<std::uint64_t, ARENA_WORDS> used;
};

// Shared by every thread. A plain pthread mutex, so that a child forked while another thread held it can take it: the
// fork handlers hold it across the fork.
struct Kept {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Given back longest ago first.
    std::array<Mapping, KEPT_MAX_COUNT> mappings{};
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::array<Arena, ARENAS_MAX> arenas{};
    std::size_t arena_count = 0;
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

// A fresh mapping of `length`, from a huge page's boundary where it spans one (the system's own placement of it is
// only page-aligned, which leaves the first and last huge pages of it in small ones); null where refused.
std::uint8_t* map_fresh(std::size_t length) {
    if (length >= HUGE_PAGE_BYTES) {
        void* wide = mmap(nullptr, length + HUGE_PAGE_BYTES - PAGE_BYTES, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (wide != MAP_FAILED) {
            const auto begin = reinterpret_cast<std::uintptr_t>(wide);
            const std::uintptr_t aligned = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
            const std::uintptr_t end = begin + length + HUGE_PAGE_BYTES - PAGE_BYTES;
            if (aligned != begin) munmap(wide, aligned - begin);
            if (aligned + length != end) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
            // A refusal changes only the speed.
            madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
            return reinterpret_cast<std::uint8_t*>(aligned);
        }
        // Short of address space for the slack: the mapping alone.
    }
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (length >= HUGE_PAGE_BYTES) madvise(mapping, length, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(mapping);
}

// A kept mapping of exactly `length`, the most recently given back first (its pages are the likeliest to be in the
// caches still), or null.
std::uint8_t* take_kept(Kept& k, std::size_t length) {
    if (length > KEPT_MAX_BYTES) return nullptr;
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
    return nullptr;
}

// Keeps `given` while the kept ones stay within KEPT_MAX_BYTES, the ones given back longest ago leaving first; the
// mappings to unmap (once the lock is released) are added to `dropped`.
void keep(Kept& k, const Mapping& given, std::array<Mapping, KEPT_MAX_COUNT + 1>& dropped, std::size_t& dropped_count) {
    if (given.length > KEPT_MAX_BYTES) {
        dropped[dropped_count++] = given;
        return;
    }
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

std::size_t units_of(std::size_t bytes) { return (bytes + ARENA_UNIT_BYTES - 1) / ARENA_UNIT_BYTES; }

bool unit_used(const Arena& a, std::size_t unit) { return ((a.used[unit / 64] >> (unit % 64)) & 1) != 0; }

void mark_units(Arena& a, std::size_t first, std::size_t units, bool used) {
    for (std::size_t u = first; u < first + units; ++u) {
        const std::uint64_t bit = std::uint64_t{1} << (u % 64);
        a.used[u / 64] = used ? a.used[u / 64] | bit : a.used[u / 64] & ~bit;
    }
}

// The first unit of the first run of `units` free ones in `a`, or ARENA_UNITS.
std::size_t find_run(const Arena& a, std::size_t units) {
    std::size_t run = 0;
    for (std::size_t u = 0; u < ARENA_UNITS; ++u) {
        if (u % 64 == 0 && run == 0 && a.used[u / 64] == ~std::uint64_t{0}) {
            u += 63;
            continue;
        }
        run = unit_used(a, u) ? 0 : run + 1;
        if (run == units) return u + 1 - units;
    }
    return ARENA_UNITS;
}

// A slice of `bytes` from the arenas, a new one where none has room; null where no arena can be made.
std::uint8_t* take_slice(Kept& k, std::size_t bytes) {
    const std::size_t units = units_of(bytes);
    for (std::size_t i = 0; i < k.arena_count; ++i) {
        Arena& a = k.arenas[i];
        const std::size_t first = find_run(a, units);
        if (first == ARENA_UNITS) continue;
        mark_units(a, first, units, true);
        ++a.live;
        return a.data + first * ARENA_UNIT_BYTES;
    }
    if (k.arena_count == ARENAS_MAX) return nullptr;
    std::uint8_t* data = take_kept(k, ARENA_BYTES);
    if (data == nullptr) data = map_fresh(ARENA_BYTES);
    if (data == nullptr) return nullptr;
    Arena& a = k.arenas[k.arena_count++];
    a = Arena{data, 1, {}};
    mark_units(a, 0, units, true);
    return data;
}

// Gives a slice back to its arena; false where `data` lies in none. The arena, once empty, leaves the table and goes
// to `emptied`.
bool give_slice(Kept& k, std::uint8_t* data, std::size_t bytes, std::optional<Mapping>& emptied) {
    for (std::size_t i = 0; i < k.arena_count; ++i) {
        Arena& a = k.arenas[i];
        if (data < a.data || data >= a.data + ARENA_BYTES) continue;
        mark_units(a, static_cast<std::size_t>(data - a.data) / ARENA_UNIT_BYTES, units_of(bytes), false);
        if (--a.live == 0) {
            emptied = Mapping{a.data, ARENA_BYTES};
            a = k.arenas[--k.arena_count];
        }
        return true;
    }
    return false;
}

}  // namespace

std::size_t mapping_bytes(std::size_t bytes) {
    const std::size_t pages = (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    const std::size_t step = std::max(PAGE_BYTES, std::bit_floor(std::max<std::size_t>(pages, 1)) / 8);
    return (pages + step - 1) / step * step;
}

std::uint8_t* take(std::size_t bytes) {
    const std::size_t length = mapping_bytes(bytes);
    {
        Kept& k = kept();
        const Locked locked(k);
        if (bytes < ARENA_SLICE_MAX_BYTES) {
            if (std::uint8_t* slice = take_slice(k, bytes)) return slice;
        }
        if (std::uint8_t* data = take_kept(k, length)) return data;
    }
    return map_fresh(length);
}

void give(std::uint8_t* data, std::size_t bytes) noexcept {
    // Unmapped once the lock is released.
    std::array<Mapping, KEPT_MAX_COUNT + 1> dropped;
    std::size_t dropped_count = 0;
    {
        Kept& k = kept();
        const Locked locked(k);
        std::optional<Mapping> given;
        if (bytes >= ARENA_SLICE_MAX_BYTES || !give_slice(k, data, bytes, given)) {
            given = Mapping{data, mapping_bytes(bytes)};
        }
        if (given) keep(k, *given, dropped, dropped_count);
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
