// Cache-size detection from the Linux per-CPU cache description files.
#include "qel/src/util/cpu_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace qel::util::cpu_cache {

namespace {

// Finds the sizes of the level 1 to 3 caches and keeps them in one record for the whole process.
// cache_sizes and init_cache_sizes share the record's once flag, so whichever runs first settles
// the sizes and later calls cannot change them. Detection walks the "index" entries of a
// directory, reads their small text files as trimmed UTF-8, and parses the size and level
// strictly. An entry whose size or level cannot be read or parsed is skipped, which leaves the
// value already in place. Finally detect raises the outer levels so that none is smaller than the
// one inside it.
struct ProcessRecord {
    std::once_flag once;
    CacheSizes sizes;
};

ProcessRecord& process_record() {
    // Built on the first call, under the language's guard against concurrent initialisation, so it
    // is ready even for a caller that runs during static initialisation.
    static ProcessRecord record;
    return record;
}

// Decodes one UTF-8 sequence at text[i]; none when it is malformed, overlong, a surrogate or beyond U+10FFFF.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller guarantees i < text.size(). The index moves only on success, so a failed decode
    // leaves it at the offending sequence.
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes
    // to 0x2F, below 0x80, and is refused.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes 0x80 | 0x20 =
        // 0xA0, the no-break space.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!decode_utf8(text, i)) return false;
    }
    return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // Dereferenced without a check, which is why the text must have passed is_valid_utf8
        // first.
        if (!is_unicode_space(*decode_utf8(text, next))) break;
        begin = next;
    }
    // Scan forward, remembering where the last non-space character ends.
    std::size_t end = begin;
    // For " 32K\n" begin is 1 and end stops at 4, after the K, since the newline does not move it;
    // the result is "32K". Text of white space alone leaves end equal to begin and gives an empty
    // view.
    for (std::size_t i = begin; i < text.size();) {
        const char32_t c = *decode_utf8(text, i);
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

// An unsigned decimal: an optional '+', then one or more digits, at most `limit`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t limit) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        // Checked after every digit, so the value is within the limit before the next
        // multiplication; with the limits used here, at most 2^32 - 1, it cannot overflow 64 bits.
        // With limit 255, "256" goes 2, 25, 256 and is refused.
        if (value > limit) return std::nullopt;
    }
    return value;
}

// A size such as "32K", "2M", "1G" or "512", in bytes, fitting u32.
std::optional<std::uint32_t> parse_size(std::string_view text) {
    constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
    text = trim_unicode(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t multiplier = 1;
    switch (text.back()) {
        case 'K':
        case 'k':
            multiplier = 1024;
            break;
        case 'M':
        case 'm':
            multiplier = 1048576;
            break;
        case 'G':
        case 'g':
            multiplier = 1073741824;
            break;
        default:
            if (text.back() < '0' || text.back() > '9') return std::nullopt;
    }
    // The multiplier differs from 1 exactly when a unit letter was found. Space before the letter
    // is not trimmed again, so "32 K" fails as a number.
    if (multiplier != 1) text.remove_suffix(1);
    const auto number = parse_unsigned(text, U32_MAX);
    if (!number) return std::nullopt;
    const std::uint64_t size = *number * multiplier;  // both factors below 2^32: no overflow
    // "3G" gives 3221225472 and fits, while "4G" gives 4294967296, one past the largest value, and
    // is refused.
    if (size > U32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(size);
}

}  // namespace

const CacheSizes& cache_sizes() {
    ProcessRecord& record = process_record();
    // Concurrent first callers wait here until the sizes are stored. The record is not written
    // again afterwards, so the returned reference can be read without a lock. If detection throws,
    // the flag stays unset and the next call tries again.
    std::call_once(record.once, [&] { record.sizes = detect(); });
    return record.sizes;
}

bool init_cache_sizes(const CacheSizes& sizes) {
    ProcessRecord& record = process_record();
    bool took_effect = false;
    // The body is skipped when the sizes are already settled, and the result stays false. The
    // given sizes are stored as they are, without the raising that detect does.
    std::call_once(record.once, [&] {
        record.sizes = sizes;
        took_effect = true;
    });
    return took_effect;
}

CacheSizes detect(const std::filesystem::path& dir) {
    CacheSizes sizes;
    linux::fill(sizes, dir);
    // Level 2 must be raised before level 3 is compared with it: 48K, 32K, 40K becomes 48K, 48K,
    // 48K, whereas the other order would leave level 3 at 40K.
    sizes.l2 = std::max(sizes.l2, sizes.l1);
    sizes.l3 = std::max(sizes.l3, sizes.l2);
    return sizes;
}

namespace linux {

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    // stdio rather than streams: a failed read (a directory, an I/O error) must report, not throw.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string content;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, n);
    // fread returns 0 both at the end and on failure, so the error flag is what tells a complete
    // file from a partial one.
    if (std::ferror(file.get()) || !is_valid_utf8(content)) return std::nullopt;
    return std::string(trim_unicode(content));
}

void fill(CacheSizes& sizes, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that cannot be opened leaves the sizes as the caller passed them.
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.size() < 5 || !name.starts_with("index")) continue;

        const std::filesystem::path entry = it->path();
        const auto size_text = read_trimmed(entry / "size");
        if (!size_text) continue;
        const auto size = parse_size(*size_text);
        if (!size) continue;
        const auto level_text = read_trimmed(entry / "level");
        if (!level_text) continue;
        const auto level = parse_unsigned(*level_text, std::numeric_limits<std::uint8_t>::max());
        if (!level) continue;
        // A missing type does not skip the entry, because levels 2 and 3 are taken whatever their
        // type.
        const std::string type = read_trimmed(entry / "type").value_or(std::string());

        switch (*level) {
            case 1:
                // Level 1 can have separate data and instruction caches; the type test keeps an
                // instruction cache from replacing the data size. When several entries of a level
                // qualify, the last one visited wins.
                if (type == "Data" || type == "Unified") sizes.l1 = *size;
                break;
            case 2:
                sizes.l2 = *size;
                break;
            case 3:
                sizes.l3 = *size;
                break;
            default:
                break;
        }
    }
}

}  // namespace linux

}  // namespace qel::util::cpu_cache
