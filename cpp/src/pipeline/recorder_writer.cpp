// The writer thread "zavo-mkv-writer": opens the file, builds the layout, muxes queued frames and
// calibration events, seeds and samples the camera state, drains on stop and closes the file.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/mkv/demuxer.hpp"
#include "zavo/mkv/muxer.hpp"
#include "zavo/mkv/timestamps.hpp"
#include "zavo/pipeline/recorder_fields.hpp"
#include "zavo/pipeline/recorder_jpeg.hpp"
#include "recorder_shared.hpp"

namespace zavo::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

Payload json_payload(const Json& value) {
    const std::string text = value.dump_compact();
    return make_payload(std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool is_empty_state(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_object()) return value.as_object().empty();
    if (value.is_array()) return value.as_array().empty();
    if (value.is_bool()) return !value.as_bool();
    return false;
}

std::int64_t utc_now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

class RecorderWriter {
public:
    explicit RecorderWriter(RecorderShared& shared)
        : s_(shared), cfg_(shared.config), jpeg_(cfg_.width, cfg_.height, cfg_.jpeg_quality) {}

    void run() {
        try {
            run_inner();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: let it unwind
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            recorder_logger().exception(log::ERROR, error, "recorder writer crashed");
            s_.set_error(crash_text(error));
            s_.mark_crashed();  // from here on every frame fed is counted in `dropped`
            if (in_flight_) s_.dropped.fetch_add(1);  // the frame being written when it crashed
            // Finish the file as far as it got (nothing written: no file, and a file already at the
            // path stays as it was), free every native resource and the queued frames.
            const std::string trailer_error = muxer_.finish_after_failure();
            if (!trailer_error.empty()) {
                recorder_logger().warning("could not finish %s after the writer crash: %s", cfg_.path, trailer_error);
            }
            while (std::optional<RecorderItem> item = s_.queue.try_get()) {
                if (std::holds_alternative<RawFramePtr>(*item)) s_.dropped.fetch_add(1);
            }
        }
    }

private:
    void run_inner() {
        open_layout();
        last_snapshot_ = std::nullopt;
        seed_ = cfg_.camera_controls.is_object() && !cfg_.camera_controls.as_object().empty()
                    ? std::optional<Json>(cfg_.camera_controls)
                    : std::optional<Json>(Json::object());
        const auto wait = seconds_to_timeout(s_.timings.queue_wait_s);
        while (!s_.stop_requested.load()) {
            std::optional<RecorderItem> item = s_.queue.get(wait);
            if (!item) continue;
            if (std::holds_alternative<RecorderStop>(*item)) {
                drain();
                break;
            }
            dispatch(*item);
        }
        drain();
        try {
            muxer_.close();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            recorder_logger().exception(log::ERROR, error, "container.close failed");
            // A file that could not be closed is not a saved recording: report it in the result.
            if (!s_.get_error()) s_.set_error(crash_text(error));
        }
        log_mux_failure_counts();
        if (muxer_.output_failed()) count_what_the_file_holds();
        // Frames came but none could be written: no file, and the result says why.
        if (s_.frames_written.load() == 0 && first_mux_error_ && !s_.get_error())
            s_.set_error(crash_text(first_mux_error_));
    }

    void open_layout() {
        muxer_.open(cfg_.path);
        if (cfg_.source_fourcc == mkv::layout::kFourccMjpg) {
            video_ = muxer_.add_mjpeg_video(cfg_.width, cfg_.height, mkv::layout::kMjpegPixFmt);
        } else if (s_.transcode_yuyv_to_mjpeg) {
            video_ = muxer_.add_mjpeg_video(cfg_.width, cfg_.height, mkv::layout::kTranscodedPixFmt);
        } else if (cfg_.source_fourcc == mkv::layout::kFourccYuyv) {
            video_ = muxer_.add_raw_yuyv_video(cfg_.width, cfg_.height);
        } else {
            throw ValueError("unsupported source_fourcc " + py_repr(cfg_.source_fourcc) +
                             "; supported: 'MJPG', 'YUYV'");
        }
        cal_stream_ = muxer_.add_subtitle_track(mkv::layout::kCalTrackTitle);
        state_stream_ = muxer_.add_subtitle_track(mkv::layout::kStateTrackTitle);
        muxer_.add_attachment(mkv::layout::kAttachmentName, mkv::layout::kAttachmentMime,
                              cfg_.camera_info_payload.dump_indented());
        const std::string started = iso_utc_now();
        {
            std::lock_guard<std::mutex> lock(s_.text_mutex);
            s_.record_started_iso = started;
        }
        muxer_.set_tag(mkv::layout::kTagSchemaVersion, std::to_string(mkv::layout::kSchemaVersion));
        muxer_.set_tag(mkv::layout::kTagStartedAtIso, started);
        muxer_.set_tag(mkv::layout::kTagCameraName, cfg_.camera_name);
        muxer_.set_tag(mkv::layout::kTagCameraSerial, cfg_.camera_serial);
        muxer_.set_tag(mkv::layout::kTagFpsTarget, fps_tag_text(cfg_.fps_target));
        muxer_.set_tag(mkv::layout::kTagClockDomain, cfg_.clock_domain);
        if (!cfg_.capture_mode_slug.empty()) muxer_.set_tag(mkv::layout::kTagCaptureMode, cfg_.capture_mode_slug);
        muxer_.set_tag(mkv::layout::kTagT0HostMonotonicNs, "0");
        muxer_.set_tag(mkv::layout::kTagT0UnixEpochNs, "0");
    }

    void drain() {
        while (std::optional<RecorderItem> item = s_.queue.try_get()) {
            if (!std::holds_alternative<RecorderStop>(*item)) dispatch(*item);
        }
    }

    void dispatch(const RecorderItem& item) {
        if (const auto* event = std::get_if<MetadataEvent>(&item)) {
            mux_metadata_event(*event);
            return;
        }
        const auto* frame = std::get_if<RawFramePtr>(&item);
        if (!frame || !*frame) throw TypeError("recorder queue item is not a frame");
        in_flight_ = true;
        const bool written = mux_one(**frame);
        in_flight_ = false;
        maybe_emit_initial_camera_state();
        if (written && !muxer_.published()) publish_first_frame();
        maybe_snapshot_camera_state(**frame);
    }

    void anchor(const RawFrame& raw) {
        first_pts_us_ = raw.pts_us;
        s_.first_pts_us = raw.pts_us;
        const std::optional<std::int64_t> anchor = s_.t0_provider ? s_.t0_provider() : std::nullopt;
        if (!anchor) {
            throw RuntimeError(
                "t0_monotonic_ns_provider returned None at first-frame time — source's monotonic anchor is not "
                "yet established");
        }
        std::int64_t t0_mono = 0;
        std::int64_t offset_ns = 0;
        if (__builtin_mul_overflow(raw.pts_us, std::int64_t{1000}, &offset_ns) ||
            __builtin_add_overflow(*anchor, offset_ns, &t0_mono)) {
            throw ValueError("t0_monotonic_ns_provider returned " + std::to_string(*anchor) +
                             ", which with the first frame's pts_us " + std::to_string(raw.pts_us) +
                             " gives a monotonic time beyond 64 bits");
        }
        const std::int64_t t0_utc = utc_now_ns();
        s_.t0_monotonic_ns = t0_mono;
        s_.t0_utc_ns = t0_utc;
        s_.anchored = true;
        muxer_.set_tag(mkv::layout::kTagT0HostMonotonicNs, std::to_string(t0_mono));
        muxer_.set_tag(mkv::layout::kTagT0UnixEpochNs, std::to_string(t0_utc));
    }

    // The bytes to mux for one frame, or nullptr (logged) when the frame must be dropped.
    Payload video_payload(const RawFrame& raw) {
        const log::Logger& logger = recorder_logger();
        if (!raw.payload || raw.payload->size() == 0) {
            logger.warning("empty frame payload (pts_us=%d); dropping frame", raw.pts_us);
            return nullptr;
        }
        if (s_.transcode_yuyv_to_mjpeg) {
            Payload jpeg = jpeg_.encode(*raw.payload);
            if (!jpeg) logger.warning("YUYV→JPEG encode failed; dropping frame");
            return jpeg;
        }
        if (cfg_.source_fourcc == mkv::layout::kFourccYuyv && raw.payload->size() != jpeg_.expected_size()) {
            // A raw frame of another size would shift every later frame of the stream.
            logger.warning("YUYV payload of %d bytes does not match %dx%d (%d bytes); dropping frame",
                           static_cast<std::int64_t>(raw.payload->size()), cfg_.width, cfg_.height,
                           static_cast<std::int64_t>(jpeg_.expected_size()));
            return nullptr;
        }
        return raw.payload;
    }

    // True when the frame went into the file.
    bool mux_one(const RawFrame& raw) {
        if (muxer_.output_failed()) {
            s_.dropped.fetch_add(1);  // the file takes nothing more; the error is in the status
            return false;
        }
        if (!first_pts_us_) {
            std::int64_t offset_ns = 0;
            if (__builtin_mul_overflow(raw.pts_us, std::int64_t{1000}, &offset_ns)) {
                refuse_frame(MuxCause::OutOfRange, raw, "its time cannot anchor the recording");
                return false;
            }
            anchor(raw);
        }
        std::int64_t rel_us = 0;
        if (__builtin_sub_overflow(raw.pts_us, *first_pts_us_, &rel_us) || !mkv::offset_fits(rel_us)) {
            refuse_frame(MuxCause::OutOfRange, raw, "it lies too far from the first frame for the file's timestamps");
            return false;
        }
        if (is_repeat_of_last(raw, rel_us)) return false;  // a replay stepping back resends its last frame
        Payload data = video_payload(raw);
        if (!data) {
            s_.dropped.fetch_add(1);  // fed but not written
            return false;
        }
        try {
            muxer_.write_packet(video_, data, rel_us, true);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (is_interrupt(error)) throw;
            if (!first_mux_error_) first_mux_error_ = error;
            s_.dropped.fetch_add(1);  // refused by the muxer: lost, never counted as written
            if (muxer_.output_failed()) {
                note_write_failure(error);
            } else {
                note_mux_failure(error, rel_us < last_rel_us_ ? MuxCause::Backwards : MuxCause::Refused);
            }
            return false;
        }
        last_payload_ = raw.payload;
        last_rel_us_ = rel_us;
        s_.frames_written.fetch_add(1);
        s_.bytes_written.fetch_add(static_cast<std::int64_t>(data->size()));
        if (rel_us > s_.duration_us.load()) s_.duration_us = rel_us;
        return true;
    }

    // The same time and the same bytes as the frame written last.
    bool is_repeat_of_last(const RawFrame& raw, std::int64_t rel_us) const {
        if (!last_payload_ || !raw.payload || rel_us != last_rel_us_) return false;
        const ByteBuffer& a = *last_payload_;
        const ByteBuffer& b = *raw.payload;
        return &a == &b || a.bytes() == b.bytes();
    }

    // The recording replaces what was at the path once its first frame is on the disk.
    void publish_first_frame() {
        try {
            muxer_.publish();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (!muxer_.output_failed()) throw;  // the rename failed: the writer fails, the data is kept
            note_write_failure(error);
        }
    }

    enum class MuxCause { Backwards, OutOfRange, Refused, Count };

    void refuse_frame(MuxCause cause, const RawFrame& raw, const char* why) {
        s_.dropped.fetch_add(1);
        note_mux_failure(std::make_exception_ptr(ValueError("frame pts_us " + std::to_string(raw.pts_us) +
                                                             " cannot be recorded: " + why)),
                         cause);
    }

    // One line per cause as it first happens; the count when the recording ends.
    void note_mux_failure(const std::exception_ptr& error, MuxCause cause) {
        if (mux_failures_[static_cast<int>(cause)]++ == 0) recorder_logger().exception(log::ERROR, error, "mux failed");
    }

    void log_mux_failure_counts() {
        static constexpr const char* kCauseText[] = {"timestamp before the previous frame's",
                                                     "timestamp beyond the file's range", "refused by the muxer"};
        for (int cause = 0; cause < static_cast<int>(MuxCause::Count); ++cause) {
            if (mux_failures_[cause] > 1) {
                recorder_logger().error("mux failed for %d frames in all (%s); they are not in %s",
                                        mux_failures_[cause], kCauseText[cause], cfg_.path);
            }
        }
    }

    // A write to the file failed (a full disk): the error shows in the status at once, and nothing
    // more goes to the file.
    void note_write_failure(const std::exception_ptr& error) {
        if (!write_failure_logged_) {
            write_failure_logged_ = true;
            if (!s_.get_error()) s_.set_error(crash_text(error));
            recorder_logger().exception(log::ERROR, error, "mux failed");
            recorder_logger().error("writing %s failed; the recording keeps what reached the disk and drops every "
                                    "later frame", cfg_.path);
        }
    }

    // After a failed write the counters say what the file at the path replays: a cluster cut by the
    // failure holds fewer frames than were handed to the muxer.
    void count_what_the_file_holds() {
        std::int64_t frames = 0, bytes = 0, duration = 0;
        if (muxer_.published()) {
            try {
                mkv::Demuxer file(cfg_.path);
                const int video = file.first_video_stream();
                file.select_streams({video});
                while (auto packet = file.read()) {
                    if (packet->stream_index() != video || packet->is_flush()) continue;
                    ++frames;
                    bytes += static_cast<std::int64_t>(packet->size());
                    duration = std::max(duration, mkv::ticks_to_us(*packet->pts(), packet->time_base()));
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // The file ends in the cut: what was read so far is what a replay gets.
            }
        }
        const std::int64_t lost = s_.frames_written.load() - frames;
        if (lost > 0) s_.dropped.fetch_add(lost);
        s_.frames_written = frames;
        s_.bytes_written = bytes;
        s_.duration_us = duration;
    }

    void mux_metadata_event(const MetadataEvent& evt) {
        if (!first_pts_us_) {
            recorder_logger().warning("metadata event before first frame; dropped (no PTS anchor)");
            s_.metadata_dropped.fetch_add(1);
            return;
        }
        const int stream = evt.track == mkv::layout::kCalTrackTitle ? cal_stream_ : state_stream_;
        std::int64_t rel_us = 0;
        if (__builtin_sub_overflow(evt.pts_us, *first_pts_us_, &rel_us)) {
            rel_us = evt.pts_us < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
        mux_metadata_blob(stream, rel_us, evt.payload);
    }

    // A metadata track starts at file time zero and never goes back: the container keeps no time
    // before the first frame, and a replay applies the last entry at or before a frame in file order.
    // An entry stamped earlier (the worker lags behind the frames) goes in at the track's latest
    // offset, after the entries written before it, so the last one written is in effect there.
    void mux_metadata_blob(int stream, std::int64_t rel_us, const Payload& payload) {
        std::int64_t& latest = metadata_offset_[stream == cal_stream_ ? 0 : 1];
        if (rel_us < latest) {
            log::throttle().log_exception(
                recorder_logger(), "recorder.metadata_before." + cfg_.path, nullptr,
                "%s entry stamped %d us from the first frame is written at offset %d us (a track keeps its written "
                "order and no time before the first frame)",
                {log::arg(stream == cal_stream_ ? mkv::layout::kCalTrackTitle : mkv::layout::kStateTrackTitle),
                 log::arg(rel_us), log::arg(latest)});
            rel_us = latest;
        }
        latest = rel_us;
        if (muxer_.output_failed()) return;
        logging_failure(recorder_logger(), log::ERROR, "metadata mux failed (non-fatal)", [&] {
            try {
                muxer_.write_packet(stream, payload, rel_us, false, mkv::layout::kSubtitleDurationUs);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                if (muxer_.output_failed()) note_write_failure(std::current_exception());
                throw;
            }
        });
    }

    void maybe_emit_initial_camera_state() {
        if (!seed_) return;
        const Json seed = std::move(*seed_);
        seed_.reset();
        if (is_empty_state(seed)) return;
        mux_metadata_blob(state_stream_, 0, json_payload(seed));
    }

    void maybe_snapshot_camera_state(const RawFrame& raw) {
        const Clock::time_point now = Clock::now();
        const auto period = seconds_to_timeout(s_.timings.camera_state_period_s);
        if (last_snapshot_ && now - *last_snapshot_ < period) return;
        last_snapshot_ = now;
        Json snapshot;
        if (!logging_failure(recorder_logger(), log::ERROR, "camera_controls_provider raised", [&] {
                if (s_.camera_state_provider) snapshot = s_.camera_state_provider();
            }))
            return;
        if (is_empty_state(snapshot) || !first_pts_us_) return;
        if (const std::string problem = camera_state_problem(snapshot); !problem.empty()) {
            log::throttle().log(recorder_logger(), "recorder.camera_state." + cfg_.path,
                                "camera_controls_provider returned a snapshot the recording cannot hold (%s); "
                                "not written",
                                {log::arg(problem)}, log::ERROR);
            return;
        }
        mux_metadata_blob(state_stream_, raw.pts_us - *first_pts_us_, json_payload(snapshot));
    }

    RecorderShared& s_;
    const MkvRecorderConfig& cfg_;
    mkv::MkvMuxer muxer_;
    YuyvJpegEncoder jpeg_;
    int video_ = -1;
    int cal_stream_ = -1;
    int state_stream_ = -1;
    std::optional<std::int64_t> first_pts_us_;
    std::exception_ptr first_mux_error_;
    Payload last_payload_;        // the frame written last, and its offset
    std::int64_t last_rel_us_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t mux_failures_[static_cast<int>(MuxCause::Count)] = {};
    bool write_failure_logged_ = false;
    std::int64_t metadata_offset_[2] = {0, 0};  // latest offset written on the calibration, camera_state track
    bool in_flight_ = false;     // a frame is being written
    std::optional<Json> seed_;
    std::optional<Clock::time_point> last_snapshot_;
};

}  // namespace

void run_recorder_writer(const std::shared_ptr<RecorderShared>& shared) {
    RecorderWriter writer(*shared);
    writer.run();
}

}  // namespace zavo::pipeline
