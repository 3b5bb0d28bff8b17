/*
 * Tests MatcherThread, a worker that runs submitted jobs one after another and delivers each
 * result or exception through an EventFuture. The first submit() starts it. abort() and a shutdown
 * that runs out of time complete the pending futures as aborted without waiting for the running
 * job, and later submits get an aborted future until start() is called. A Gate pins a job in the
 * running state so these paths can be checked without guessing at timing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/inference/matcher_thread.hpp"

using zavo::engines::EventFuture;
using zavo::inference::MatcherThread;

namespace {

using namespace std::chrono_literals;

// A job that reports when it runs and then holds the thread until released.
struct Gate {
    // A promise can be set once, so one Gate serves one run of one job.
    std::promise<void> entered;
    std::promise<void> release;
    // Initialised from release and therefore declared after it.
    std::shared_future<void> released = release.get_future().share();

    MatcherThread::Job job() {
        // Holds a pointer to the Gate, which must stay alive until the job has passed it.
        return [this]() -> std::any {
            entered.set_value();
            released.wait();
            return std::string("late");
        };
    }
};

// Asks for done() first, so a pending future counts as not aborted.
bool aborted(const std::shared_ptr<EventFuture>& future) {
    return future->done() && zavo::engines::is_aborted_inference(future->error());
}

MatcherThread::Job value_job(int value) {
    return [value]() -> std::any { return value; };
}

}  // namespace

TEST(MatcherThread, StartsLazilyRunsJobsInOrderAndAFailureStaysWithItsJob) {
    auto thread = MatcherThread::create("zavo-matcher-test");
    EXPECT_FALSE(thread->is_running());
    std::vector<std::shared_ptr<EventFuture>> futures;
    for (int i = 0; i < 6; ++i) {
        // A failure in the middle: jobs 4 and 5 show that the thread carries on after it.
        if (i == 3)
            futures.push_back(thread->submit([]() -> std::any { throw zavo::ValueError("bad frame"); }));
        else
            futures.push_back(thread->submit(value_job(i)));
    }
    EXPECT_TRUE(thread->is_running());
    // Jobs run in order, so waiting for the last one covers them all.
    ASSERT_TRUE(futures.back()->wait(30s));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(futures[i]->done()) << i;  // first in, first out
        if (i == 3)
            EXPECT_THROW(futures[i]->result(), zavo::ValueError);
        else
            EXPECT_EQ(std::any_cast<int>(futures[i]->result()), i);
    }
    thread->shutdown(true);
    EXPECT_FALSE(thread->is_running());
}

TEST(MatcherThread, AbortCompletesQueuedAndRunningJobsAtOnceUntilTheNextStart) {
    auto thread = MatcherThread::create("zavo-matcher-test");
    Gate gate;
    auto running = thread->submit(gate.job());
    // Without this wait the job might still be queued, and the abort of a running job would go
    // untested.
    gate.entered.get_future().wait();
    auto queued = {thread->submit(value_job(1)), thread->submit(value_job(2))};
    thread->abort();
    // Checked without a wait and with the gate still shut, so abort() itself must have completed
    // the future.
    EXPECT_TRUE(aborted(running));
    for (const auto& future : queued) EXPECT_TRUE(aborted(future));
    EXPECT_TRUE(aborted(thread->submit(value_job(3))));  // refused until start()

    gate.release.set_value();
    thread->start();
    auto after = thread->submit(value_job(4));
    ASSERT_TRUE(after->wait(30s));
    EXPECT_EQ(std::any_cast<int>(after->result()), 4);
    EXPECT_TRUE(aborted(running));  // the late result of the aborted job is not seen
    thread->shutdown(true);
}

TEST(MatcherThread, ShutdownWithAbandonNeverWaitsForQueuedJobsAndARestartWorks) {
    auto thread = MatcherThread::create("zavo-matcher-test");
    Gate gate;
    auto running = thread->submit(gate.job());
    gate.entered.get_future().wait();
    auto queued = thread->submit(value_job(1));
    // The running job holds the thread beyond the time-out: everything pending fails.
    thread->shutdown(true, 50ms);
    EXPECT_TRUE(aborted(queued));
    EXPECT_TRUE(aborted(running));
    // Reported as stopped although the old job is still held in the gate.
    EXPECT_FALSE(thread->is_running());
    EXPECT_TRUE(aborted(thread->submit(value_job(2))));
    gate.release.set_value();

    thread->start();
    auto after = thread->submit(value_job(3));
    ASSERT_TRUE(after->wait(30s));
    EXPECT_EQ(std::any_cast<int>(after->result()), 3);
    thread->shutdown(true);
}

TEST(MatcherThread, ShutdownWithoutAbandonMatchesTheQueueFirst) {
    auto thread = MatcherThread::create("zavo-matcher-test");
    std::vector<std::shared_ptr<EventFuture>> futures;
    for (int i = 0; i < 4; ++i) futures.push_back(thread->submit(value_job(i)));
    // Returns only after the queue is drained, so the results below are read without waiting.
    thread->shutdown(false);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::any_cast<int>(futures[i]->result()), i);
}

TEST(MatcherThread, ShutdownFromAJobReturnsAtOnceAndKeepsTheJobsResult) {
    auto thread = MatcherThread::create("zavo-matcher-test");
    // A weak pointer keeps the job from owning the very thread object that runs it.
    std::weak_ptr<MatcherThread> weak = thread;
    auto future = thread->submit([weak]() -> std::any {
        weak.lock()->shutdown(false, 30s);  // waiting here for its own thread would never end
        return 7;
    });
    // The limit is shorter than the 30 s passed to shutdown(), so a job that waited for itself
    // would fail here.
    ASSERT_TRUE(future->wait(10s));
    EXPECT_EQ(std::any_cast<int>(future->result()), 7);
    // The shutdown took effect even though it did not wait.
    EXPECT_TRUE(aborted(thread->submit(value_job(1))));
}
