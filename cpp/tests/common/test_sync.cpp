/*
 * Tests the blocking primitives: a bounded queue, an event, and the sliced wait that lets a
 * caller's hook run during a long wait. A full queue either drops its oldest item or makes the
 * producer wait, and closing it releases the waiters while keeping what is queued. Where a hook is
 * given, the wait is cut into short steps, and an exception from the hook ends it. The sleeps make
 * a thread likely to be waiting, but the expected results do not depend on that.
 */
#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zavo/common/sync.hpp"

using namespace std::chrono_literals;
using zavo::BoundedQueue;
using zavo::QueueFull;

TEST(BoundedQueue, FullQueuePolicies) {
    // A capacity of 0 means no limit, which is why the 1000 puts below succeed under a policy that
    // would otherwise refuse them.
    BoundedQueue<int> oldest(2, QueueFull::DropOldest), block(2, QueueFull::Block), unbounded(0, QueueFull::Block);
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(oldest.put(i));
    // With room for two, putting 1 to 4 pushes out 1 and then 2. The puts themselves still report
    // success, so dropped() is how the loss shows.
    EXPECT_EQ(oldest.dropped(), 2u);
    EXPECT_EQ(*oldest.try_get(), 3);
    EXPECT_EQ(*oldest.try_get(), 4);

    EXPECT_TRUE(block.try_put(1));
    EXPECT_TRUE(block.try_put(2));
    EXPECT_FALSE(block.try_put(3));
    EXPECT_FALSE(block.put(4, 1ms));
    EXPECT_EQ(block.size(), 2u);  // refused, not dropped
    EXPECT_EQ(block.dropped(), 0u);
    EXPECT_EQ(*block.get(1ms), 1);
    EXPECT_EQ(*block.try_get(), 2);
    EXPECT_FALSE(block.get(1ms));

    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.try_put(i));
    EXPECT_EQ(unbounded.dropped(), 0u);
    EXPECT_EQ(*unbounded.try_get(), 0);

    // The policy may change between puts.
    block.set_when_full(QueueFull::DropOldest);
    ASSERT_TRUE(block.try_put(5));
    ASSERT_TRUE(block.try_put(6));
    // The queue holds 5 and 6, so under the new policy 7 pushes out 5, and 6 is next in line.
    EXPECT_TRUE(block.try_put(7));
    EXPECT_EQ(block.dropped(), 1u);
    EXPECT_EQ(*block.try_get(), 6);
}

TEST(BoundedQueue, BlockedPutResumesWhenRoomComes) {
    BoundedQueue<int> q(1, QueueFull::Block);
    ASSERT_TRUE(q.put(1));
    std::atomic<bool> queued{false};
    std::thread producer([&] { queued = q.put(2); });
    std::this_thread::sleep_for(20ms);
    // Taking the 1 makes the room the producer needs. If the producer has not reached its put yet,
    // it finds the room free and the outcome is the same.
    EXPECT_EQ(*q.get(), 1);
    producer.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(*q.get(), 2);
}

// Three producers wait on the full queue and three consumers on the empty one, hence six wake-ups.
// A thread that arrives after close() is turned away too, so a slow start does not change the
// count.
TEST(BoundedQueue, CloseWakesEveryWaiterAndKeepsQueuedItems) {
    BoundedQueue<int> full(1, QueueFull::Block), empty(1, QueueFull::Block);
    ASSERT_TRUE(full.put(7));
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] { if (!full.put(8)) ++woken; });
        waiters.emplace_back([&] { if (!empty.get()) ++woken; });
    }
    std::this_thread::sleep_for(20ms);
    full.close();
    empty.close();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 6);
    EXPECT_FALSE(full.put(9));
    EXPECT_EQ(full.dropped(), 0u);
    EXPECT_EQ(full.size(), 1u);
    EXPECT_EQ(*full.get(), 7);  // queued before close: still handed out
    // Once a closed queue is drained, get() returns empty at once; without that rule this call,
    // which has no time-out, would hang.
    EXPECT_FALSE(full.get());
}

TEST(BoundedQueue, SliceHookRunsWithoutTheLockAndMayAbandonTheWait) {
    BoundedQueue<int> q(1, QueueFull::Block);
    int slices = 0;
    // The wait has no limit, but the hook still gets regular turns, and what it throws on the
    // second one leaves through get().
    EXPECT_THROW(q.get(zavo::kForever,
                       [&] {
                           EXPECT_EQ(q.size(), 0u);  // takes the queue's own lock: must not deadlock
                           if (++slices == 2) throw std::runtime_error("interrupted");
                       }),
                 std::runtime_error);
    EXPECT_EQ(slices, 2);
    EXPECT_TRUE(q.put(1));  // the queue is usable after an abandoned wait
}

TEST(BoundedQueue, DroppedItemsAreReleased) {
    BoundedQueue<std::shared_ptr<int>> q(1, QueueFull::DropOldest);
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> watch = first;
    // Moving hands over the sole owner, so the weak pointer expires just when the queue really
    // destroys the dropped item and not merely when it counts it.
    q.put(std::move(first));
    q.put(std::make_shared<int>(2));
    EXPECT_TRUE(watch.expired());
    q.clear();
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, TakeAllHandsBackQueuedItemsAndMakesRoom) {
    BoundedQueue<int> q(2, QueueFull::Block);
    q.put(1);
    q.put(2);
    // The producer succeeds whether it is already waiting when take_all() empties the queue or
    // starts later. The 30-second limit keeps a lost wake-up from hanging the run.
    std::thread producer([&] { EXPECT_TRUE(q.put(3, std::chrono::seconds(30))); });
    const auto taken = q.take_all();
    producer.join();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], 1);
    EXPECT_EQ(taken[1], 2);
    EXPECT_EQ(q.try_get(), 3);
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(Event, SetClearAndWait) {
    zavo::Event e;
    EXPECT_FALSE(e.wait(0.01));
    // A negative time-out is an immediate check, not an error and not an endless wait.
    EXPECT_FALSE(e.wait(-1.0));
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        e.set();
    });
    EXPECT_TRUE(e.wait());
    setter.join();
    EXPECT_TRUE(e.is_set());
    // A successful wait does not reset the event; it stays set until clear().
    EXPECT_TRUE(e.wait(0.0));
    e.clear();
    int slices = 0;
    EXPECT_FALSE(e.wait(250ms, [&] { ++slices; }));
    // A lower bound, because how long a slice really takes depends on the scheduler.
    EXPECT_GE(slices, 2);
}

TEST(Event, TimeoutConversion) {
    EXPECT_EQ(zavo::seconds_to_timeout(-1.0), 0ns);
    EXPECT_EQ(zavo::seconds_to_timeout(0.5), 500ms);
    // A 64-bit count of nanoseconds ends near 9.2e9 seconds, so 1e300 cannot be converted and
    // becomes the no-limit value instead of overflowing.
    EXPECT_EQ(zavo::seconds_to_timeout(1e300), zavo::kForever);
    EXPECT_EQ(zavo::seconds_to_timeout(std::numeric_limits<double>::infinity()), zavo::kForever);
}

TEST(SlicedWait, StepsHookAndTimeouts) {
    using std::chrono::nanoseconds;
    std::vector<nanoseconds> steps;
    int hooks = 0;
    // Stands in for a real wait: it sleeps for the step it is given and reports that the awaited
    // condition does not hold yet, so the loop runs until its time is up.
    auto sleeping = [&](nanoseconds step) {
        steps.push_back(step);
        std::this_thread::sleep_for(step);
        return false;
    };
    // Without a hook the time-out is one step; with one, slices of at most kWaitSlice.
    EXPECT_FALSE(zavo::wait_in_slices(250ms, {}, sleeping));
    EXPECT_EQ(steps.size(), 1u);
    steps.clear();
    EXPECT_FALSE(zavo::wait_in_slices(250ms, [&] { ++hooks; }, sleeping));
    ASSERT_GE(steps.size(), 3u);
    for (auto step : steps) EXPECT_LE(step, zavo::kWaitSlice);
    // The hook follows every slice, the last included.
    EXPECT_EQ(hooks, static_cast<int>(steps.size()));

    // No time left: one step of zero, then the hook.
    steps.clear();
    hooks = 0;
    EXPECT_FALSE(zavo::wait_in_slices(-1s, [&] { ++hooks; }, sleeping));
    EXPECT_EQ(steps, std::vector<nanoseconds>{nanoseconds::zero()});
    EXPECT_EQ(hooks, 1);

    // Without limit: a time-out beyond the clock's range is no limit either.
    for (nanoseconds timeout : {zavo::kForever, zavo::kForever - 1ns}) {
        // Adding either value to the present time would overflow the clock, so both must reach the
        // step function as kForever.
        steps.clear();
        EXPECT_TRUE(zavo::wait_in_slices(timeout, {}, [&](nanoseconds step) {
            steps.push_back(step);
            return true;
        }));
        EXPECT_EQ(steps, std::vector<nanoseconds>{zavo::kForever});
    }
    // A hook that throws abandons the wait.
    int calls = 0;
    EXPECT_THROW(zavo::wait_in_slices(zavo::kForever, [&] { throw std::runtime_error("interrupted"); },
                                      [&](nanoseconds step) {
                                          EXPECT_EQ(step, zavo::kWaitSlice);
                                          // Ends the loop after six steps if the hook's exception
                                          // were swallowed, so a failure shows as a wrong count
                                          // and not as a hang.
                                          return ++calls > 5;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}
