// The three array readers over one file of several archives: file sections, the memory map (its alignment
// rule, its bounds, its lifetime) and buffered streams, with the parameters of the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "qel/src/storage/compact_node.hpp"
#include "tests/cpp/archive/archive_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::archive::array::read_from_file_mmap;
using qel::archive::array::read_from_file_section;
using qel::codec::filter::Filter;
using qel::storage::params::ArrayParams;

class ArrayReaders : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qel_archive_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    static void save(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path dir_;
};

struct Written {
    ArrayStorageAny source;
    std::size_t offset;
    std::size_t len;
};

TEST_F(ArrayReaders, SeveralArchivesInOneFileThroughEveryReader) {
    struct Source {
        DimDyn shape;
        ScalarKind kind;
        std::vector<std::uint32_t> block_shape;
        qel::codec::FilterList filters;
    };
    const Source sources[] = {
        {{10, 7}, ScalarKind::F32, {4, 4}, {Filter::ByteShuffle}},
        {{0, 5}, ScalarKind::U8, {1, 3}, {}},
        {{}, ScalarKind::ComplexF64, {}, {Filter::BitShuffle}},
        {{33},
         ScalarKind::Bool,
         {8},
         {Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle, Filter::BitShuffle}},
        {{3, 4, 5}, ScalarKind::I64, {2, 3, 5}, {Filter::ByteShuffle}},
    };
    MemoryStream file;
    std::vector<Written> written;
    for (const Source& s : sources) {
        const std::size_t start = file.bytes.size();
        ArrayStorageAny source = pattern(s.shape, s.kind);
        ASSERT_TRUE(write_archive(file, source, block_params(s.block_shape, s.filters)).has_value());
        written.push_back({source, start, file.bytes.size() - start});
    }
    save(path("many.qel"), file.bytes);

    for (const Written& w : written) {
        const PatternNode& want = pattern_node(w.source);
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            auto section = read_from_file_section(path("many.qel"), w.offset, w.len, {}, v);
            ASSERT_TRUE(section.has_value()) << section.error().message();
            EXPECT_TRUE(matches_pattern(section->storage(), want));
            auto mapped = read_from_file_mmap(path("many.qel"), w.offset, w.len, {}, v);
            ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
            EXPECT_TRUE(matches_pattern(mapped->storage(), want));
            const Bytes alone(file.bytes.begin() + w.offset, file.bytes.begin() + w.offset + w.len);
            auto streamed = read_bytes(alone, std::nullopt, v);
            ASSERT_TRUE(streamed.has_value());
            EXPECT_TRUE(matches_pattern(*streamed, want));
        }
    }
    // Block counts of the first: [10, 7] in blocks of [4, 4] pads to 12 x 8.
    auto first = read_from_file_section(path("many.qel"), 0, file.bytes.size(), {}, Validation::Strict);
    ASSERT_TRUE(first.has_value());
    const auto& table = first->storage().table();
    EXPECT_EQ(table.nitems(), 96u);
    EXPECT_EQ(table.block_size(), 16u);
    EXPECT_EQ(table.block_count(), 6u);
    EXPECT_TRUE(matches_pattern(first->storage(), pattern_node(written[0].source)))
        << "the bytes after the first archive are never used";
}

TEST_F(ArrayReaders, OnlyTheMapNeedsTheTableOnAMultipleOfFour) {
    const ArrayStorageAny source = pattern({9, 2}, ScalarKind::U16);
    const Bytes archive = archive_of(source, block_params({4, 2}));
    // Copied to position 2 of a file: the table's remainder modulo 4 changes.
    Bytes shifted = bytes_of({7, 7});
    shifted.insert(shifted.end(), archive.begin(), archive.end());
    save(path("shifted.qel"), shifted);
    auto mapped = read_from_file_mmap(path("shifted.qel"), 2, archive.size(), {}, Validation::Strict);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(mapped.error().message(), "location table offset is not properly aligned");
    auto section = read_from_file_section(path("shifted.qel"), 2, archive.size(), {}, Validation::Strict);
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(matches_pattern(section->storage(), pattern_node(source)));
}

TEST_F(ArrayReaders, FileErrorsAndBounds) {
    auto missing = read_from_file_section(path("missing.qel"), 0, 10, {}, Validation::Strict);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(read_from_file_mmap(path("missing.qel"), 0, 10, {}, Validation::Strict).error().kind(), ErrorKind::Io);

    const Bytes archive = archive_of(pattern({100}, ScalarKind::I32), block_params({10}));
    save(path("a.qel"), archive);
    // An offset at the file's end leaves a length of 0.
    EXPECT_EQ(read_from_file_section(path("a.qel"), archive.size(), 0, {}, Validation::Strict).error().message(),
              "qel file too short: length=0");
    EXPECT_EQ(read_from_file_mmap(path("a.qel"), archive.size(), 0, {}, Validation::Strict).error().message(),
              "qel file too short: length=0");
    // The map takes sections in place: an archive reaching past the file is refused before any is taken.
    auto past = read_from_file_mmap(path("a.qel"), 0, archive.size() + 1, {}, Validation::Strict);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(read_from_file_mmap(path("a.qel"), 1, ~std::uint64_t{0}, {}, Validation::Strict).error().kind(),
              ErrorKind::InvalidArchive);
    // A length given past the file, with a data section declared huge: the read fails without allocating it.
    Pieces p = split(archive);
    SectionDescriptor d = p.descriptor;
    d.data.length = std::uint64_t(1) << 40;
    save(path("huge.qel"), assemble(p, {.descriptor = d}));
    EXPECT_EQ(
        read_from_file_section(path("huge.qel"), 0, std::uint64_t(1) << 50, {}, Validation::Strict).error().message(),
        "IO error: failed to fill whole buffer");
}

TEST_F(ArrayReaders, TheMappingLivesAsLongAsItsStorage) {
    const ArrayStorageAny source = pattern({50, 3}, ScalarKind::F64);
    const Bytes archive = archive_of(source, block_params({8, 3}));
    save(path("m.qel"), archive);
    auto mapped = read_from_file_mmap(path("m.qel"), 0, archive.size(), {}, Validation::Strict);
    ASSERT_TRUE(mapped.has_value());
    ArrayStorageAny handle = ArrayStorageAny::create(std::move(mapped).value().into_storage());
    std::filesystem::remove(path("m.qel"));
    ArrayStorageAny copy = handle;
    handle = source;
    EXPECT_TRUE(matches_pattern(copy, pattern_node(source)));
    // A mapped array is a compact source: written again, its blocks are copied as they are.
    EXPECT_EQ(archive_of(copy), archive);
}

TEST_F(ArrayReaders, ParametersOfTheResult) {
    const ArrayStorageAny source = pattern({12, 12}, ScalarKind::U32);
    const Bytes archive = archive_of(source, block_params({4, 6}));
    save(path("p.qel"), archive);
    // The archive's block shape wins over the caller's; the rest of the parameters are the caller's.
    ArrayParams params = block_params({1, 1});
    params.read_size(12345, 67890);
    auto read = read_from_file_section(path("p.qel"), 0, archive.size(), params, Validation::Strict);
    ASSERT_TRUE(read.has_value());
    const auto spec = read->storage().spec();
    EXPECT_EQ(spec.block_shape(), (qel::storage::params::BlockShape{4, 6}));
    EXPECT_EQ(spec.read_size(), (qel::storage::params::ReadSize{12345, 67890}));
    EXPECT_EQ(spec.tag(), qel::storage::params::SPEC_TAG_COMPACT);
    EXPECT_EQ(spec.dynamic().elementwise_cost, 8.0f);
    // Spec errors come back, and the table is dropped.
    ArrayParams wrong;
    wrong.block_shape(std::vector<std::uint32_t>{4, 6});
    const bool one_flag[] = {true};
    wrong.block_shape_fixed_dims(one_flag);
    auto refused = read_from_file_mmap(path("p.qel"), 0, archive.size(), wrong, Validation::Strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
}

TEST_F(ArrayReaders, RandomByteFlipsThroughTheFileReaders) {
    const ArrayStorageAny source = pattern({7, 6}, ScalarKind::F32);
    const Bytes archive = archive_of(source, block_params({2, 3}, {Filter::BitShuffle}));
    std::mt19937_64 rng(99);
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    for (int iteration = 0; iteration < 500; ++iteration) {
        Bytes bytes = archive;
        for (int f = 0; f < 2; ++f) bytes[rng() % bytes.size()] ^= std::byte(1 + rng() % 255);
        save(path("f.qel"), bytes);
        const std::uint64_t len = rng() % 4 == 0 ? rng() % (bytes.size() + 50) : bytes.size();
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            try {
                auto mapped = read_from_file_mmap(path("f.qel"), 0, len, {}, v);
                auto section = read_from_file_section(path("f.qel"), 0, len, {}, v);
                for (const qel::storage::ArrayStorage* node :
                     {mapped ? static_cast<const qel::storage::ArrayStorage*>(&mapped->storage()) : nullptr,
                      section ? static_cast<const qel::storage::ArrayStorage*>(&section->storage()) : nullptr}) {
                    if (node == nullptr || node->shape().size() != 2 || node->shape()[0] * node->shape()[1] > 10000) {
                        continue;
                    }
                    (void)node->read_data(std::array{qel::Range{0, node->shape()[0]}, qel::Range{0, node->shape()[1]}},
                                          ctx, nullptr);
                }
            } catch (const qel::Panic& p) { FAIL() << "fatal stop at iteration " << iteration << ": " << p.message; }
        }
    }
}

}  // namespace
