#pragma once
// Shared state of one MkvSource: owned by the source and by its pump thread, so a pump that
// outlives a close() time-out never touches freed memory.
#include <exception>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo/common/clock.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/mkv/demuxer.hpp"
#include "zavo/mkv/timestamps.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/sources/frame_pump.hpp"
#include "zavo/sources/mkv_source.hpp"

namespace zavo::sources {

struct MkvSource::State : Stoppable, std::enable_shared_from_this<MkvSource::State> {
    // Configuration.
    std::string path;
    std::string replay_mode;
    bool loop = false;
    bool build_frame_index = true;
    CalibrationBuilder builder;
    std::atomic<double> pump_join_s{2.0};
    std::atomic<double> pause_poll_s{0.05};
    std::atomic<double> max_pace_sleep_s{0.5};

    // Container: read, seeked and closed only under pump_state_mutex.
    std::mutex pump_state_mutex;
    std::unique_ptr<mkv::Demuxer> container;
    int video_stream = -1;
    mkv::Rational video_time_base;
    std::atomic<bool> open_flag{false};
    std::atomic<std::int64_t> demux_generation{0};

    // Tags and identity (written by open() on the caller's thread, read anywhere).
    mutable std::mutex info_mutex;
    std::int64_t t0_monotonic_ns = 0;
    std::int64_t t0_utc_ns = 0;
    std::string clock_domain = "linux_monotonic";
    std::string camera_name;
    std::string camera_serial;
    double fps_target = 30.0;
    std::int64_t duration_us = 0;
    std::string fourcc = "MJPG";
    std::string mode_slug;
    std::optional<CameraInfo> info;
    std::shared_ptr<const Json> embedded_camera_info;
    std::exception_ptr preload_error;  // why the pre-load found no calibration (the file and the cause)
    std::shared_ptr<const Json> embedded_camera_controls;
    std::shared_ptr<const History> cal_history = std::make_shared<const History>();
    std::shared_ptr<const History> camera_state_history = std::make_shared<const History>();
    std::shared_ptr<const std::vector<std::int64_t>> frame_pts = std::make_shared<const std::vector<std::int64_t>>();

    // Replayed calibration and camera state.
    mutable std::mutex calibration_mutex;
    CalibrationPtr base_calibration;
    CalibrationPtr active_calibration;
    std::shared_ptr<const Json> current_camera_state = std::make_shared<const Json>(Json::object());
    struct CacheEntry {
        std::shared_ptr<const Json> payload;  // keeps the key's address alive
        CalibrationPtr calibration;
    };
    std::map<const Json*, CacheEntry> calibration_cache;

    // Position.
    std::atomic<std::int64_t> sequence{0};
    std::atomic<std::int64_t> current_idx{-1};
    // Index entry of the next packet read, or -1: tells apart packets that share a timestamp.
    std::atomic<std::int64_t> next_idx{-1};
    std::atomic<std::int64_t> last_emitted_pts_us{0};
    // Demux generation of the last frame handed out (-1: none since open): a frame earlier than
    // that one in the same generation goes back in time without a seek.
    std::atomic<std::int64_t> emit_generation{-1};

    // Pacing anchor, read and reset as one pair.
    std::mutex pace_mutex;
    std::optional<double> pace_t0_wall;
    std::optional<std::int64_t> pace_t0_pts_us;

    // Pump and hand-over.
    std::shared_ptr<ThreadHandle> pump_thread;  // guarded by pump_thread_mutex; joined outside it
    mutable std::mutex pump_thread_mutex;
    std::shared_ptr<ThreadHandle> pump_handle() const {
        std::lock_guard<std::mutex> lock(pump_thread_mutex);
        return pump_thread;
    }
    FramePump pump;  // fan-out, latest-frame slot and the stop token of each pump run
    std::atomic<bool> paused{false};
    std::atomic<bool> emit_one_after_seek{false};

    // Steps.
    CameraInfo open(const SliceHook& between_slices = {});
    void close(double join_timeout_s, const SliceHook& between_slices = {});
    void stop_for_exit() override { close(pump_join_s.load()); }
    void preload_base_calibration();
    void reset_for_open(const SliceHook& between_slices);
    void read_tags(mkv::Demuxer& demuxer);
    void build_index(mkv::Demuxer& demuxer);
    std::pair<int, int> adopt_video_stream(const mkv::Demuxer& demuxer);
    void load_histories(mkv::Demuxer& demuxer);
    CameraInfo describe_camera(int width, int height);
    void start_realtime_pump();

    static std::int64_t packet_pts_us(const mkv::DemuxPacket& packet);
    RawFramePtr packet_to_raw(const mkv::DemuxPacket& packet);
    // True (with a throttled warning) for a frame before the last one handed out when no seek,
    // rewind or open came between: a damaged recording; the caller drops it.
    bool goes_back(std::int64_t pts_us, std::int64_t generation) const;
    RawFramePtr grab_from_pump(std::chrono::nanoseconds timeout, const SliceHook& between_slices);
    // Every-frame mode: the next frame, read on the caller's thread; None while paused (after one
    // pause poll, at most `timeout`) and at the end of a recording that does not loop.
    RawFramePtr grab_synchronous(std::chrono::nanoseconds timeout, const SliceHook& between_slices);
    // The realtime pump: reads, paces, holds while paused and hands over, until its run is stopped.
    void pump_loop(const FramePump::RunToken& run_stop);
    struct PumpCursor;
    // The next packet under the demux lock (nullopt at the end of the recording); false once the
    // run is stopped or the source closed.
    bool read_for_pump(PumpCursor& cursor, const Event& stop, std::optional<mkv::DemuxPacket>& packet);
    // End of the recording: rewind (loop) or pause and park until a seek or close.
    void at_end_of_recording(PumpCursor& cursor, const Event& stop);
    // Holds a paced frame while the replay is paused (a seek's one-frame bypass lets it through);
    // false when it went stale meanwhile: the run stopped or a seek moved the replay.
    bool hold_while_paused(std::int64_t generation, const Event& stop);
    void maybe_pace(std::int64_t pts_us, std::int64_t generation, const Event& run_stop);
    void reset_pacing_anchor();

    void require_open() const;
    // Moves the container to `target_us` and the position to `frame_idx` (-1: the frame a time seek
    // lands on).
    void reposition(double target_us, std::int64_t frame_idx = -1, std::int64_t skip_packets = 0);
    // The recording's end in microseconds (its duration, or its last indexed frame), when known.
    std::optional<double> end_us() const;
    void seek_relative_us(double pts_us);
    void seek_to_frame_idx(std::int64_t idx);
    void advance_calibration_to(std::int64_t pts_us);
    void advance_camera_state_to(std::int64_t pts_us);
    void set_active_calibration(CalibrationPtr calibration);
    std::shared_ptr<const std::vector<std::int64_t>> index() const { return info_field(&State::frame_pts); }

    // A copy of a field, read under the mutex that guards it.
    template <class T>
    T info_field(T State::*field) const {
        return read_under(info_mutex, this->*field);
    }
    template <class T>
    T calibration_field(T State::*field) const {
        return read_under(calibration_mutex, this->*field);
    }
    template <class T>
    static T read_under(std::mutex& mutex, const T& field) {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }
};

}  // namespace zavo::sources
