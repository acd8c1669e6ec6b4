// Cache-size detection over temporary description trees, and the process-wide record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/src/util/cpu_cache.hpp"

namespace {

namespace fs = std::filesystem;
using qel::util::cpu_cache::CacheSizes;

// Sizes in bytes, in the order l1, l2, l3: 32 KiB, 256 KiB and 1 MiB. The tests below also expect
// them of a default-made CacheSizes, since filled() starts from one and a level without a usable
// entry must still compare equal here.
constexpr CacheSizes DEFAULTS{32768, 262144, 1048576};

// Pins the process-wide record before any test runs, so that every test of this binary sees the same
// sizes whatever the host's caches are.
const bool PINNED = qel::util::cpu_cache::init_cache_sizes(DEFAULTS);

// A fresh directory standing in for cpu0/cache, removed afterwards.
class CacheTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name is part of the path, so tests of this fixture don't write into
        // each other's trees.
        root_ = fs::path(::testing::TempDir()) /
                ("qel_cache_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that ended before TearDown leaves its entries behind, and a stale index directory
        // would be read as one more cache.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // any reader opens it. Binary mode keeps them exactly as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    // An entry with the three description files; a null text leaves that file out.
    void entry(const std::string& name, const char* size, const char* level, const char* type) {
        // Null and "" differ: null leaves no file, while "" makes an empty one.
        if (size) write(root_ / name / "size", size);
        if (level) write(root_ / name / "level", level);
        if (type) write(root_ / name / "type", type);
    }
    // Runs the directory scan alone, without the raising of lower levels that detect() shows. A
    // size of "512" can therefore be seen as l2 = 512, though l1 is 32768.
    CacheSizes filled() {
        CacheSizes sizes;
        qel::util::cpu_cache::linux::fill(sizes, root_);
        return sizes;
    }

    fs::path root_;
};

TEST_F(CacheTree, MissingDirectoryGivesDefaults) {
    EXPECT_EQ(qel::util::cpu_cache::detect(root_ / "absent"), DEFAULTS);
}

TEST_F(CacheTree, FourIndexEntries) {
    entry("index0", "32K\n", "1\n", "Data\n");
    entry("index1", "32K\n", "1\n", "Instruction\n");
    entry("index2", "1024K\n", "2\n", "Unified\n");
    entry("index3", "32768K\n", "3\n", "Unified\n");
    // K counts 1024 bytes: 1024K is 1048576 and 32768K is 33554432.
    EXPECT_EQ(qel::util::cpu_cache::detect(root_), (CacheSizes{32768, 1048576, 33554432}));
}

TEST_F(CacheTree, SizeTexts) {
    struct Row {
        const char* text;
        std::uint32_t expected;  // 0: the entry is skipped
    };
    // The limit is what 32 bits hold: 4095M is 4095 * 1048576 = 4293918720 and fits, while 4096M
    // is 2^32 and is skipped, not wrapped to 0. Spaces around the text are dropped, but one
    // between number and unit is not accepted.
    const Row rows[] = {
        {"48K", 49152},
        {"2M", 2097152},
        {"1G", 1073741824},
        {"512", 512},
        {"+8K", 8192},
        {"16k", 16384},
        {"  64K \n", 65536},
        {"4095M", 4293918720u},
        {"4294967295", 4294967295u},
        {"8 K", 0},
        {"-8K", 0},
        {"K", 0},
        {"+K", 0},
        {"+", 0},
        {"8KB", 0},
        {"4096M", 0},
        {"4294967296", 0},
        {"", 0},
        {"8\xC3\xA9", 0},
        {"8\xFFK", 0},
    };
    for (const Row& r : rows) {
        fs::remove_all(root_);
        entry("index2", r.text, "2", "Unified");
        // A skipped entry leaves l2 at its default, so the marker 0 turns into that value.
        const std::uint32_t expected = r.expected ? r.expected : DEFAULTS.l2;
        EXPECT_EQ(filled().l2, expected) << '"' << r.text << '"';
    }
}

TEST_F(CacheTree, LevelAndTypeRules) {
    struct Row {
        const char* level;
        const char* type;
        CacheSizes expected;
    };
    // Each row's entry is 64K = 65536, a value none of the defaults has, so the field that holds
    // it tells which level the entry was taken for.
    const Row rows[] = {
        {"1", "Data \n", {65536, DEFAULTS.l2, DEFAULTS.l3}},  // trimmed
        {"1", "Unified", {65536, DEFAULTS.l2, DEFAULTS.l3}},
        {"1", "data", DEFAULTS},  // case matters
        {"1", "Instruction", DEFAULTS},
        {"1", nullptr, DEFAULTS},                            // no type: empty
        {"+2", nullptr, {DEFAULTS.l1, 65536, DEFAULTS.l3}},  // the type matters only at level 1
        {"3", "Unified", {DEFAULTS.l1, DEFAULTS.l2, 65536}},
        {"4", "Unified", DEFAULTS},
        {"256", "Unified", DEFAULTS},
        {"-1", "Unified", DEFAULTS},
        {"", "Unified", DEFAULTS},
        {nullptr, "Unified", DEFAULTS},
        {"\xA0"
         "2",
         "Unified", DEFAULTS},  // not UTF-8
        {"\xC2\xA0"
         "2\xE3\x80\x80",
         "Unified",
         {DEFAULTS.l1, 65536, DEFAULTS.l3}},  // Unicode spaces trimmed
    };
    for (const Row& r : rows) {
        // Without this, the files of the row before would remain where this row leaves one out
        // with a null.
        fs::remove_all(root_);
        entry("index0", "64K", r.level, r.type);
        EXPECT_EQ(filled(), r.expected) << (r.level ? r.level : "<none>") << " / " << (r.type ? r.type : "<none>");
    }
}

TEST_F(CacheTree, EntryNames) {
    entry("index", "64K", "2", "Unified");  // no number: still an entry
    entry("power", "128K", "3", "Unified");
    entry("uevent", "128K", "3", "Unified");
    entry("inde", "128K", "3", "Unified");
    entry("Index9", "128K", "3", "Unified");
    // Only "index" names l2; the four others all claim 128K at level 3, so accepting any one of
    // them would show as l3 = 131072.
    EXPECT_EQ(filled(), (CacheSizes{DEFAULTS.l1, 65536, DEFAULTS.l3}));
}

TEST_F(CacheTree, UnreadableSizeIsSkipped) {
    fs::create_directories(root_ / "index0" / "size");  // a directory, not a file
    // The level is valid, so the unreadable size alone must keep l2 at its default.
    write(root_ / "index0" / "level", "2");
    entry("index1", nullptr, "3", "Unified");  // no size file at all
    EXPECT_EQ(filled(), DEFAULTS);
}

TEST_F(CacheTree, DetectRaisesLowerLevels) {
    entry("index2", "16K", "2", "Unified");
    // An l2 of 16384 lies under the default l1 of 32768 and is lifted to it; l3 is already larger
    // and stays.
    EXPECT_EQ(qel::util::cpu_cache::detect(root_), (CacheSizes{32768, 32768, 1048576}));

    fs::remove_all(root_);
    entry("index0", "512K", "1", "Data");
    // 512K is 524288, above the default l2 of 262144 but below the default l3, so the raise ends
    // at l2.
    EXPECT_EQ(qel::util::cpu_cache::detect(root_), (CacheSizes{524288, 524288, 1048576}));

    fs::remove_all(root_);
    entry("index0", "4M", "1", "Data");
    // 4M exceeds both defaults, so the raise carries on through l2 to l3.
    EXPECT_EQ(qel::util::cpu_cache::detect(root_), (CacheSizes{4194304, 4194304, 4194304}));
}

TEST_F(CacheTree, ReadTrimmed) {
    using qel::util::cpu_cache::linux::read_trimmed;
    write(root_ / "a", "\t Data \n");
    write(root_ / "b", "\xE2\x80\x83x y\xE2\x80\xA8");  // em space, line separator
    write(root_ / "c", "ab\xC0\x80");                   // overlong encoding
    write(root_ / "d", "");
    EXPECT_EQ(read_trimmed(root_ / "a"), "Data");
    EXPECT_EQ(read_trimmed(root_ / "b"), "x y");
    // Text that is not valid UTF-8 gives no value at all, the same answer as a missing file,
    // whereas an empty file gives an empty string.
    EXPECT_EQ(read_trimmed(root_ / "c"), std::nullopt);
    EXPECT_EQ(read_trimmed(root_ / "d"), "");
    EXPECT_EQ(read_trimmed(root_ / "missing"), std::nullopt);
}

TEST(CacheSizes, ProcessRecordIsFilledOnce) {
    EXPECT_TRUE(PINNED);
    const CacheSizes& first = qel::util::cpu_cache::cache_sizes();
    EXPECT_EQ(first, DEFAULTS);
    // Every field differs from DEFAULTS, so a second call that overwrote the record would show in
    // the comparison below.
    EXPECT_FALSE(qel::util::cpu_cache::init_cache_sizes(CacheSizes{65536, 524288, 2097152}));
    EXPECT_EQ(&qel::util::cpu_cache::cache_sizes(), &first);
    EXPECT_EQ(qel::util::cpu_cache::cache_sizes(), DEFAULTS);
}

}  // namespace
