/*
 * Exercises the hand-over of frames from a producer to a reader through a slot that holds one
 * frame, with callbacks served on the way. start_run gives out a token that the producer passes
 * back with offer, dispatch and mark_exited; once stop_run has set it, those calls have no effect.
 * dispatch runs the callbacks first and then fills the slot, which take empties. Most tests play
 * both sides on one thread, and two use real threads to check waking and counting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/sources/frame_pump.hpp"

namespace zavo::sources {
namespace {

using namespace std::chrono_literals;

const log::Logger kLogger("zavo_camera_sdk.frame_pump_test");

RawFramePtr frame(std::int64_t sequence) {
    auto raw = std::make_shared<RawFrame>();
    raw->sequence = sequence;
    // The time stamp follows from the sequence, so a frame is identified by its number alone.
    raw->pts_us = sequence * 1000;
    return raw;
}

struct Callback : FanoutCallback {
    explicit Callback(std::function<void(const RawFramePtr&)> fn) : fn(std::move(fn)) {}
    void operator()(const RawFramePtr& f) override { fn(f); }
    std::function<void(const RawFramePtr&)> fn;
};

// Each call makes a new object. Removal goes by that object, so a test that wants to remove a
// callback must keep the pointer.
FanoutPtr callback(std::function<void(const RawFramePtr&)> fn) { return std::make_shared<Callback>(std::move(fn)); }

// Collects the messages logged while it lives.
struct LogCapture {
    LogCapture() {
        // The sink captures this, so the destructor has to take it out before the members go. The
        // lock covers messages logged from other threads.
        log::set_sink([this](const log::Record& r) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(r.message);
        });
    }
    ~LogCapture() { log::set_sink({}); }
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST(FramePump, NewestFrameWinsAndCountersRestartAfterEachRead) {
    FramePump pump;
    const auto run = pump.start_run();
    ASSERT_TRUE(pump.offer(frame(1), run));
    ASSERT_TRUE(pump.offer(frame(2), run));
    // Frame 2 replaced the unread frame 1, which makes two grabbed and one dropped. The read
    // empties the slot, so the next take finds nothing.
    EXPECT_EQ(pump.take(0ns)->sequence, 2);
    EXPECT_EQ(pump.take(0ns), nullptr);
    auto stats = pump.take_stats();
    EXPECT_EQ(stats.grabbed, 2);
    EXPECT_EQ(stats.dropped, 1);
    stats = pump.take_stats();
    EXPECT_EQ(stats.grabbed, 0);
    EXPECT_EQ(stats.dropped, 0);

    // A cleared frame is not a drop.
    pump.offer(frame(3), run);
    pump.clear_slot();
    // Frame 4 meets an empty slot and replaces nothing, hence two grabbed and none dropped.
    pump.offer(frame(4), run);
    stats = pump.take_stats();
    EXPECT_EQ(stats.grabbed, 2);
    EXPECT_EQ(stats.dropped, 0);
}

TEST(FramePump, AnAbandonedRunNeverFeedsTheNextOne) {
    FramePump pump;
    const auto old_run = pump.start_run();
    pump.stop_run();
    EXPECT_TRUE(old_run->is_set());
    const auto new_run = pump.start_run();
    EXPECT_FALSE(new_run->is_set());
    EXPECT_FALSE(pump.is_current(old_run));

    int called = 0;
    pump.add_fanout(callback([&](const RawFramePtr&) { ++called; }));
    // A producer thread that outlived its run would make these three calls. With the old token
    // they reach no callback, no slot and no counter, and do not mark the new run as ended.
    pump.dispatch(frame(1), old_run, kLogger);
    EXPECT_FALSE(pump.offer(frame(1), old_run));
    pump.mark_exited(old_run);
    EXPECT_EQ(called, 0);
    EXPECT_FALSE(pump.exited());
    EXPECT_EQ(pump.take(0ns), nullptr);
    EXPECT_EQ(pump.take_stats().grabbed, 0);

    pump.dispatch(frame(2), new_run, kLogger);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(pump.take(0ns)->sequence, 2);
}

TEST(FramePump, TakeWakesForAFrameAStopOrTheRunsEnd) {
    FramePump pump;
    const auto run = pump.start_run();
    // take() waiting without limit while another thread repeats `action` until it returns.
    auto in_thread = [&](auto action) {
        std::atomic<bool> returned{false};
        std::thread t([&] {
            // Repeated because a single wake-up could come before take has begun to wait and would
            // then be lost.
            while (!returned.load()) {
                std::this_thread::sleep_for(20ms);
                action();
            }
        });
        RawFramePtr got = pump.take(kForever);
        returned = true;
        t.join();
        // The action may run once more after take has returned, for instance offering frame 7
        // again. Without this, the next case would find that frame.
        pump.clear_slot();
        return got;
    };
    EXPECT_EQ(in_thread([&] { pump.offer(frame(7), run); })->sequence, 7);
    EXPECT_EQ(in_thread([&] { pump.wake_all(); }), nullptr);
    EXPECT_EQ(in_thread([&] { pump.mark_exited(run); }), nullptr);
    EXPECT_TRUE(pump.exited());
    // Once the run has ended nothing is waited for; the next run clears the flag.
    EXPECT_EQ(pump.take(kForever), nullptr);
    const auto next = pump.start_run();
    EXPECT_FALSE(pump.exited());
    EXPECT_EQ(in_thread([&] { pump.stop_run(); }), nullptr);
    EXPECT_TRUE(next->is_set());

    // A slice hook that throws abandons the wait and leaves the slot as it was.
    EXPECT_THROW(pump.take(kForever, [] { throw std::runtime_error("interrupted"); }), std::runtime_error);
}

TEST(FramePump, FanoutRunsInOrderSurvivesARaisingCallbackAndMayChangeTheList) {
    LogCapture logs;
    FramePump pump;
    const auto run = pump.start_run();
    std::vector<std::string> calls;
    // Declared ahead of its assignment so that the lambda can refer to the pointer that holds it.
    FanoutPtr second;
    const FanoutPtr first = callback([&](const RawFramePtr&) { calls.push_back("first"); });
    const FanoutPtr raising = callback([&](const RawFramePtr&) {
        calls.push_back("raising");
        throw std::runtime_error("boom");
    });
    // Removes itself from inside the fan-out: no lock is held while callbacks run.
    second = callback([&](const RawFramePtr&) {
        calls.push_back("second");
        pump.remove_fanout(second);
    });
    pump.add_fanout(first);
    pump.add_fanout(raising);
    pump.add_fanout(second);
    pump.add_fanout(first);  // twice: called twice
    pump.remove_fanout(callback([](const RawFramePtr&) {}));  // never registered: nothing

    pump.dispatch(frame(1), run, kLogger);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "raising", "second", "first"}));
    EXPECT_EQ(pump.take(0ns)->sequence, 1);  // the raising callback did not keep it from the slot
    ASSERT_EQ(logs.messages.size(), 1u);
    EXPECT_EQ(logs.messages[0], "fanout callback raised (non-fatal)");

    calls.clear();
    // Takes out one entry, the earliest. The list was first, raising, first; removing the later
    // one would leave first, raising instead.
    pump.remove_fanout(first);
    pump.dispatch(frame(2), run, kLogger);
    EXPECT_EQ(calls, (std::vector<std::string>{"raising", "first"}));

    // A stopped run hands nothing over.
    calls.clear();
    pump.stop_run();
    pump.dispatch(frame(3), run, kLogger);
    EXPECT_TRUE(calls.empty());
}

TEST(FramePump, AHostInterruptInACallbackIsNotCaught) {
    std::vector<log::Record> records;
    log::set_sink([&](const log::Record& r) { records.push_back(r); });
    FramePump pump;
    const auto run = pump.start_run();
    int later = 0;
    bool interrupt = false;
    // Reads the flag by reference, so the same registered callback raises an ordinary error at
    // first and an interrupt later.
    const FanoutPtr raising = callback([&](const RawFramePtr&) {
        throw ForeignError(ErrorKind::Runtime, interrupt ? "KeyboardInterrupt" : "ValueError", "stop", "Traceback ...",
                           interrupt);
    });
    pump.add_fanout(raising);
    pump.add_fanout(callback([&](const RawFramePtr&) { ++later; }));

    // An ordinary error is logged with the exception itself attached, and the frame goes on.
    pump.dispatch(frame(1), run, kLogger);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exc_text, "Traceback ...");
    ASSERT_TRUE(records[0].exception);
    EXPECT_THROW(std::rethrow_exception(records[0].exception), ForeignError);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(pump.take(0ns)->sequence, 1);

    // An interrupt ends the dispatch: not logged, no later callback, nothing in the slot.
    interrupt = true;
    EXPECT_THROW(pump.dispatch(frame(2), run, kLogger), ForeignError);
    // The sink refers to the local records, so it must be gone before they are.
    log::set_sink({});
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(pump.take(0ns), nullptr);
}

TEST(FramePump, ConcurrentProducerAndConsumerLoseNoCount) {
    FramePump pump;
    const auto run = pump.start_run();
    constexpr int kFrames = 20000;
    std::atomic<bool> done{false};
    std::int64_t taken = 0;
    std::int64_t last = 0;
    bool ordered = true;
    std::thread consumer([&] {
        while (!done.load()) {
            // The short limit lets the loop look at done again even when no frame comes.
            if (auto f = pump.take(1ms)) {
                ordered = ordered && f->sequence > last;
                last = f->sequence;
                ++taken;
            }
        }
    });
    for (int i = 1; i <= kFrames; ++i) pump.offer(frame(i), run);
    done = true;
    consumer.join();
    // The consumer can see done and leave while the last frame still lies in the slot. One take is
    // enough, as the slot holds one frame, and after the join taken belongs to this thread.
    if (pump.take(0ns)) ++taken;
    const auto stats = pump.take_stats();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(stats.grabbed, kFrames);
    // Every offered frame is either replaced unread or taken. If 15000 of the 20000 were replaced,
    // exactly 5000 must have been taken; how many is up to the scheduler.
    EXPECT_EQ(stats.grabbed - stats.dropped, taken);
}

}  // namespace
}  // namespace zavo::sources
