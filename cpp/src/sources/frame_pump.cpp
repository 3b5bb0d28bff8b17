/*
 * Hands frames from a grabbing thread to a consumer through a one-frame slot, where a newer frame
 * replaces an unread one; dispatch calls the registered callbacks before filling the slot. A run
 * is identified by its shared event, so offers and exit reports carrying a replaced token are
 * ignored. One mutex guards the slot, run, exit flag and counters, another only the callback list.
 */
#include "zavo/sources/frame_pump.hpp"

#include <algorithm>
#include <utility>

#include "zavo/common/non_fatal.hpp"

namespace zavo::sources {

FramePump::RunToken FramePump::start_run() {
    auto run = std::make_shared<Event>();
    // Declared outside the locked block so that the old token is released after the unlock.
    RunToken previous;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        previous = std::exchange(run_, run);
        exited_ = false;
    }
    return run;
}

bool FramePump::is_current(const RunToken& run) const {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    return run == run_;
}

FramePump::RunToken FramePump::stop_run() {
    RunToken run;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        run = run_;
        // Ends a wait in take() although neither the slot nor the exit flag changed; a bare notify
        // would find the predicate false and sleep on.
        ++wake_epoch_;
    }
    run->set();
    slot_cv_.notify_all();
    return run;
}

void FramePump::mark_exited(const RunToken& run) {
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        // A thread of a replaced run may finish late, and its exit must not end the waits of the
        // new run.
        if (run != run_) return;
        exited_ = true;
        ++wake_epoch_;
    }
    slot_cv_.notify_all();
}

bool FramePump::exited() const {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    return exited_;
}

void FramePump::add_fanout(const FanoutPtr& cb) {
    std::lock_guard<std::mutex> lock(fanout_mutex_);
    fanout_.push_back(cb);
}

void FramePump::remove_fanout(const FanoutPtr& cb) {
    FanoutPtr removed;  // released after the unlock
    std::lock_guard<std::mutex> lock(fanout_mutex_);
    const auto found = std::find(fanout_.begin(), fanout_.end(), cb);
    if (found == fanout_.end()) return;
    removed = std::move(*found);
    fanout_.erase(found);
}

std::vector<FanoutPtr> FramePump::fanout_callbacks() const {
    std::lock_guard<std::mutex> lock(fanout_mutex_);
    // Returns a copy, so callbacks run without the mutex and may add or remove callbacks
    // themselves; a change made during a pass shows from the next frame.
    return fanout_;
}

void FramePump::run_fanout(const RawFramePtr& frame, const log::Logger& logger) const {
    // An exit request of the host ends the pump thread; any other failure is logged.
    for (const auto& cb : fanout_callbacks())
        logging_failure(logger, log::ERROR, "fanout callback raised (non-fatal)", [&] { (*cb)(frame); });
}

bool FramePump::offer(const RawFramePtr& frame, const RunToken& run) {
    RawFramePtr replaced;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        if (run != run_) return false;
        ++grabbed_;
        // Counts the unread frame being overwritten: from an empty slot, three offers without a
        // take add 3 grabbed and 2 dropped.
        if (latest_) ++dropped_;
        replaced = std::exchange(latest_, frame);
    }
    slot_cv_.notify_one();
    return true;
}

void FramePump::dispatch(const RawFramePtr& frame, const RunToken& run, const log::Logger& logger) {
    if (run->is_set()) return;
    run_fanout(frame, logger);
    offer(frame, run);
}

RawFramePtr FramePump::take(std::chrono::nanoseconds timeout, const SliceHook& between_slices) {
    RawFramePtr frame;
    {
        std::unique_lock<std::mutex> lock(slot_mutex_);
        // Read under the lock, so only wakes after this point end the wait.
        const std::uint64_t epoch = wake_epoch_;
        detail::wait_until_ready(lock, slot_cv_, timeout, between_slices,
                                 [&] { return latest_ != nullptr || exited_ || wake_epoch_ != epoch; });
        // Null after a timeout, wake or exit with an empty slot; a frame left there is still
        // delivered after the exit.
        frame = std::exchange(latest_, nullptr);
    }
    return frame;
}

void FramePump::clear_slot() {
    RawFramePtr discarded;
    std::lock_guard<std::mutex> lock(slot_mutex_);
    discarded = std::exchange(latest_, nullptr);
}

void FramePump::wake_all() {
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        ++wake_epoch_;
    }
    slot_cv_.notify_all();
}

PumpStats FramePump::take_stats() {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    PumpStats stats{grabbed_, dropped_};
    grabbed_ = 0;
    dropped_ = 0;
    return stats;
}

}  // namespace zavo::sources
