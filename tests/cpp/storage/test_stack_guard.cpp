// Reads of graphs deeper than the thread's stack: refused with GraphTooDeep before the stack runs out, on threads
// of any stack size, with every pool buffer given back; the stack a level of an element-wise read takes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "qel/src/util/stack_guard.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/support/add_chain.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using namespace qel_test::ops;
using qel::util::stack_guard::Descent;

// A stack that holds a few hundred levels of a read above the reserve.
constexpr std::size_t SMALL_STACK = qel::util::stack_guard::RESERVE + (1 << 20);

// Runs f on a new thread with a stack of `bytes`.
void on_thread_with_stack(std::size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A leaf that records the stack left when it is read.
class StackProbe final : public ArrayStorage {
public:
    explicit StackProbe(std::size_t* left) : inner_(plain_of<double>({0, 0, 0, 0}, {4})), left_(left) {}
    qel::Result<StridedBuf> read_data(std::span<const qel::Range> ranges, ReadContext& ctx,
                                      StridedBuf* out) const override {
        EXPECT_TRUE(qel::util::stack_guard::remaining(*left_));
        return inner_.read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
    const qel::Dtype& dtype() const override { return inner_.dtype(); }
    qel::storage::params::ArraySpec spec() const override { return inner_.spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "StackProbe"}; }

private:
    ArrayStorageAny inner_;
    std::size_t* left_;
};

TEST(StackGuard, EveryThreadKnowsItsOwnStack) {
    std::size_t main_left = 0;
    ASSERT_TRUE(qel::util::stack_guard::remaining(main_left));
    EXPECT_GT(main_left, qel::util::stack_guard::RESERVE);
    // The C library may hand a new thread a cached stack of up to 4 times the size asked for.
    std::size_t thread_left = 0;
    on_thread_with_stack(1 << 20, [&] { EXPECT_TRUE(qel::util::stack_guard::remaining(thread_left)); });
    EXPECT_GT(thread_left, 3u << 18);
    EXPECT_LE(thread_left, 4u << 20);
}

TEST(StackGuard, DescentsAreCountedPerThread) {
    EXPECT_EQ(Descent::depth(), 0u);
    {
        const Descent outer;
        const Descent inner;
        EXPECT_EQ(Descent::depth(), 2u);
        EXPECT_TRUE(inner.has_room());
        on_thread_with_stack(1 << 20, [] { EXPECT_EQ(Descent::depth(), 0u); });
    }
    EXPECT_EQ(Descent::depth(), 0u);
}

TEST(StackGuard, AForkedChildKeepsItsStackAndDepth) {
    const ArrayStorageAny shallow = add_chain(50);
    std::size_t parent_left = 0;
    ASSERT_TRUE(qel::util::stack_guard::remaining(parent_left));
    const Descent outer;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The child reports by its exit status: its thread runs on the same stack, at the same depth.
        std::size_t left = 0;
        bool ok =
            Descent::depth() == 1 && qel::util::stack_guard::remaining(left) && left > qel::util::stack_guard::RESERVE;
        {
            const Descent inner;
            ok = ok && Descent::depth() == 2 && inner.has_room();
        }
        ReadContext ctx = make_ctx();
        auto read = shallow.read_data(whole(shallow.shape()), ctx, nullptr);
        ok = ok && read.has_value() && element_at<double>(*read, std::vector<std::uint64_t>{3}) == 53.0;
        _exit(ok && Descent::depth() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Descent::depth(), 1u);
}

TEST(StackGuard, TheMainThreadsMappedStackHasRoomWhateverItsLimit) {
    // Below a read's first level the main thread keeps its stack mapped: a level there needs no growth of the
    // stack, so it has room even once the limit is lowered to just below it (a deeper level looks at the limit).
    if (::gettid() != ::getpid()) GTEST_SKIP() << "not on the main thread";
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
    if (saved.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no stack limit";
    {
        const Descent first;
        ASSERT_TRUE(first.has_room());
    }
    std::size_t left = 0;
    ASSERT_TRUE(qel::util::stack_guard::remaining(left));
    // What the thread uses now, plus less than the reserve.
    const rlim_t lowered = (saved.rlim_cur - left + qel::util::stack_guard::RESERVE / 2) & ~rlim_t{4095};
    struct rlimit low = saved;
    low.rlim_cur = lowered;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &low), 0);
    bool room = false;
    {
        const Descent level;
        room = level.has_room();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
    EXPECT_TRUE(room);
}

// Runs `child` in a forked child whose mount namespace has no /proc, so that the C library cannot read the main
// thread's bounds; its exit status is returned, or -1 where the machine allows no such namespace.
int without_proc(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        // The namespace's mounts are made private before /proc is taken away, so that nothing reaches the
        // machine's own.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (::umount2("/proc", MNT_DETACH) != 0 && ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) _exit(77);
        if (::access("/proc/self/maps", F_OK) == 0) _exit(77);
        _exit(child());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return -1;
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(StackGuard, TheMainThreadsStackIsBoundedWithoutTheMemoryMap) {
    if (::gettid() != ::getpid()) GTEST_SKIP() << "not on the main thread";
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no stack limit";
    const ArrayStorageAny deep = add_chain(20000);
    const ArrayStorageAny shallow = add_chain(500);
    std::size_t real_left = 0;
    ASSERT_TRUE(qel::util::stack_guard::remaining(real_left));
    const int status = without_proc([&] {
        // Under a new limit the bounds are read again, now without the memory map: they are estimated, with
        // less room than there is but not much less, and a graph too deep for the stack is refused, not
        // overflowed.
        struct rlimit lowered = limit;
        lowered.rlim_cur -= 4096;
        if (::setrlimit(RLIMIT_STACK, &lowered) != 0) return 1;
        ReadContext ctx = make_ctx();
        auto refused = deep.read_data(whole(deep.shape()), ctx, nullptr);
        if (refused.has_value() || refused.error().kind() != ErrorKind::GraphTooDeep) return 2;
        auto read = shallow.read_data(whole(shallow.shape()), ctx, nullptr);
        if (!read.has_value() || element_at<double>(*read, std::vector<std::uint64_t>{3}) != 503.0) return 3;
        std::size_t left = 0;
        if (!qel::util::stack_guard::remaining(left)) return 4;
        if (left >= real_left || left + (512 << 10) < real_left) return 5;
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "no mount namespace without /proc here";
    EXPECT_EQ(status, 0);
}

// The lowest address of the main thread's stack mapping and the process's address space, from the memory map and
// status; 0 where unreadable.
std::uintptr_t stack_mapping_low() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    char line[4096];
    unsigned long from = 0, to = 0;
    std::uintptr_t low = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "[stack]") != nullptr && std::sscanf(line, "%lx-%lx", &from, &to) == 2) low = from;
    }
    std::fclose(maps);
    return low;
}

std::size_t address_space() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib * 1024;
}

// Runs `read` from a frame `above` bytes over the lowest page of the main thread's stack mapped so far, in a forked
// child whose address space is limited to what it holds plus `spare`: the stack can grow by `spare` at most. Returns
// the child's exit status, or -1 where the stack's mapping cannot be found.
int read_at_the_mapped_stacks_end(std::size_t above, std::size_t spare, const std::function<int()>& read) {
    const std::uintptr_t low = stack_mapping_low();
    if (low == 0) return -1;
    const pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        // Down through pages mapped already: nothing below them is touched before the read.
        volatile char* const down = static_cast<volatile char*>(__builtin_alloca(here - low - above));
        down[0] = 0;
        struct rlimit limit;
        if (::getrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
        const rlim_t saved = limit.rlim_cur;
        limit.rlim_cur = address_space() + spare;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(91);
        const int result = read();
        limit.rlim_cur = saved;
        ::setrlimit(RLIMIT_AS, &limit);
        _exit(result);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(StackGuard, TheMainThreadsStackShortOfAddressSpaceIsAnAllocationFailure) {
    // A read's first level maps the stack below it; under an address-space limit the stack may be unable to grow,
    // which a write there would learn from a fault that ends the process.
    if (::gettid() != ::getpid()) GTEST_SKIP() << "not on the main thread";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer maps memory of its own during the read";
#endif
    const ArrayStorageAny shallow = add_chain(1);
    ReadContext ctx = make_ctx();
    // Bounds read and buffers taken before the limit: the child's read needs only its stack.
    ASSERT_TRUE(shallow.read_data(whole(shallow.shape()), ctx, nullptr).has_value());
    // A read from 32 KiB above the mapped stack's end: with room for the reserve below it but not for the levels
    // below that, it reads; with less it is refused as memory lacking, the stack the allocation refused.
    const std::size_t reserve = qel::util::stack_guard::RESERVE;
    struct Case {
        std::size_t spare;
        bool reads;
    };
    for (const Case c : {Case{reserve, true}, Case{reserve / 2, false}, Case{0, false}}) {
        const int status = read_at_the_mapped_stacks_end(32 << 10, c.spare, [&] {
            try {
                auto read = shallow.read_data(whole(shallow.shape()), ctx, nullptr);
                if (!c.reads) return 1;
                if (!read.has_value() || element_at<double>(*read, std::vector<std::uint64_t>{3}) != 4.0) return 2;
                return 0;
            } catch (const qel::AllocationFailure& e) { return !c.reads && e.bytes() == reserve ? 0 : 3; }
        });
        if (status == -1) GTEST_SKIP() << "the stack's mapping cannot be found";
        EXPECT_EQ(status, 0) << "with " << c.spare << " bytes to spare";
    }
}

TEST(StackGuard, AGraphTooDeepIsRefusedAndGivesEverythingBack) {
    const ArrayStorageAny deep = add_chain(20000);
    const ArrayStorageAny shallow = add_chain(50);
    // Both on a thread whose stack holds far fewer levels than the chain has.
    on_thread_with_stack(SMALL_STACK, [&] {
        ReadContext ctx = make_ctx();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = deep.read_data(whole(deep.shape()), ctx, nullptr);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), ErrorKind::GraphTooDeep);
            // The handle read here, one per addition, and the values at the bottom.
            EXPECT_EQ(refused.error().message(),
                      "expression graph too deep to read (20001 levels); compact an intermediate result");
            EXPECT_EQ(ctx.pool().lent_count(), 0u);
            EXPECT_EQ(Descent::depth(), 0u);
        }
        auto read = shallow.read_data(whole(shallow.shape()), ctx, nullptr);
        ASSERT_TRUE(read.has_value());
        for (std::uint64_t i = 0; i < 4; ++i)
            EXPECT_EQ(element_at<double>(*read, std::vector<std::uint64_t>{i}), i + 50.0);
    });
}

TEST(StackGuard, AStackTooSmallForAnyReadSaysSo) {
    const ArrayStorageAny shallow = add_chain(1);
    on_thread_with_stack(qel::util::stack_guard::RESERVE / 2, [&] {
        ReadContext ctx = make_ctx();
        auto refused = shallow.read_data(whole(shallow.shape()), ctx, nullptr);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ErrorKind::GraphTooDeep);
        const std::string text = refused.error().message();
        EXPECT_TRUE(text.starts_with("this thread's stack (")) << text;
        EXPECT_TRUE(text.ends_with(
            fmt::format(" is too small to read: a read needs {} KiB", qel::util::stack_guard::RESERVE / 1024)))
            << text;
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
        EXPECT_EQ(Descent::depth(), 0u);
    });
}

TEST(StackGuard, BytesOfStackPerLevelOfAnElementwiseRead) {
    // The stack left at the bottom of two chains over a probe: the difference is what the levels between take.
    auto left_at_bottom = [](std::size_t depth) {
        std::size_t left = 0;
        const ArrayStorageAny a = add_chain_over(ArrayStorageAny::create(StackProbe(&left)), depth);
        ReadContext ctx = make_ctx();
        EXPECT_TRUE(a.read_data(whole(a.shape()), ctx, nullptr).has_value());
        return left;
    };
    const std::size_t levels = 1000;
    const std::size_t per_level = (left_at_bottom(0) - left_at_bottom(levels)) / levels;
    std::printf("stack per level of an element-wise read: %zu bytes\n", per_level);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(per_level, 1024u);
#endif
}

}  // namespace
