#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"

using namespace std::chrono_literals;

namespace zavo {
namespace {

TEST(ThreadOwner, JoinsAThreadThatEnds) {
    Event go;
    auto thread = start_std_thread("t", [&] { go.wait(); });
    EXPECT_FALSE(thread->runs_current_thread());
    go.set();
    bool abandoned = false;
    EXPECT_EQ(join_or_abandon(std::move(thread), 10s, [&] { abandoned = true; }), JoinOutcome::Joined);
    EXPECT_FALSE(abandoned);
}

TEST(ThreadOwner, AbandonsAStuckThreadAfterItsTimeOutAndSaysSo) {
    auto release = std::make_shared<Event>();
    auto thread = start_std_thread("stuck", [release] { release->wait(); });
    bool abandoned = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(join_or_abandon(std::move(thread), 50ms, [&] { abandoned = true; }), JoinOutcome::Abandoned);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(abandoned);
    release->set();  // the abandoned thread still owns what its body holds and ends on its own
}

TEST(ThreadOwner, NeverWaitsForItselfFromItsOwnThread) {
    // The thread owns what it touches along with the test: it may still be inside done.set(),
    // holding handoff, when the test has seen the flag and returned.
    struct Shared {
        std::unique_ptr<ThreadHandle> self;
        Event done;
        std::atomic<int> outcome{-1};
        std::mutex handoff;
    };
    auto shared = std::make_shared<Shared>();
    shared->handoff.lock();
    shared->self = start_std_thread("own", [shared] {
        std::lock_guard<std::mutex> wait_for_handle(shared->handoff);
        shared->outcome = static_cast<int>(join_or_abandon(std::move(shared->self), 10s));
        shared->done.set();
    });
    shared->handoff.unlock();
    ASSERT_TRUE(shared->done.wait(10s));
    EXPECT_EQ(shared->outcome.load(), static_cast<int>(JoinOutcome::OwnThread));
}

TEST(ThreadOwner, KnowsTheThreadItRuns) {
    std::atomic<bool> inside{false};
    std::unique_ptr<ThreadHandle> thread;
    Event ready, checked;
    thread = start_thread("id", [&] {
        ready.wait();
        inside = thread->runs_current_thread();
        checked.set();
    });
    ready.set();
    ASSERT_TRUE(checked.wait(10s));
    EXPECT_TRUE(inside.load());
    EXPECT_FALSE(thread->runs_current_thread());
    thread->join();
}

}  // namespace
}  // namespace zavo
