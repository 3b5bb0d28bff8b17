#pragma once
// RecordingController: the pipeline's recording handle. Each start() builds a fresh recorder over
// the pipeline's source; every source frame reaches it exactly once, either through the source's
// fan-out (pump thread) or, for a source whose fan-out delivers nothing, from the worker.
// Host threads start and stop; the pump and the worker feed without waiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zavo/common/json.hpp"
#include "zavo/common/log.hpp"
#include "zavo/pipeline/types.hpp"
#include "zavo/pipeline/source_interface.hpp"

namespace zavo::pipeline {

inline constexpr char kRecordingControllerLoggerName[] = "zavo_camera_sdk.recording_controller";
inline constexpr char kRecordingBusy[] = "a recording is being started or stopped on another thread";
const log::Logger& recording_controller_logger();

// What the controller drives: the kit's MkvRecorder, or a stand-in supplied by the host.
class RecorderHandle {
public:
    virtual ~RecorderHandle() = default;
    virtual void start() = 0;
    // Neither call waits; both do nothing unless the recorder runs.
    virtual void feed(const RawFramePtr& raw) = 0;
    virtual void write_calibration_update(const Json& calibration, std::int64_t pts_us) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool is_running() const = 0;
    virtual bool is_paused() const = 0;
    virtual RecordingStatus status() const = 0;
    // Blocks while the writer drains and closes the file. After a writer crash: the result as the
    // crash left it, with its error.
    virtual RecordingResult stop() = 0;
};
using RecorderHandlePtr = std::shared_ptr<RecorderHandle>;
// Builds the recorder of a new recording (not started); throws to refuse.
using RecorderFactory = std::function<RecorderHandlePtr()>;

class RecordingController : public std::enable_shared_from_this<RecordingController> {
public:
    // `source_fans_out`: the source delivers every frame to its fan-out callbacks (a live camera,
    // a realtime replay); otherwise the worker feeds the recording.
    RecordingController(std::shared_ptr<FrameSource> source, bool source_fans_out);
    virtual ~RecordingController() = default;

    // Starts and stops run one at a time: while one runs on another thread, a second raises
    // RuntimeError (kRecordingBusy) instead of waiting.
    // RuntimeError "recording already in progress" while a recording runs; otherwise builds the
    // recorder, starts it, publishes it and registers the fan-out callback (once).
    void start(const RecorderFactory& make_recorder);
    // RuntimeError "not recording" unless running or crashed; removes the callback, stops the
    // recorder and drops it. Returns the stopped recorder.
    RecorderHandlePtr stop();
    // The recorder of the current recording (or of one whose writer crashed), or null.
    RecorderHandlePtr recorder() const;

    void pause();
    void resume();
    bool is_running() const;
    bool is_paused() const;
    std::optional<RecordingStatus> status() const;

    // Worker road: feeds only when the source's fan-out delivers nothing.
    void feed_worker_rate(const RawFramePtr& raw);
    // Adds a calibration entry at the source-local pts_us; written also while paused.
    void write_calibration_update(const Json& calibration, std::int64_t pts_us);
    // Fan-out road, on the source's pump thread.
    void on_pump_frame(const RawFramePtr& raw);

    const std::shared_ptr<FrameSource>& source() const { return source_; }
    bool source_fans_out() const { return source_fans_out_; }
    const FanoutPtr& fanout_callback();

private:
    std::shared_ptr<FrameSource> source_;
    const bool source_fans_out_;
    // Claims the one start or stop in progress; RuntimeError when another thread holds it.
    void begin_transition();
    void end_transition();

    mutable std::mutex mutex_;  // guards the members below, never held across a call
    bool in_transition_ = false;  // a start() or stop() is under way
    RecorderHandlePtr recorder_;
    RecorderHandlePtr retired_;  // the last stopped recorder, released on the host thread only
    FanoutPtr fanout_;
};

// The source-local anchor of `source` at the moment of the call, as the recorder's t0 provider.
std::function<std::optional<std::int64_t>()> t0_provider_of(std::shared_ptr<FrameSource> source);

}  // namespace zavo::pipeline
