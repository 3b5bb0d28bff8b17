/*
 * Covers the lifetime of threads: joining within a time limit, abandoning one that does not end,
 * refusing to join oneself, and logging an error that escapes a body. join_or_abandon takes over
 * the handle and reports which case occurred. The last test runs the process-wide exit hook.
 * Events order the threads, so apart from the deliberate time-out nothing depends on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"

#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"

using namespace std::chrono_literals;

namespace zavo {
namespace {

TEST(ThreadOwner, JoinsAThreadThatEnds) {
    Event go;
    // The body refers to a local event, so the thread has to be joined before the test returns.
    auto thread = start_std_thread("t", [&] { go.wait(); });
    EXPECT_FALSE(thread->runs_current_thread());
    go.set();
    bool abandoned = false;
    EXPECT_EQ(join_or_abandon(std::move(thread), 10s, [&] { abandoned = true; }), JoinOutcome::Joined);
    EXPECT_FALSE(abandoned);
}

TEST(ThreadOwner, AbandonsAStuckThreadAfterItsTimeOutAndSaysSo) {
    // Shared and captured by value, because the abandoned thread may still be inside wait() after
    // this test has returned.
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
    // Taken before the thread starts, and the body locks it first. Without this the body could
    // move shared->self before the assignment below has filled it, and would pass on an empty
    // handle.
    shared->handoff.lock();
    shared->self = start_std_thread("own", [shared] {
        std::lock_guard<std::mutex> wait_for_handle(shared->handoff);
        // Joining the current thread would deadlock, so the call has to notice this and return at
        // once instead of using up its 10 seconds.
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
    // The body reads the variable that this statement is still assigning; waiting for ready keeps
    // it from looking before the handle is there.
    thread = start_thread("id", [&] {
        ready.wait();
        inside = thread->runs_current_thread();
        checked.set();
    });
    ready.set();
    ASSERT_TRUE(checked.wait(10s));
    EXPECT_TRUE(inside.load());
    EXPECT_FALSE(thread->runs_current_thread());
    // Needed before the locals go out of scope, since the body refers to them.
    thread->join();
}

// Collects log records for as long as it lives. Records arrive on the thread that logs them, hence
// the mutex around the list.
struct ThreadLogCapture {
    ThreadLogCapture() {
        log::set_sink([this](const log::Record& r) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        });
    }
    // The sink holds a pointer to this object, so it has to be removed before the object dies.
    ~ThreadLogCapture() { log::set_sink({}); }
    std::vector<log::Record> taken() {
        // Returns a copy made under the lock, so the caller can inspect it while other threads go
        // on logging.
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    std::mutex mutex;
    std::vector<log::Record> records;
};

TEST(ThreadOwner, AnErrorThatEndsABodyIsLoggedWithTheThreadsName) {
    using Start = std::unique_ptr<ThreadHandle> (*)(const std::string&, std::function<void()>);
    struct Case {
        Start start;
        bool interrupt;
    };
    // A plain thread has no host to hand an interrupt to: it is logged as well.
    for (const auto& c : {Case{start_thread, false}, Case{start_std_thread, false}, Case{start_std_thread, true}}) {
        ThreadLogCapture logs;
        auto thread = c.start("zavo-failing", [&] {
            if (c.interrupt) throw ForeignError(ErrorKind::Runtime, "KeyboardInterrupt", "", "", true);
            throw ValueError("bad body");
        });
        // After the join the body and its error handling are over, so the record must already be
        // in the list.
        ASSERT_EQ(join_or_abandon(std::move(thread), 10s), JoinOutcome::Joined);
        const auto records = logs.taken();
        ASSERT_EQ(records.size(), 1u) << c.interrupt;
        EXPECT_EQ(records[0].logger, "zavo_camera_sdk.threads");
        EXPECT_EQ(records[0].level, log::ERROR);
        // The message is the unformatted template; the thread's name travels separately in args.
        EXPECT_EQ(records[0].message, "thread %s ended by an uncaught error");
        EXPECT_EQ(std::get<std::string>(records[0].args.at(0)), "zavo-failing");
        EXPECT_TRUE(records[0].exception);
    }
}

// The exit hook closes registration for the whole process: it runs in a child.
TEST(ThreadOwnerDeathTest, TheExitHookStopsEveryObjectWhenOneFails) {
    // In this style the child runs the test binary afresh, instead of continuing from a fork of a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Recorded : Stoppable {
        std::function<void()> step;
        bool stopped = false;
        void stop_for_exit() override {
            // Set before the step runs, so an object whose stop throws still counts as having been
            // reached.
            stopped = true;
            if (step) step();
        }
    };
    // The objects stop in reverse order: interrupted, failing, first. Since first comes last, its
    // flag proves that two exceptions did not end the loop. Both throw, yet exactly one record is
    // expected, so the interrupt is passed over without a log entry. The child reports its verdict
    // through the exit code, because that is what the parent checks.
    EXPECT_EXIT(
        {
            ThreadLogCapture logs;
            auto first = std::make_shared<Recorded>();
            auto failing = std::make_shared<Recorded>();
            failing->step = [] { throw RuntimeError("cannot stop"); };
            auto interrupted = std::make_shared<Recorded>();
            interrupted->step = [] { throw ForeignError(ErrorKind::Runtime, "KeyboardInterrupt", "", "", true); };
            register_stoppable(first);
            register_stoppable(failing);
            register_stoppable(interrupted);
            stop_all_for_exit();  // newest first
            const auto records = logs.taken();
            const bool logged = records.size() == 1 && records[0].message == "stopping an object at exit failed" &&
                                records[0].exception;
            std::exit(first->stopped && failing->stopped && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zavo
