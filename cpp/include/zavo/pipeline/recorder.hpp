#pragma once
// MkvRecorder: records one frame source into one MKV file (layout in zavo/mkv/layout.hpp).
// Frames and calibration events go through one bounded queue to the writer thread
// "zavo-mkv-writer", which alone opens, writes and closes the file. Every call but stop() returns
// at once; feeders never wait (a full queue drops the item and counts it).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "zavo/common/json.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/module_setting.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/pipeline/types.hpp"
#include "zavo/common/frame.hpp"

namespace zavo::pipeline {

inline constexpr char kRecorderLoggerName[] = "zavo_camera_sdk.recorder";
inline constexpr char kRecorderThreadName[] = "zavo-mkv-writer";
const log::Logger& recorder_logger();

struct MkvRecorderConfig {
    std::string path;
    int width = 0;
    int height = 0;
    std::string clock_domain;
    Json camera_info_payload = Json::object();  // attachment body
    std::string capture_mode_slug;               // "" when the source names no mode
    Json camera_controls = Json::object();       // seed camera state; empty object for none
    std::string camera_name;
    std::string camera_serial;
    double fps_target = 30.0;
    long max_queue = 64;                         // <= 0: no bound
    std::string source_fourcc = "MJPG";          // upper-cased by the recorder
    int jpeg_quality = 90;
};

// The settings of zavo_camera_sdk.pipeline.recorder: the writer's waits, which tests may shorten.
inline constexpr ModuleSetting kRecorderQueueWait{"_QUEUE_WAIT_S", 0.5,
                                                  "how long the writer waits for a frame before it looks round"};
inline constexpr ModuleSetting kRecorderCameraStatePeriod{
    "_CAMERA_STATE_PERIOD_S", 1.0, "how often the writer records the camera's state"};
inline constexpr ModuleSetting kRecorderStopJoin{"_STOP_JOIN_S", 10.0,
                                                 "how long stop() waits for the writer to finish the file"};
inline constexpr std::array kRecorderSettings{&kRecorderQueueWait, &kRecorderCameraStatePeriod, &kRecorderStopJoin};

// Waits of the writer, read from the module's settings at start().
struct RecorderTimings {
    double queue_wait_s = kRecorderQueueWait.default_s;
    double camera_state_period_s = kRecorderCameraStatePeriod.default_s;
    double stop_join_s = kRecorderStopJoin.default_s;  // used by the destructor and the exit hook
};

// The source's monotonic anchor in ns of its pts_us 0, or nullopt while it has none.
using T0Provider = std::function<std::optional<std::int64_t>()>;
// A camera-state snapshot: an object from control name to number; null or empty for none.
using CameraStateProvider = std::function<Json()>;

// One calibration (or camera-state) entry queued for the writer.
struct MetadataEvent {
    std::int64_t pts_us = 0;  // on the source's timeline
    Payload payload;          // compact UTF-8 JSON
    std::string track;        // "calibration" selects the calibration track, anything else camera_state
};

struct RecorderShared;

class MkvRecorder {
public:
    MkvRecorder(MkvRecorderConfig config, T0Provider t0_provider, CameraStateProvider camera_state_provider);
    ~MkvRecorder();  // a running recording is stopped (the writer is joined up to stop_join_s)
    MkvRecorder(const MkvRecorder&) = delete;
    MkvRecorder& operator=(const MkvRecorder&) = delete;

    // Attachment body and seed camera state, taken as they stand when the recording starts.
    void set_layout_json(Json camera_info_payload, Json camera_controls);

    // Creates the path's parent folders and starts the writer. RuntimeError "recorder already running";
    // ValueError for a path that names something other than a regular file (checked here and at
    // construction). The file appears at the path with the first frame written; until then a file
    // already there stays as it was.
    void start(RecorderTimings timings = {});

    // Queues the frame without waiting; false when the recorder is not running or the queue is full
    // (then `dropped` grows). RuntimeError before start(): the frame would be lost uncounted.
    bool feed(RawFramePtr frame);
    bool has_started() const;
    // Queues a calibration entry (already encoded as compact JSON); nothing when not running.
    bool write_calibration_update(std::string compact_json, std::int64_t pts_us);
    bool write_calibration_update(const Json& calibration, std::int64_t pts_us);
    // Queues any metadata event (the writer's own camera-state entries use the same path).
    bool queue_metadata(MetadataEvent event);

    void pause();
    void resume();
    bool is_running() const;
    bool is_paused() const;
    // The writer ended through an error; frames fed from then on are counted in `dropped`.
    bool writer_crashed() const;
    RecordingStatus status() const;

    // Blocking stop: request, wait up to `join_timeout_s` (negative: no wait; inf: no limit), finish.
    // Called on the writer thread itself
    // (from a provider) it does not wait: the writer finishes the file once the provider returns.
    RecordingResult stop(double join_timeout_s = RecorderTimings{}.stop_join_s);
    bool on_writer_thread() const;
    // The same in three steps, for callers that wait in slices (Python).
    void begin_stop();                               // RuntimeError "recorder not running"
    bool wait_writer(std::chrono::nanoseconds timeout);  // true once the writer has ended
    RecordingResult finish_stop(bool writer_ended, std::chrono::nanoseconds waited);

    // What the writer derived (for introspection and tests).
    const MkvRecorderConfig& config() const;
    bool transcodes_yuyv_to_mjpeg() const;
    std::optional<std::int64_t> first_pts_us() const;
    std::optional<std::int64_t> t0_monotonic_ns() const;
    std::optional<std::int64_t> t0_utc_ns() const;
    std::int64_t metadata_dropped() const;
    std::string record_started_iso() const;
    std::optional<std::string> error() const;
    bool writer_alive() const;
    std::shared_ptr<const ThreadHandle> writer_thread() const;  // from start() until stop() drops it

private:
    std::shared_ptr<RecorderShared> shared_;
};

// True when a YUYV source records for an MJPG capture mode (a "/"-part of the slug is "MJPG").
bool yuyv_needs_jpeg(const std::string& upper_fourcc, const std::string& capture_mode_slug);
// "2026-12-15T23:11:22.043125+00:00" (microseconds left out when zero).
std::string iso_utc_now();
std::string iso_utc(std::int64_t unix_us);
// A number with one decimal, as the FPS_TARGET tag and the stop time-out show it: 30 -> "30.0",
// 7.5 -> "7.5".
std::string one_decimal_text(double value);

}  // namespace zavo::pipeline
