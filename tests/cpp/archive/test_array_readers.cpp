// The three array readers over one file of several archives: file sections, the memory map (its alignment
// rule, its bounds, the files it refuses, the stretch it maps, its lifetime) and buffered streams, with the
// parameters of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qel/src/storage/compact_node.hpp"
#include "qel/src/util/mmap.hpp"
#include "tests/cpp/archive/archive_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::archive::array::read_from_file_mmap;
using qel::archive::array::read_from_file_section;
using qel::codec::filter::Filter;
using qel::storage::params::ArrayParams;

// GoogleTest makes a new fixture object for each test, so every test gets a directory of its own
// and may reuse short file names.
class ArrayReaders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qel_archive_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes whatever a test left, FIFOs, sockets and links included. Links are deleted
    // themselves and not followed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Opening truncates a file that already exists, so a name can be saved again with shorter
    // contents. The stream closes on return, so the bytes have left its buffer before a reader
    // opens the file. Write errors are not reported here.
    static void save(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path dir_;
};

// Keeps the array next to the place of its archive in the shared file. The offset and length go
// straight to the readers, and the array provides the expected values.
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
    // Chosen for their shapes: blocks that overhang the edge, an array with no elements, one with
    // no dimensions, a full chain of four filters, and a block as wide as the last dimension. In
    // the fourth, 33 = 4 * 8 + 1 leaves one element in the last block.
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
        // An archive's length is measured as the growth of the file, so every write has to start
        // where the last one ended. The mapped reads below also need each location table to land
        // on a multiple of 4 of the whole file.
        const std::size_t start = file.bytes.size();
        ArrayStorageAny source = pattern(s.shape, s.kind);
        ASSERT_TRUE(write_archive(file, source, block_params(s.block_shape, s.filters)).has_value());
        written.push_back({source, start, file.bytes.size() - start});
    }
    save(path("many.qel"), file.bytes);

    for (const Written& w : written) {
        // A reference into the stored array, which stays alive as long as the vector of written
        // archives.
        const PatternNode& want = pattern_node(w.source);
        // The archives are intact, so both levels of validation have to give the same array.
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            auto section = read_from_file_section(path("many.qel"), w.offset, w.len, {}, v);
            ASSERT_TRUE(section.has_value()) << section.error().message();
            EXPECT_TRUE(matches_pattern(section->storage(), want));
            auto mapped = read_from_file_mmap(path("many.qel"), w.offset, w.len, {}, v);
            ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
            EXPECT_TRUE(matches_pattern(mapped->storage(), want));
            // The file readers are given an offset and a length, while the stream reader gets a
            // copy holding nothing but the one archive.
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
    // 12 * 8 = 96 items counts the padding too; at 4 * 4 = 16 per block this makes 3 * 2 = 6
    // blocks.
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
    // The table began at a multiple of 4 in the original bytes and now lies 2 past one. The offset
    // and length are right, so the alignment is the only reason to refuse, and the section reader
    // below accepts the same range.
    auto mapped = read_from_file_mmap(path("shifted.qel"), 2, archive.size(), {}, Validation::Strict);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(mapped.error().message(), "location table offset is not properly aligned");
    auto section = read_from_file_section(path("shifted.qel"), 2, archive.size(), {}, Validation::Strict);
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(matches_pattern(section->storage(), pattern_node(source)));
}

TEST_F(ArrayReaders, FileErrorsAndBounds) {
    // Both readers report a missing file as an Io error. The section reader's text carries the
    // system's own message and number.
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
    // The length is one byte more than the file holds, the smallest overrun there is.
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind(), ErrorKind::InvalidArchive);
    // Offset 1 plus the largest 64-bit value wraps round to 0, so a bounds check that simply added
    // the two would let this range through.
    EXPECT_EQ(read_from_file_mmap(path("a.qel"), 1, ~std::uint64_t{0}, {}, Validation::Strict).error().kind(),
              ErrorKind::InvalidArchive);
    // A length given past the file, with a data section declared huge: the read fails without allocating it.
    Pieces p = split(archive);
    SectionDescriptor d = p.descriptor;
    // The declared 2^40 bytes lie within the 2^50 given as the archive's length, so the two agree
    // with each other. Only reading shows that the file ends early, hence the short-read message
    // and not one about bounds.
    d.data.length = std::uint64_t(1) << 40;
    save(path("huge.qel"), assemble(p, {.descriptor = d}));
    EXPECT_EQ(
        read_from_file_section(path("huge.qel"), 0, std::uint64_t(1) << 50, {}, Validation::Strict).error().message(),
        "IO error: failed to fill whole buffer");
}

// Kinds other than a regular file are refused with a message that names the kind, under both
// levels of validation. A directory is the exception and gets the system's own error.
TEST_F(ArrayReaders, OnlyARegularFileIsMapped) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Held open for writing and reading, so that an open for reading returns at once should the refusal before it
    // fail: the test then fails instead of waiting for a writer.
    const int held = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket");
    // sun_path is an array of fixed size. The strict comparison leaves room for the terminating
    // zero, which is already there because the address was zeroed.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding alone creates the socket's file. Nothing connects to it, so there is no call to
    // listen.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The error has to name the link as the caller gave it but the kind of what it points to, so
    // the check must follow links.
    std::filesystem::create_symlink(path("fifo"), path("to_fifo"));
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {
        {path("fifo"), "a FIFO"},
        {path("to_fifo"), "a FIFO"},
        {"/dev/null", "a character device"},
        {socket_path, "a socket"},
    };
    for (const auto& c : cases) {
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            auto mapped = read_from_file_mmap(c.path, 0, 10, {}, v);
            ASSERT_FALSE(mapped.has_value()) << c.path;
            EXPECT_EQ(mapped.error().kind(), ErrorKind::Io);
            EXPECT_EQ(mapped.error().message(),
                      fmt::format("IO error: {} is {}, not a regular file, and cannot be mapped", c.path, c.kind));
        }
    }
    auto folder = read_from_file_mmap(dir_.string(), 0, 10, {}, Validation::Strict);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "IO error: Is a directory (os error 21)");
    ::close(listener);
    ::close(held);
}

TEST_F(ArrayReaders, TheMapTakesTheArchiveFromItsPage) {
    // The page size differs between machines, so the offsets below are computed from it and not
    // written as numbers.
    const long page = ::sysconf(_SC_PAGESIZE);
    const ArrayStorageAny source = pattern({30, 5}, ScalarKind::I16);
    const Bytes archive = archive_of(source, block_params({8, 5}));
    // Past a hole of 64 pages, at positions that are multiples of 4: a page's start, inside it, and across its end.
    for (const std::uint64_t offset : {64 * page, 64 * page + 4, 65 * page - 8}) {
        Bytes file(offset, std::byte{0});
        file.insert(file.end(), archive.begin(), archive.end());
        // Bytes after the archive keep its end apart from the end of the file, so the given length
        // is what has to bound it.
        file.resize(file.size() + 100, std::byte{0x55});
        save(path("far.qel"), file);
        auto mapped = read_from_file_mmap(path("far.qel"), offset, archive.size(), {}, Validation::Strict);
        ASSERT_TRUE(mapped.has_value()) << offset << ": " << mapped.error().message();
        EXPECT_TRUE(matches_pattern(mapped->storage(), pattern_node(source))) << offset;
    }
    // The mapping itself: the bytes asked for, each at an address of its file position's remainder.
    Bytes file(3 * static_cast<std::size_t>(page));
    // The values repeat every 251 bytes. As 251 is prime and does not divide a page size, bytes
    // one page apart differ, and a mapping that starts on the wrong page is noticed.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::byte(i * 7 % 251);
    save(path("bytes"), file);
    const int fd = ::open(path("bytes").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const std::uint64_t offset : {0L, 1L, page - 1, page, page + 4, 2 * page + 3}) {
        for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t(page), std::uint64_t(file.size() - offset)}) {
            // Drops ranges past the end of the file: from 2 * page + 3 only page - 3 bytes remain,
            // so a whole page does not fit there.
            if (size > file.size() - offset) continue;
            auto mapping = qel::util::mmap::MappedFile::map(fd, offset, size);
            ASSERT_TRUE(mapping.has_value()) << offset << " " << size;
            const std::span<const std::byte> bytes = (*mapping)->bytes();
            ASSERT_EQ(bytes.size(), size);
            // The system maps from page boundaries, so the address keeps the offset's remainder
            // within a page. This is why a table at a multiple of 4 in the file is also aligned in
            // memory.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page, offset % page);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + offset)) << offset << " " << size;
        }
    }
    // mmap itself refuses a length of 0, so an empty range has to be answered with an empty span
    // and not with an error.
    EXPECT_TRUE(qel::util::mmap::MappedFile::map(fd, 5, 0).value()->bytes().empty());
    ::close(fd);
}

TEST_F(ArrayReaders, TheMappingLivesAsLongAsItsStorage) {
    const ArrayStorageAny source = pattern({50, 3}, ScalarKind::F64);
    const Bytes archive = archive_of(source, block_params({8, 3}));
    save(path("m.qel"), archive);
    auto mapped = read_from_file_mmap(path("m.qel"), 0, archive.size(), {}, Validation::Strict);
    ASSERT_TRUE(mapped.has_value());
    ArrayStorageAny handle = ArrayStorageAny::create(std::move(mapped).value().into_storage());
    // On POSIX systems a mapping keeps the file's contents reachable after its name is gone, so
    // the later reads depend on the mapping alone.
    std::filesystem::remove(path("m.qel"));
    ArrayStorageAny copy = handle;
    // Overwriting the first handle leaves the copy as the only handle to the mapped storage. If
    // the mapping were tied to the first one, the next comparison would read unmapped memory.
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
    // Two unusual numbers, so that finding them in the result shows they came from the caller.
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
    // Two block extents with only one fixed-dimension flag contradict each other. The caller's
    // parameters are still checked, although the archive's own block shape would replace this one.
    wrong.block_shape(std::vector<std::uint32_t>{4, 6});
    const bool one_flag[] = {true};
    wrong.block_shape_fixed_dims(one_flag);
    auto refused = read_from_file_mmap(path("p.qel"), 0, archive.size(), wrong, Validation::Strict);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
}

// Damaged archives may be refused or may still be read, and either result passes. What must not
// happen is a Panic, whether while opening or while reading the data.
TEST_F(ArrayReaders, RandomByteFlipsThroughTheFileReaders) {
    const ArrayStorageAny source = pattern({7, 6}, ScalarKind::F32);
    const Bytes archive = archive_of(source, block_params({2, 3}, {Filter::BitShuffle}));
    // A fixed seed makes every run produce the same damage, so the iteration number in a failure
    // is enough to find it again.
    std::mt19937_64 rng(99);
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    for (int iteration = 0; iteration < 500; ++iteration) {
        Bytes bytes = archive;
        // The mask lies between 1 and 255 and is never 0, so each flip changes its byte. Both may
        // pick the same byte, and an archive may then even come out unchanged.
        for (int f = 0; f < 2; ++f) bytes[rng() % bytes.size()] ^= std::byte(1 + rng() % 255);
        // The file is truncated and written again under the same name. This relies on the last
        // round's mapping being gone, since touching a mapped page past a file's new end kills the
        // process.
        save(path("f.qel"), bytes);
        // About one round in four also gets a wrong length, from 0 up to 49 bytes past the end of
        // the file.
        const std::uint64_t len = rng() % 4 == 0 ? rng() % (bytes.size() + 50) : bytes.size();
        for (Validation v : {Validation::Strict, Validation::Minimal}) {
            try {
                auto mapped = read_from_file_mmap(path("f.qel"), 0, len, {}, v);
                auto section = read_from_file_section(path("f.qel"), 0, len, {}, v);
                // A reader that refused the archive contributes a null pointer, which the loop
                // skips, so one reader's result is still read when the other failed.
                for (const qel::storage::ArrayStorage* node :
                     {mapped ? static_cast<const qel::storage::ArrayStorage*>(&mapped->storage()) : nullptr,
                      section ? static_cast<const qel::storage::ArrayStorage*>(&section->storage()) : nullptr}) {
                    // Damage can alter the shape and still be accepted. The read below needs
                    // exactly two dimensions, and the limit on elements keeps an inflated shape
                    // from asking for a huge buffer.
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
