// The shared handle: metadata capture, forwarding, sharing and release, and the core array value.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/storage/any.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"

namespace {

using namespace qel_test;
using qel::dtype::Field;
using qel_test::node_conformance::expect_request_checks;

// Extents run 1, 2, 3 and so on, so for ndim 3 the shape is {1, 2, 3} and a dropped or swapped
// dimension shows. Zero gives an empty shape, and 8 is the largest count that create accepts.
TEST(AnyHandle, CapturesShapeFromZeroToEightDimensions) {
    for (std::size_t ndim = 0; ndim <= 8; ++ndim) {
        std::vector<std::uint64_t> extents(ndim);
        for (std::size_t d = 0; d < ndim; ++d) extents[d] = d + 1;
        ArrayStorageAny h = ArrayStorageAny::create(TestNode(DimDyn(extents), scalar(ScalarKind::U8)));
        EXPECT_EQ(std::vector<std::uint64_t>(h.shape().begin(), h.shape().end()), extents);
        // Answered from the cached metadata, not from the node.
        EXPECT_EQ(h.shape().data(), h.meta().shape.extents().data());
        // Equal contents at a different address prove that the handle's record holds its own
        // extents instead of viewing the node's.
        EXPECT_NE(h.shape().data(), h.storage().shape().data());
    }
}

// The node is already built when create refuses it, and no handle exists to release it. A count of
// exactly 1 shows that the refusal itself destroys the node, without a leak or a second count from
// a moved-from temporary.
TEST(AnyHandle, MoreThanEightDimensionsIsFatalAndDropsTheNode) {
    auto stats = std::make_shared<NodeStats>();
    EXPECT_EQ(panic_message([&] { (void)ArrayStorageAny::create(TooManyDims(stats)); }),
              "Too many dimensions: 9 (max=8)");
    EXPECT_EQ(stats->destroyed, 1);
}

// The struct has x at offset 0 and y at offset 4, four bytes each, hence the item size of 8.
// Different addresses of the two dtypes would also hold for a shallow copy, so the test compares
// the addresses of their field lists as well.
TEST(AnyHandle, DtypeIsAnIndependentCopy) {
    auto made = Dtype::new_struct({Field{"x", 0, scalar(ScalarKind::I32)}, Field{"y", 4, scalar(ScalarKind::F32)}}, {},
                                  8, *qel::Alignment::from_u64(4));
    ASSERT_TRUE(made.has_value());
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({3}, *made));
    const Dtype& node_dtype = h.storage().dtype();
    EXPECT_EQ(h.dtype(), node_dtype);
    EXPECT_NE(&h.dtype(), &node_dtype);
    ASSERT_EQ(h.dtype().fields().size(), 2u);
    EXPECT_NE(h.dtype().fields().data(), node_dtype.fields().data());
    EXPECT_EQ(h.dtype().fields()[1].name, "y");
}

TEST(AnyHandle, SpecSharesTheSharedPartAndCopiesTheHints) {
    TestNodeOptions opts;
    opts.tag = qel::storage::params::SPEC_TAG_COMPACT;
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::F32), nullptr, opts));
    auto node_spec = h.storage().spec();
    auto spec = h.spec();
    EXPECT_EQ(spec.tag(), qel::storage::params::SPEC_TAG_COMPACT);
    EXPECT_EQ(spec.shared().get(), node_spec.shared().get());
    // Both locals, node_spec and spec, are alive here and yet the count is 2, so neither of them
    // holds a share of its own.
    EXPECT_EQ(spec.shared().use_count(), 2);  // the node's spec and the handle's copy
    EXPECT_EQ(spec.dynamic(), node_spec.dynamic());
    EXPECT_NE(&spec.dynamic(), &node_spec.dynamic());
    EXPECT_EQ(spec.block_size(), 512u);
    ArrayStorageAny copy = h;
    EXPECT_EQ(copy.spec().shared().use_count(), 2);  // handles share the record, not the array spec
}

TEST(AnyHandle, ForwardsReadsInfoAndCompactView) {
    auto stats = std::make_shared<NodeStats>();
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 3}, scalar(ScalarKind::U16), stats));
    ReadContext ctx = make_ctx();

    auto info = h.info();
    EXPECT_EQ(info.name, "Any");
    ASSERT_EQ(info.children.size(), 1u);
    // The handle reports itself as a wrapper named "Any" with the node as its single child, so the
    // node's own description is reached one level down.
    EXPECT_EQ(info.children[0], &h.storage());
    EXPECT_EQ(info.children[0]->info().name, "Test");

    auto ok = h.read_data(std::vector<Range>{{1, 2}, {1, 3}}, ctx, nullptr);
    ASSERT_TRUE(ok.has_value());
    // In row-major order the range starts at row 1, column 1 of a 2x3 array: element 1 * 3 + 1 =
    // 4, which at two bytes per element is byte 8. Pointing into the node's own bytes shows that
    // nothing was copied.
    EXPECT_EQ(ok->data().data(), static_cast<const TestNode&>(h.storage()).bytes().data() + 8);
    EXPECT_EQ(stats->reads, 1);

    expect_request_checks(h, ctx);
    // The count is still 1, so the requests made by the helper were answered by the handle without
    // reaching the node.
    EXPECT_EQ(stats->reads, 1);

    EXPECT_FALSE(h.as_compact().has_value());
    TestNodeOptions opts;
    opts.compact = true;
    EXPECT_TRUE(ArrayStorageAny::create(TestNode({1}, scalar(ScalarKind::U8), nullptr, opts)).as_compact());
}

TEST(AnyHandle, LastReleaseDestroysTheNodeOnceAndReleasesItsInputsOnce) {
    auto top_stats = std::make_shared<NodeStats>();
    auto a_stats = std::make_shared<NodeStats>();
    auto b_stats = std::make_shared<NodeStats>();
    std::optional<ArrayStorageAny> top;
    {
        ArrayStorageAny a = ArrayStorageAny::create(TestNode({2}, scalar(ScalarKind::U8), a_stats));
        ArrayStorageAny b = ArrayStorageAny::create(TestNode({2}, scalar(ScalarKind::U8), b_stats));
        TestNodeOptions opts;
        opts.inputs = {a, b, a};
        // The options are moved so that the node takes over their input handles. A copy would
        // leave a second set alive in opts, and the counts below would be higher.
        top.emplace(ArrayStorageAny::create(TestNode({2}, scalar(ScalarKind::U8), top_stats, std::move(opts))));
        // Three shares: the local a and the two places it has in inputs. Listing the same handle
        // twice takes two shares, and b has only its local and one input.
        EXPECT_EQ(a.use_count(), 3u);
        EXPECT_EQ(b.use_count(), 2u);
    }
    std::optional<ArrayStorageAny> copy(*top);
    EXPECT_EQ(top->use_count(), 2u);
    // One of two shares goes away, so the node must survive and still be readable through the
    // copy.
    top.reset();
    EXPECT_EQ(top_stats->destroyed, 0);
    ReadContext ctx = make_ctx();
    EXPECT_TRUE(copy->read_data(std::vector<Range>{{0, 2}}, ctx, nullptr).has_value());
    // The last share of the top node is released here, and with it the inputs. The node of a gives
    // up two shares but must be destroyed once.
    copy.reset();
    EXPECT_EQ(top_stats->destroyed, 1);
    EXPECT_EQ(a_stats->destroyed, 1);
    EXPECT_EQ(b_stats->destroyed, 1);
}

TEST(AnyHandle, CopyAndMoveAssignment) {
    auto s1 = std::make_shared<NodeStats>();
    auto s2 = std::make_shared<NodeStats>();
    ArrayStorageAny x = ArrayStorageAny::create(TestNode({1}, scalar(ScalarKind::U8), s1));
    ArrayStorageAny y = ArrayStorageAny::create(TestNode({2}, scalar(ScalarKind::U8), s2));
    x = y;  // x's node had one share: destroyed
    EXPECT_EQ(s1->destroyed, 1);
    EXPECT_EQ(y.use_count(), 2u);
    // Self-assignment must leave the count as it was: x and y still hold one share each.
    x = x;
    EXPECT_EQ(y.use_count(), 2u);
    // A move hands over the share of x, so the count stays at 2, now held by y and z.
    ArrayStorageAny z = std::move(x);
    EXPECT_EQ(z.use_count(), 2u);
    // Both sides refer to the same node. The old share of y is dropped and that of z taken over,
    // which leaves 1 and must not destroy the node on the way.
    y = std::move(z);
    EXPECT_EQ(y.use_count(), 1u);
    EXPECT_EQ(s2->destroyed, 0);
}

// A node with at most one input and nothing else, to build very long chains cheaply.
class ChainNode final : public ArrayStorage {
public:
    ChainNode(std::optional<ArrayStorageAny> input, std::atomic<int>* destroyed)
        : input_(std::move(input)), destroyed_(destroyed) {}
    // Nodes are built as temporaries and moved into the handle's record, so the destructor also
    // runs for the moved-from object. Clearing its counter pointer makes each node count once.
    ChainNode(ChainNode&& other) noexcept
        : input_(std::move(other.input_)), destroyed_(std::exchange(other.destroyed_, nullptr)) {}
    // The body runs before the members are destroyed, so a node is counted before its input is
    // released.
    ~ChainNode() override {
        if (destroyed_ != nullptr) ++*destroyed_;
    }
    Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
        return qel::fail(ErrorKind::InvalidArgument, "not readable");
    }
    std::span<const std::uint64_t> shape() const override { return {}; }
    const Dtype& dtype() const override { return qel::element_type::dtype_of<std::uint8_t>(); }
    params::ArraySpec spec() const override { return spec_().as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Chain"}; }

private:
    // One spec, built at the first call, serves every chain node. This keeps a million of them
    // cheap, and initialisation of a function-local static is thread-safe.
    static const params::ArraySpecOwned& spec_() {
        static const params::ArraySpecOwned spec = test_spec(params::SPEC_TAG_DERIVED);
        return spec;
    }
    std::optional<ArrayStorageAny> input_;
    std::atomic<int>* destroyed_;
};

TEST(AnyHandle, ReleasingAMillionNodeChainDoesNotRecurse) {
    constexpr int N = 1'000'000;
    std::atomic<int> destroyed{0};
    std::optional<ArrayStorageAny> top;
    // The previous top moves into the new node before the assignment replaces it, so each node is
    // held by exactly one share and none is destroyed while the chain grows.
    for (int i = 0; i < N; ++i) top = ArrayStorageAny::create(ChainNode(std::move(top), &destroyed));
    EXPECT_EQ(destroyed.load(), 0);
    // Releasing the top node releases its input, and so on down the chain. Done by nested
    // destructor calls, that would need about a million levels of stack.
    top.reset();
    EXPECT_EQ(destroyed.load(), N);

    // Releases inside a node's destructor on another thread's chain do not interfere.
    std::optional<ArrayStorageAny> left, right;
    for (int i = 0; i < 1000; ++i) {
        left = ArrayStorageAny::create(ChainNode(std::move(left), &destroyed));
        right = ArrayStorageAny::create(ChainNode(std::move(right), &destroyed));
    }
    // The reference captures are valid because the thread is joined before the chain variables
    // leave scope. The counter is atomic, since both threads add to it.
    std::thread t([&] { right.reset(); });
    left.reset();
    t.join();
    EXPECT_EQ(destroyed.load(), N + 2000);
}

TEST(AnyHandle, ThreadsReleaseLongChainsAtOnce) {
    // Each thread drains its own list of records to free: a list shared between them would lose records or
    // free one twice.
    constexpr int THREADS = 4;
    constexpr int N = 100'000;
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> destroyed{0};
        std::vector<std::optional<ArrayStorageAny>> tops(THREADS);
        for (auto& top : tops)
            for (int i = 0; i < N; ++i) top = ArrayStorageAny::create(ChainNode(std::move(top), &destroyed));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto& top : tops) {
            // Each thread reports in and then spins until all four have done so, which makes the
            // releases overlap instead of running one after another.
            threads.emplace_back([&top, &ready] {
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                top.reset();
            });
        }
        for (auto& t : threads) t.join();
        // Every node of every chain must be counted once: 4 * 100,000 = 400,000. A lower number
        // means lost records, a higher one a double free.
        ASSERT_EQ(destroyed.load(), THREADS * N) << round;
    }
}

TEST(AnyHandle, AForkedChildReleasesALongChain) {
    constexpr int N = 1'000'000;
    std::atomic<int> destroyed{0};
    std::optional<ArrayStorageAny> top;
    for (int i = 0; i < N; ++i) top = ArrayStorageAny::create(ChainNode(std::move(top), &destroyed));
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The child frees its copy of the chain from its copy of this thread's (empty) list, and reports by
        // its exit status.
        top.reset();
        // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child
        // does not repeat the test program's output or teardown.
        _exit(destroyed.load() == N ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, as on a stack overflow, fails here, before its exit status is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the fork the child counts in its own copy of memory, so the parent's counter and chain
    // are untouched.
    EXPECT_EQ(destroyed.load(), 0);
    top.reset();
    EXPECT_EQ(destroyed.load(), N);
}

TEST(AnyHandle, ConcurrentCopiesAndReleases) {
    std::atomic<int> destroyed{0};
    ArrayStorageAny h = ArrayStorageAny::create(ChainNode(std::nullopt, &destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&h] {
            for (int i = 0; i < 20000; ++i) {
                // Each pass takes and drops one share while the other threads do the same. A lost
                // increment could destroy the node early, and a lost decrement would leave the
                // final count above 1.
                ArrayStorageAny copy = h;
                EXPECT_EQ(copy.shape().size(), 0u);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(h.use_count(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
}

TEST(CoreArray, WrapsOneNode) {
    ArrayStorageAny h = ArrayStorageAny::create(TestNode({2, 2}, scalar(ScalarKind::F64)));
    qel::array::Array<> a(h);
    EXPECT_EQ(h.use_count(), 2u);
    EXPECT_EQ(&a.storage().meta(), &h.meta());
    // Called on an rvalue, into_storage passes on the array's share, so the count is still 2: h
    // and back.
    ArrayStorageAny back = std::move(a).into_storage();
    EXPECT_EQ(back.use_count(), 2u);
}

}  // namespace
