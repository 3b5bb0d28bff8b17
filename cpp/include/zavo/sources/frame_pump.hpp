#pragma once
// The hand-over between a source's pump thread and its consumers, shared by the replay and the live
// camera source: the fan-out list, the one-frame latest-frame slot with its grab and drop counters,
// and the stop token of each pump run.
//
// Lock order: a source's own locks come before the slot's mutex (the replay clears the slot while
// it holds its demux lock). The slot's mutex and the fan-out mutex are leaves: nothing else is
// locked while either is held, they are never held together, no callback runs under them and no
// frame is released under them. Fan-out callbacks run on a copy of the list with no lock held, so a
// callback may add or remove callbacks, or close its source.
//
// Pump runs: each open() starts a run with a fresh stop token. Only the current run feeds the slot,
// so a run abandoned by close() (a pump stuck in a read, or past its join time-out) never feeds a
// reopened source.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zavo/common/log.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/sources/frame_source.hpp"

namespace zavo::sources {

class FramePump {
public:
    // The stop token of one pump run; set by stop_run(), tested and waited on by that run's thread.
    using RunToken = std::shared_ptr<Event>;

    // Starts a new run: its token becomes the current one and the exited flag is cleared.
    RunToken start_run();
    bool is_current(const RunToken& run) const;
    // Sets the current run's token and wakes every waiting take(); returns the token.
    RunToken stop_run();
    // Called by a run's thread when it ends: a current run marks the pump exited and wakes every
    // waiter; an abandoned run changes nothing.
    void mark_exited(const RunToken& run);
    bool exited() const;

    void add_fanout(const FanoutPtr& cb);
    // Removes the first registration of `cb`; nothing when it is not registered.
    void remove_fanout(const FanoutPtr& cb);
    std::vector<FanoutPtr> fanout_callbacks() const;
    // Calls every callback with `frame`, in registration order, no lock held. A callback that
    // throws is logged on `logger` as "fanout callback raised (non-fatal)" and the next one runs;
    // a host interrupt (KeyboardInterrupt, SystemExit) is not caught and ends the calling thread.
    void run_fanout(const RawFramePtr& frame, const log::Logger& logger) const;

    // Puts `frame` into the slot for `run`: counts one grabbed frame, and one dropped frame when the
    // slot still held an unread one, and wakes one waiter. False (and nothing changes) when `run`
    // is not the current run.
    bool offer(const RawFramePtr& frame, const RunToken& run);
    // Fan-out, then the slot, for a frame of `run`; nothing once `run` has been stopped.
    void dispatch(const RawFramePtr& frame, const RunToken& run, const log::Logger& logger);

    // The frame in the slot, taken out; waits up to `timeout` for one (kForever: no limit). The wait
    // ends early, returning what the slot holds, when the pump has exited or stop_run()/wake_all()
    // ran during it. With `between_slices` the wait is cut into slices of at most 0.1 s and the hook
    // runs between them with no lock held; it may throw to abandon the wait.
    RawFramePtr take(std::chrono::nanoseconds timeout, const SliceHook& between_slices = {});
    // Empties the slot without counting a drop.
    void clear_slot();
    // Ends every waiting take().
    void wake_all();
    // (grabbed, dropped) since the last call; both counters restart at 0.
    PumpStats take_stats();

private:
    mutable std::mutex slot_mutex_;
    std::condition_variable slot_cv_;
    RunToken run_ = std::make_shared<Event>();
    RawFramePtr latest_;
    std::int64_t grabbed_ = 0;
    std::int64_t dropped_ = 0;
    bool exited_ = false;
    std::uint64_t wake_epoch_ = 0;

    mutable std::mutex fanout_mutex_;
    std::vector<FanoutPtr> fanout_;
};

}  // namespace zavo::sources
