#pragma once
// Replay of a kit recording as a frame source: realtime (pump thread with pacing, newest frame
// wins) or every frame (grab demuxes on the caller's thread), with looping, pause, seeks, single
// frame steps and the recorded calibration and camera-state histories.
#include <exception>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <array>

#include "zavo/common/json.hpp"
#include "zavo/common/module_setting.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/sources/frame_source.hpp"
#include "zavo/sources/recording_reader.hpp"

namespace zavo::sources {

// The settings of zavo_camera_sdk.sources.mkv_source.
inline constexpr ModuleSetting kMkvPumpJoin{"_PUMP_JOIN_S", 2.0, "how long close() waits for the pump thread"};
inline constexpr ModuleSetting kMkvPausePoll{
    "_PAUSE_POLL_S", 0.05,
    "how long the pump waits while gated, holding or parked, and a paused every-frame grab at most"};
inline constexpr ModuleSetting kMkvMaxPaceSleep{"_MAX_PACE_SLEEP_S", 0.5, "the longest single pacing sleep"};
inline constexpr std::array kMkvSourceSettings{&kMkvPumpJoin, &kMkvPausePoll, &kMkvMaxPaceSleep};

// The settings as read at open().
struct MkvTimeouts {
    double pump_join_s = kMkvPumpJoin.default_s;
    double pause_poll_s = kMkvPausePoll.default_s;
    double max_pace_sleep_s = kMkvMaxPaceSleep.default_s;
};

const std::vector<std::string>& valid_replay_modes();  // "realtime", "every_frame"

class MkvSource : public FrameSource {
public:
    // Raises ValueError for an unknown replay mode. Opens the file briefly to pre-load the base
    // calibration with `builder` (which may be empty: no calibration is built then).
    MkvSource(std::string path, std::string replay_mode = "realtime", bool loop = false,
              bool build_frame_index = true, CalibrationBuilder builder = {}, MkvTimeouts timeouts = {});
    ~MkvSource() override;
    MkvSource(const MkvSource&) = delete;
    MkvSource& operator=(const MkvSource&) = delete;

    CameraInfo open() override;
    // As open(); `between_slices` runs while it waits for the pump of the last open() to end, as
    // in close(double, between_slices).
    CameraInfo open(const SliceHook& between_slices);
    void close() override;
    // Stops the pump and joins it within the time-out (0: no wait); a pump that does not end is
    // abandoned. From the pump itself (a fan-out callback) it does not wait. `between_slices` runs
    // between join waits of at most 0.1 s and may throw: the pump is then left for a later close().
    void close(double join_timeout_s, const SliceHook& between_slices = {});
    // A time-out of 0 or less does not wait; NaN is a ValueError.
    RawFramePtr grab(double timeout_s = 1.0) override;
    // As grab (kForever: no limit); `between_slices` runs between waits of at most 0.1 s (no lock
    // held) and may throw.
    RawFramePtr grab(std::chrono::nanoseconds timeout, const std::function<void()>& between_slices);
    PumpStats get_pump_stats() override;
    std::string fourcc() const override;
    void add_fanout(const FanoutPtr& cb) override;
    void remove_fanout(const FanoutPtr& cb) override;
    std::vector<FanoutPtr> fanout_callbacks() const override;

    bool is_live() const override { return false; }
    std::optional<std::string> mode_slug() const override;
    bool is_pausable() const override { return true; }
    bool is_paused() const override;
    void pause() override;
    void resume() override;

    bool is_seekable() const override { return true; }
    void seek_relative_us(double pts_us) override;
    void step_one_forward() override;
    void step_one_backward() override;
    std::optional<std::int64_t> duration_us() const override;
    std::optional<std::int64_t> t0_monotonic_ns() const override;
    std::optional<std::int64_t> t0_utc_ns() const override;
    CalibrationPtr base_calibration() const override;
    CalibrationPtr active_calibration() const override;
    std::optional<CameraInfo> last_info() const override;
    std::string type_name() const override { return "MkvSource"; }

    // Replay read-outs.
    const std::string& path() const;
    const std::string& replay_mode() const;
    bool loop() const;
    bool build_frame_index() const;
    bool is_open() const;
    std::string clock_domain() const;
    std::string camera_name() const;
    std::string camera_serial() const;
    double fps_target() const;
    std::shared_ptr<const Json> embedded_camera_info() const;     // null when missing or not an object
    // The error that kept the constructor from reading the file (no calibration then), or null.
    std::exception_ptr preload_error() const;
    std::shared_ptr<const Json> camera_controls_snapshot() const; // first camera-state payload
    std::shared_ptr<const Json> current_camera_state() const;
    std::shared_ptr<const History> calibration_history() const;
    std::shared_ptr<const History> camera_state_history() const;
    std::vector<std::int64_t> frame_pts() const;
    std::int64_t current_idx() const;
    std::int64_t last_emitted_pts_us() const;
    std::int64_t sequence() const;
    std::int64_t demux_generation() const;
    bool pump_exited() const;
    bool pump_alive() const;
    std::shared_ptr<const ThreadHandle> pump_thread() const;  // of the last open(); null when none
    std::size_t calibration_cache_size() const;

    // Steps exposed for tests and the bindings.
    void advance_calibration_to(std::int64_t pts_us);
    void advance_camera_state_to(std::int64_t pts_us);
    void seek_to_frame_idx(std::int64_t idx);
    void set_timeouts(const MkvTimeouts& timeouts);

    // Fourcc of a video stream: "mjpeg" -> MJPG, "rawvideo" tagged YUY2 -> YUYV, else the stream's
    // own tag, or its codec name upper-cased ("H264").
    static std::string derive_fourcc(const mkv::StreamInfo& stream);
    // True for the fourccs the kit decodes (MJPG, YUYV); open() refuses the others.
    static bool decodable_fourcc(const std::string& fourcc);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Tag parsing of the replay: a decimal integer as Python's int() reads it, else the default.
std::int64_t parse_int_tag(const std::string* value, std::int64_t fallback);
// A float as Python's float() reads it, else the default.
double parse_float_tag(const std::string* value, double fallback);

}  // namespace zavo::sources
