/*
 * Runs one recording at a time on a frame source and passes it frames and calibration updates.
 * start() and stop() exclude each other through a transition flag, while mutex_ guards only the
 * short pointer swaps. Frames arrive either from the source's fanout or through feed_worker_rate,
 * and both end in the current recorder's feed(). Errors from feeding are logged, but those from
 * start() and stop() reach the caller.
 */
#include "zavo/pipeline/recording_controller.hpp"

#include <exception>
#include <functional>

#include "zavo/common/errors.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/pipeline/recorder.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::pipeline {

const log::Logger& recording_controller_logger() {
    static const auto& logger = immortal(log::Logger(kRecordingControllerLoggerName));
    return logger;
}

namespace {

// Holds the controller weakly: the controller owns this callback, so a strong pointer would keep
// both alive forever. Once the controller is gone, frames are ignored.
class ControllerFanout final : public FanoutCallback {
public:
    explicit ControllerFanout(std::weak_ptr<RecordingController> owner) : owner_(std::move(owner)) {}
    void operator()(const RawFramePtr& frame) override {
        if (auto owner = owner_.lock()) owner->on_pump_frame(frame);
    }

private:
    std::weak_ptr<RecordingController> owner_;
};

}  // namespace

RecordingController::RecordingController(std::shared_ptr<FrameSource> source, bool source_fans_out)
    : source_(std::move(source)), source_fans_out_(source_fans_out) {
    if (!source_) throw TypeError("RecordingController needs a frame source");
}

const FanoutPtr& RecordingController::fanout_callback() {
    std::lock_guard lock(mutex_);
    // Built on first use because weak_from_this() is still empty in the constructor. The same
    // pointer is then reused, so add_fanout and remove_fanout get the same callback.
    if (!fanout_) fanout_ = std::make_shared<ControllerFanout>(weak_from_this());
    return fanout_;
}

// Returns a copy, so callers can use the recorder without holding mutex_, and it stays alive even
// if stop() resets recorder_ meanwhile.
RecorderHandlePtr RecordingController::recorder() const {
    std::lock_guard lock(mutex_);
    return recorder_;
}

void RecordingController::begin_transition() {
    std::lock_guard lock(mutex_);
    // An overlapping start or stop is refused at once instead of waiting.
    if (in_transition_) throw RuntimeError(kRecordingBusy);
    in_transition_ = true;
}

void RecordingController::end_transition() {
    std::lock_guard lock(mutex_);
    in_transition_ = false;
}

namespace {
// Ends the transition on every way out of a start or stop.
struct TransitionScope {
    std::function<void()> end;
    ~TransitionScope() { end(); }
};
}  // namespace

void RecordingController::start(const RecorderFactory& make_recorder) {
    // No lock is held across the calls below: the recorder may take the GIL.
    begin_transition();
    // Created only after begin_transition() succeeds; otherwise a refused call would clear the
    // flag of the one in progress.
    TransitionScope scope{[this] { end_transition(); }};
    if (is_running()) throw RuntimeError("recording already in progress");
    RecorderHandlePtr fresh = make_recorder();
    if (!fresh) throw RuntimeError("no recorder was built");
    // Started before it is installed: if this throws, recorder_ and the fanout registration stay
    // as they were.
    fresh->start();
    RecorderHandlePtr leftover;
    RecorderHandlePtr released;
    {
        std::lock_guard lock(mutex_);
        leftover = recorder_;
        recorder_ = fresh;
        // Moved to a local declared outside the block, so a last reference is dropped after mutex_
        // is unlocked.
        released = std::move(retired_);
    }
    const FanoutPtr& cb = fanout_callback();
    // A recording whose writer crashed left its registration behind: never hold two.
    if (leftover) source_->remove_fanout(cb);
    source_->add_fanout(cb);
}

RecorderHandlePtr RecordingController::stop() {
    begin_transition();
    TransitionScope scope{[this] { end_transition(); }};
    RecorderHandlePtr rec = recorder();
    // A recording whose writer crashed is stopped once more, so the caller gets its error.
    if (!rec || (!rec->is_running() && !rec->status().error)) throw RuntimeError("not recording");
    // Unregistering comes first, so the source stops passing frames on before the recorder shuts
    // down.
    source_->remove_fanout(fanout_callback());
    rec->stop();
    RecorderHandlePtr previous;  // released after the unlock
    {
        std::lock_guard lock(mutex_);
        if (recorder_ == rec) recorder_.reset();
        previous = std::move(retired_);
        // The stopped recorder is kept until the next successful start or stop.
        retired_ = rec;
    }
    return rec;
}

void RecordingController::pause() {
    if (auto rec = recorder()) rec->pause();
}

void RecordingController::resume() {
    if (auto rec = recorder()) rec->resume();
}

bool RecordingController::is_running() const {
    auto rec = recorder();
    return rec && rec->is_running();
}

bool RecordingController::is_paused() const {
    auto rec = recorder();
    return rec && rec->is_paused();
}

std::optional<RecordingStatus> RecordingController::status() const {
    auto rec = recorder();
    if (!rec) return std::nullopt;
    return rec->status();
}

namespace {
// A recording takes frames while it runs, and counts them as dropped once its writer crashed.
bool takes_frames(const RecorderHandle& rec) { return rec.is_running() || rec.status().error.has_value(); }
}  // namespace

void RecordingController::on_pump_frame(const RawFramePtr& raw) {
    auto rec = recorder();
    if (!rec || !takes_frames(*rec) || rec->is_paused()) return;
    // An error is logged and swallowed so the feeding thread goes on.
    logging_failure(recording_controller_logger(), log::ERROR, "recorder feed raised (non-fatal)",
                    [&] { rec->feed(raw); });
}

void RecordingController::feed_worker_rate(const RawFramePtr& raw) {
    auto rec = recorder();
    if (!rec || !takes_frames(*rec)) return;
    // Here on_pump_frame already delivers the source's frames; feeding them again would offer each
    // one twice.
    if (source_fans_out_) return;
    if (rec->is_paused()) return;
    logging_failure(recording_controller_logger(), log::ERROR, "recorder feed failed (non-fatal)",
                    [&] { rec->feed(raw); });
}

// Unlike frames, updates are not offered to a crashed recorder, and a pause does not hold them
// back.
void RecordingController::write_calibration_update(const Json& calibration, std::int64_t pts_us) {
    auto rec = recorder();
    if (!rec || !rec->is_running()) return;
    logging_failure(recording_controller_logger(), log::ERROR, "calibration history write failed (non-fatal)",
                    [&] { rec->write_calibration_update(calibration, pts_us); });
}

// The returned function shares ownership of the source and asks it afresh on each call. The writer
// calls its provider at the first frame, and an empty answer there ends the recording with an
// error.
std::function<std::optional<std::int64_t>()> t0_provider_of(std::shared_ptr<FrameSource> source) {
    return [source = std::move(source)] { return source->t0_monotonic_ns(); };
}

}  // namespace zavo::pipeline
