// The processor's cache sizes, detected once per process from the per-CPU cache description files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qel::util::cpu_cache {

inline constexpr const char* CACHE_DIR = "/sys/devices/system/cpu/cpu0/cache";

struct CacheSizes {
    std::uint32_t l1 = 32768;    // level-1 data (or unified) cache, bytes
    std::uint32_t l2 = 262144;   // level-2 cache, bytes
    std::uint32_t l3 = 1048576;  // level-3 cache, bytes

    friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

// The process-wide record; the first call detects it, concurrent first callers wait for that detection.
const CacheSizes& cache_sizes();

// Fills the process-wide record with `sizes` unless it is filled already (tests pin the sizes this way);
// true when `sizes` took effect.
bool init_cache_sizes(const CacheSizes& sizes);

// The defaults overwritten by what `dir` describes, then l2 raised to l1 and l3 to l2.
CacheSizes detect(const std::filesystem::path& dir = CACHE_DIR);

namespace linux {

// Overwrites the fields for which `dir` holds an index entry; unreadable entries are skipped.
void fill(CacheSizes& sizes, const std::filesystem::path& dir = CACHE_DIR);

// The file's text with surrounding Unicode white space removed; none when unreadable or not UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

}  // namespace linux

}  // namespace qel::util::cpu_cache
