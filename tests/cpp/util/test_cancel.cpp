// The per-thread stop check: when it is asked, what its verdicts do to later polls, scopes inside scopes, and a
// read of a graph stopped between its levels.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "qel/src/util/cancel.hpp"
#include "qel/src/util/per_thread.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/support/add_chain.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using namespace qel_test::ops;
namespace cancel = qel::util::cancel;
// A check that answers `verdict` and counts the questions.
struct Counting {
    cancel::Verdict verdict = cancel::Verdict::Continue;
    int asked = 0;

    static cancel::Verdict check(void* data) {
        auto* self = static_cast<Counting*>(data);
        ++self->asked;
        return self->verdict;
    }
};

// The clock the polls read. The tests set when the check is due in the thread's record rather than wait for it,
// so that no pause of a busy machine between two polls changes what they ask.
std::int64_t coarse_now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

cancel::Record& record() { return qel::util::per_thread<cancel::Record>(); }

void make_due() { record().due_ns = 0; }

// The next question, due one interval after the clock read `before`.
void expect_due_an_interval_after(std::int64_t before) { EXPECT_GE(record().due_ns, before + cancel::INTERVAL_NS); }

TEST(Cancel, PollsAskTheCheckOncePerIntervalAndAStopLasts) {
    EXPECT_TRUE(cancel::poll());
    EXPECT_FALSE(cancel::installed());
    Counting counting;
    {
        const std::int64_t begun = coarse_now_ns();
        const cancel::Scope scope(&Counting::check, &counting);
        EXPECT_TRUE(cancel::installed());
        // Not due yet: the scope has just begun.
        expect_due_an_interval_after(begun);
        record().due_ns = std::numeric_limits<std::int64_t>::max();
        EXPECT_TRUE(cancel::poll());
        EXPECT_EQ(counting.asked, 0);
        make_due();
        const std::int64_t asked = coarse_now_ns();
        EXPECT_TRUE(cancel::poll());
        EXPECT_EQ(counting.asked, 1);
        expect_due_an_interval_after(asked);
        record().due_ns = std::numeric_limits<std::int64_t>::max();
        EXPECT_TRUE(cancel::poll());
        EXPECT_EQ(counting.asked, 1);
        // A wait asks whatever the time.
        EXPECT_TRUE(cancel::poll_now());
        EXPECT_EQ(counting.asked, 2);

        counting.verdict = cancel::Verdict::Stop;
        const qel::Result<void> stopped = cancel::poll_now();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind(), qel::ErrorKind::Cancelled);
        // Every later poll stops without asking again, and nothing may still stop the thread.
        counting.verdict = cancel::Verdict::Continue;
        EXPECT_FALSE(cancel::poll());
        EXPECT_FALSE(cancel::poll_now());
        EXPECT_EQ(counting.asked, 3);
        EXPECT_FALSE(cancel::installed());
    }
    EXPECT_TRUE(cancel::poll_now());
    EXPECT_FALSE(cancel::installed());
}

TEST(Cancel, NotHereIsAnsweredOnceAndAnInnerScopeGivesTheOuterBack) {
    Counting outer{cancel::Verdict::Continue};
    const cancel::Scope outer_scope(&Counting::check, &outer);
    {
        Counting inner{cancel::Verdict::NotHere};
        const cancel::Scope inner_scope(&Counting::check, &inner);
        EXPECT_TRUE(cancel::poll_now());
        EXPECT_TRUE(cancel::poll_now());
        EXPECT_EQ(inner.asked, 1);
        EXPECT_FALSE(cancel::installed());
    }
    EXPECT_TRUE(cancel::installed());
    EXPECT_TRUE(cancel::poll_now());
    EXPECT_EQ(outer.asked, 1);
    // Another thread has no check of its own.
    std::thread([] {
        EXPECT_FALSE(cancel::installed());
        EXPECT_TRUE(cancel::poll_now());
    }).join();
    EXPECT_EQ(outer.asked, 1);
}

TEST(Cancel, AReadOfAGraphStopsBetweenItsLevels) {
    // Three levels over four values: one region, read in one call.
    const ArrayStorageAny graph = add_chain(3);
    Counting counting{cancel::Verdict::Stop};
    ReadContext ctx = make_ctx();
    {
        const cancel::Scope scope(&Counting::check, &counting);
        make_due();
        const auto read = graph.read_data(whole(graph.shape()), ctx, nullptr);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), qel::ErrorKind::Cancelled);
        EXPECT_EQ(counting.asked, 1);
    }
    // Without a check the same read runs to its end, the context unharmed.
    const auto read = graph.read_data(whole(graph.shape()), ctx, nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data().size(), 4 * sizeof(double));
}

}  // namespace
