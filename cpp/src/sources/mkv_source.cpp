/*
 * Replays a recorded Matroska file through the interface of a live camera. Construction probes the
 * file for its base calibration, capture mode and length; open() then resets the state, reads tags
 * and recorded histories, indexes the frames if asked, publishes the container and, in realtime
 * mode, starts the pump thread. A grab needs an open source and takes its frame from the pump or
 * reads the container itself. The pump thread shares ownership of the state, so a pump abandoned
 * by close() can outlive the source. Separate mutexes guard descriptive fields, calibration,
 * container and thread handle, and the code here takes them one at a time.
 */
#include "zavo/sources/mkv_source.hpp"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>

#include "mkv_state.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/mkv/timestamps.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/file_kind.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::sources {

namespace {

// Python's idea of truth: a missing key, null, false, zero, an empty string and an empty container
// all count as false. describe_camera() relies on it so that an empty entry does not override a
// tag.
bool truthy(const Json* value) {
    if (!value) return false;
    if (value->is_null()) return false;
    if (value->is_bool()) return value->as_bool();
    if (value->is_int()) return value->as_int() != 0;
    if (value->is_float()) return value->as_double() != 0.0;
    if (value->is_string()) return !value->as_string().empty();
    if (value->is_array()) return !value->as_array().empty();
    return !value->as_object().empty();
}

// The text a truthy identity entry contributes ("sku", "model_name", serials).
std::string as_text(const Json& value) {
    // Strings go in without JSON quotes; other values as compact JSON, so a serial stored as the
    // number 1234 becomes the text 1234.
    if (value.is_string()) return value.as_string();
    return value.dump_compact();
}

// "/rec/a.mkv" gives "a.mkv"; a path without a slash comes back whole.
std::string file_name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Exact, case-sensitive match; the first of duplicate keys wins. The result points into `tags` and
// is valid only as long as they are.
const std::string* find_tag(const mkv::Tags& tags, const std::string& key) {
    for (const auto& [k, v] : tags) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A text tag as stored, with bytes that are not UTF-8 replaced, or `fallback` when absent.
std::string text_tag(const mkv::Tags& tags, const std::string& key, const std::string& fallback) {
    const std::string* value = find_tag(tags, key);
    // A tag that is present but empty gives the empty string, not the fallback.
    return value ? valid_utf8(*value) : fallback;
}

// A FIFO, a device or a folder at the path would block the demuxer for good or never be a recording.
void require_recording_file(const std::string& path) {
    if (const auto kind = non_regular_file_kind(path))
        throw ValueError("MkvSource path must name a recording file; " + py_repr(path) + " is " + *kind +
                         "; pass the path of a .mkv file");
}

// The demuxer of `path`. libav reports a recording cut short in its header as EIO, which would
// read like a failing disk: the error keeps its type and errno and says what it means here.
std::unique_ptr<mkv::Demuxer> open_recording(const std::string& path) {
    // Has to come before the Demuxer is constructed, which could block on such a path. It is
    // repeated at each open because the path may lead to something else by then.
    require_recording_file(path);
    try {
        return std::make_unique<mkv::Demuxer>(path);
    } catch (const OSError& e) {
        // Other errors, such as a missing file, go on unchanged.
        if (e.error_number() != EIO) throw;
        throw OSError(EIO, std::string(e.what()) + " — the recording is truncated or corrupt", e.filename());
    }
}

// Why a step has no frame index to go by: none was built, or the file holds no complete frame.
RuntimeError no_frame_index(const char* step, bool index_built, const std::string& path) {
    std::string text = std::string(step) + " requires build_frame_index=True at open()";
    if (index_built)
        text += ": it was True, but " + py_repr(path) +
                " holds no complete video frame (its frame index is empty: the recording has no frames, or was cut "
                "inside its first), so there is nothing to step to; replay an intact recording";
    else
        text += "; to step through frames, replay with MkvSource(path, build_frame_index=True)";
    return RuntimeError(text);
}

}  // namespace

const std::vector<std::string>& valid_replay_modes() {
    static const auto& modes = immortal(std::vector<std::string>{"realtime", "every_frame"});
    return modes;
}

// The first rule that fits decides: the MJPEG codec whatever its tag, raw video with the expected
// tag, any other tag, then the codec name. A codec "h264" without a tag gives "H264", and with
// neither the result is "UNKNOWN".
std::string MkvSource::derive_fourcc(const mkv::StreamInfo& stream) {
    std::string codec = stream.codec_name;
    // The parameter is unsigned char because std::tolower and std::toupper are undefined for
    // negative values, which a plain char above 127 can have.
    std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string tag = stream.codec_tag;
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::toupper(c); });
    if (codec == mkv::layout::kMjpegCodec) return mkv::layout::kFourccMjpg;
    // Raw video is recognised only together with its tag, as the codec name alone does not tell
    // the pixel layout.
    if (codec == mkv::layout::kRawCodec && tag == mkv::layout::kRawCodecTag) return mkv::layout::kFourccYuyv;
    if (!tag.empty()) return tag;
    std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::toupper(c); });
    return codec.empty() ? std::string("UNKNOWN") : codec;
}

bool MkvSource::decodable_fourcc(const std::string& fourcc) {
    return fourcc == mkv::layout::kFourccMjpg || fourcc == mkv::layout::kFourccYuyv;
}

// Throws for an unknown mode or a path that is not a regular file. A regular file that fails to
// open does not throw: the error is logged and kept for preload_error().
MkvSource::MkvSource(std::string path, std::string replay_mode, bool loop, bool build_frame_index,
                     CalibrationBuilder builder, MkvTimeouts timeouts) {
    const auto& modes = valid_replay_modes();
    if (std::find(modes.begin(), modes.end(), replay_mode) == modes.end()) {
        throw ValueError("replay_mode must be one of " + py_repr_str_tuple(modes) + "; got " + py_repr(replay_mode));
    }
    // Checked here as well because preload_base_calibration() would only record the same error
    // instead of throwing it.
    require_recording_file(path);
    state_ = std::make_shared<State>();
    state_->path = std::move(path);
    state_->replay_mode = std::move(replay_mode);
    state_->loop = loop;
    state_->build_frame_index = build_frame_index;
    state_->builder = std::move(builder);
    set_timeouts(timeouts);
    // Comes last, since it reads the path and the builder from the state.
    state_->preload_base_calibration();
}

// An exception that left a destructor would end the process, so a failed close is logged instead.
// The wait for the pump is bounded by pump_join_s.
MkvSource::~MkvSource() {
    try {
        state_->close(state_->pump_join_s.load());
    } catch (...) {
        mkv_source_logger().exception(log::ERROR, std::current_exception(), "MkvSource: close on destruction failed");
    }
}

// The waits load these values afresh, so a change during a replay takes effect from the next wait
// on.
void MkvSource::set_timeouts(const MkvTimeouts& timeouts) {
    state_->pump_join_s = timeouts.pump_join_s;
    state_->pause_poll_s = timeouts.pause_poll_s;
    state_->max_pace_sleep_s = timeouts.max_pace_sleep_s;
}


// Opens the file with a demuxer of its own, takes what is needed before open() and drops it again.
// A recording without a usable calibration is not refused: the reason goes to preload_error(), and
// the frames can still be replayed.
void MkvSource::State::preload_base_calibration() {
    const auto& logger = mkv_source_logger();
    std::unique_ptr<mkv::Demuxer> temp;
    try {
        temp = open_recording(path);
    } catch (...) {
        logger.exception(log::ERROR, std::current_exception(), "MkvSource: cannot open %s for metadata pre-load", path);
        std::lock_guard<std::mutex> lock(info_mutex);
        preload_error = std::current_exception();
        return;
    }
    const auto blobs = read_attachment_blobs(*temp);
    // The capture mode says whether frames hold one eye or two: known before open(), so a pipeline
    // built on the source splits its frames right.
    const std::string slug = text_tag(temp->tags(), mkv::layout::kTagCaptureMode, "");
    // The length too, so that seeks by fraction and their clamping need no open() first.
    const std::int64_t duration = temp->duration_us().value_or(0);
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        mode_slug = slug;
        duration_us = duration;
    }
    // The file is closed before the JSON is parsed and the caller's builder runs.
    temp.reset();
    auto parsed = parse_attachment_json(blobs, mkv::layout::kAttachmentName);
    CalibrationPtr base;
    // Why the recording gives no calibration, for the error of a pipeline built on it.
    std::string why;
    const std::string attachment = std::string("\"") + mkv::layout::kAttachmentName + "\" attachment";
    // Presence is tested first, so a missing attachment is not reported as an unreadable one.
    if (!blobs.count(mkv::layout::kAttachmentName)) {
        why = "it has no " + attachment;
    } else if (!parsed) {
        why = "its " + attachment + " is not UTF-8 JSON";
    } else if (!parsed->is_object()) {
        logger.warning(std::string("embedded ") + mkv::layout::kAttachmentName + " is not a JSON object; ignored");
        why = "its " + attachment + " is not a JSON object";
        // Skips the block below, so embedded_camera_info is not set from a value that is no
        // object.
        parsed.reset();
    }
    if (parsed) {
        auto info_json = std::make_shared<const Json>(std::move(*parsed));
        {
            std::lock_guard<std::mutex> lock(info_mutex);
            // Stored even if the calibration turns out missing or rejected, because
            // describe_camera() takes the camera's identity from it.
            embedded_camera_info = info_json;
        }
        const Json* block = info_json->find("base_calibration");
        if (block && block->is_object()) {
            // Without a builder the block is left alone: the base calibration stays null and no
            // error is recorded.
            if (builder) {
                if (auto error = non_fatal_failure([&] { base = builder(*block); })) {
                    logger.exception(log::ERROR, error, "base calibration failed to deserialize");
                    why = "its \"base_calibration\" was rejected (" + describe_exception(error) + ")";
                    base.reset();
                }
            }
        } else {
            logger.error("embedded camera_info has no base_calibration block");
            why = "its " + attachment + " has no \"base_calibration\" dict";
        }
    }
    if (!why.empty()) {
        std::lock_guard<std::mutex> lock(info_mutex);
        preload_error = std::make_exception_ptr(ValueError(
            "MkvSource(" + py_repr(path) + ") has no calibration: " + why +
            "; a pipeline needs a recording whose " + attachment +
            " holds a \"base_calibration\" dict (as Calibration.to_dict() gives it), such as the kit's recorder "
            "writes"));
    }
    // Declared outside the locked block, so the calibrations replaced here are released after the
    // mutex.
    CalibrationPtr previous_base, previous_active;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        previous_base = std::exchange(base_calibration, base);
        // Both start out as the same calibration; the active one moves on as frames are emitted.
        previous_active = std::exchange(active_calibration, base);
    }
}

// A second open() (after a failed one, or on an open source) starts from a clean state.
void MkvSource::State::reset_for_open(const SliceHook& between_slices) {
    // Comes first, so the old pump is told to stop before the fields it writes are reset. What the
    // constructor found, such as the base calibration and preload_error, is kept.
    close(pump_join_s.load(), between_slices);
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        // New empty objects take the place of the old ones, so a reader that still holds an old
        // history or index sees it unchanged.
        cal_history = std::make_shared<const History>();
        camera_state_history = std::make_shared<const History>();
        frame_pts = std::make_shared<const std::vector<std::int64_t>>();
        next_idx = -1;
        current_idx = -1;  // the container starts at the first frame: a step forward goes to it
        // last_emitted_pts_us keeps its value from the previous replay; -1 here stops goes_back()
        // from measuring the first new frame against it.
        emit_generation = -1;
        embedded_camera_controls.reset();
        info.reset();
    }
    // The cache is keyed by Json address, which says nothing about a payload of the next open(),
    // so it is emptied along with the histories. The old entries are destroyed after the lock is
    // released.
    std::map<const Json*, CacheEntry> old_cache;
    std::shared_ptr<const Json> old_state;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        old_cache.swap(calibration_cache);
        old_state = std::exchange(current_camera_state, std::make_shared<const Json>(Json::object()));
    }
    // With the old anchor the new pump would measure its first frames against the clock of the
    // previous replay.
    reset_pacing_anchor();
    // A frame left over from the previous replay must not answer the first grab.
    pump.clear_slot();
}

// Missing tags fall back to defaults: zero for the two start times, 30 for the frame rate and
// "linux_monotonic" for the clock.
void MkvSource::State::read_tags(mkv::Demuxer& demuxer) {
    // A local copy, which the pointers from find_tag() below point into.
    const mkv::Tags tags = demuxer.tags();
    std::lock_guard<std::mutex> lock(info_mutex);
    t0_monotonic_ns = parse_int_tag(find_tag(tags, mkv::layout::kTagT0HostMonotonicNs), 0);
    t0_utc_ns = parse_int_tag(find_tag(tags, mkv::layout::kTagT0UnixEpochNs), 0);
    clock_domain = text_tag(tags, mkv::layout::kTagClockDomain, "linux_monotonic");
    camera_name = text_tag(tags, mkv::layout::kTagCameraName, "");
    camera_serial = text_tag(tags, mkv::layout::kTagCameraSerial, "");
    mode_slug = text_tag(tags, mkv::layout::kTagCaptureMode, "");
    fps_target = parse_float_tag(find_tag(tags, mkv::layout::kTagFpsTarget), 30.0);
}

// Reads the whole recording once, so the time open() takes grows with its length. The position of
// an entry is the frame index that seeks and steps use.
void MkvSource::State::build_index(mkv::Demuxer& demuxer) {
    auto index = std::make_shared<std::vector<std::int64_t>>();
    demuxer.select_streams({video_stream});
    while (auto packet = demuxer.read()) {
        if (packet->stream_index() != video_stream) continue;
        const auto pts = packet->pts();
        // A packet without a timestamp or data is no frame to step to; counting it would shift the
        // index of each frame after it.
        if (!pts || packet->size() == 0) continue;
        index->push_back(mkv::ticks_to_us(*pts, video_time_base));
    }
    // Taken before the vector is moved away, because the log line below still needs it.
    const std::size_t count = index->size();
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        frame_pts = std::move(index);
    }
    // The pass left the demuxer at the end; without the rewind the replay would start there.
    logging_failure(mkv_source_logger(), log::ERROR, "rewind after frame-index build failed",
                    [&] { demuxer.seek(video_stream, 0); });
    mkv_source_logger().info("indexed %d frames in %s", count, path);
}

// The recording's video stream: its index, time base and fourcc; a ValueError for a file without one
// or with a video the replay cannot decode. Returns the frame size (0 where the stream gives none).
std::pair<int, int> MkvSource::State::adopt_video_stream(const mkv::Demuxer& demuxer) {
    const int video = demuxer.first_video_stream();
    if (video < 0) throw ValueError("no video stream in " + path + "; is it a recording made by the kit?");
    const mkv::StreamInfo& stream = demuxer.streams()[static_cast<std::size_t>(video)];
    // Set before the other passes of open(), which select and seek by this stream and convert with
    // its time base.
    video_stream = video;
    video_time_base = stream.time_base;
    const std::string derived_fourcc = derive_fourcc(stream);
    {
        // Stored before the check below, so fourcc() still names the format when open() refuses
        // it.
        std::lock_guard<std::mutex> lock(info_mutex);
        fourcc = derived_fourcc;
    }
    if (!decodable_fourcc(derived_fourcc)) {
        throw ValueError("cannot replay " + path + ": its video is " + derived_fourcc + " (codec " +
                         py_repr(stream.codec_name) + "); MkvSource replays MJPG and YUYV recordings, as the kit's "
                         "recorder writes them; convert the video to MJPEG first");
    }
    return {std::max(stream.width, 0), std::max(stream.height, 0)};
}

// The recorded calibration and camera-state histories; the replay starts from the base calibration
// and the first recorded camera state.
void MkvSource::State::load_histories(mkv::Demuxer& demuxer) {
    // Results come in the order of the titles asked for: entry 0 is the calibration track, entry 1
    // the camera state.
    Histories histories = read_subtitle_tracks(demuxer, {mkv::layout::kCalTrackTitle, mkv::layout::kStateTrackTitle});
    auto cal = std::make_shared<const History>(std::move(histories[0].second));
    auto states = std::make_shared<const History>(std::move(histories[1].second));
    // Collecting the subtitle tracks moved the demuxer on. The index pass and the replay both need
    // the video stream from its start.
    logging_failure(mkv_source_logger(), log::ERROR, "rewind after subtitle demux failed", [&] {
        demuxer.select_streams({video_stream});
        demuxer.seek(video_stream, 0);
    });
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        cal_history = cal;
        camera_state_history = states;
        // The first recorded state doubles as the camera controls snapshot; it is null when the
        // recording has no states.
        embedded_camera_controls = states->empty() ? nullptr : states->front().payload;
    }
    CalibrationPtr previous;
    std::shared_ptr<const Json> previous_state;  // both released after the lock
    // Declared after the two locals above on purpose: destruction runs in reverse order, so the
    // mutex is released before the old objects are.
    std::lock_guard<std::mutex> lock(calibration_mutex);
    // On a second open() this takes the replay back from the calibration the previous one had
    // reached.
    previous = std::exchange(active_calibration, base_calibration);
    if (!states->empty())
        previous_state = std::exchange(current_camera_state, std::make_shared<const Json>(*states->front().payload));
}

// The replayed camera as the tags name it, overridden by the identity in the embedded camera info.
CameraInfo MkvSource::State::describe_camera(int width, int height) {
    std::shared_ptr<const Json> embedded;
    std::string name, serial;
    std::optional<std::string> sku;
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        embedded = embedded_camera_info;
        // Without a name tag the file name stands in, so "/rec/a.mkv" shows up as "a.mkv".
        name = camera_name.empty() ? file_name_of(path) : camera_name;
        serial = camera_serial;
    }
    if (embedded && embedded->is_object() && !embedded->as_object().empty()) {
        if (const Json* v = embedded->find("sku"); truthy(v)) sku = as_text(*v);
        if (const Json* v = embedded->find("model_name"); truthy(v)) name = as_text(*v);
        // The first truthy key wins. With {"serial": "", "camera_serial": 1234} the empty entry is
        // passed over and the serial becomes "1234"; if none is truthy, the one from the tag
        // stays.
        for (const char* key : {"serial", "camera_serial", "serial_number"}) {
            if (const Json* v = embedded->find(key); truthy(v)) {
                serial = as_text(*v);
                break;
            }
        }
    }
    // Taken again because fps_target, clock_domain and info belong to the same mutex.
    std::lock_guard<std::mutex> lock(info_mutex);
    info = CameraInfo{path, name, serial, width, height, fps_target, false, clock_domain, sku};
    return *info;
}

void MkvSource::State::start_realtime_pump() {
    // The run token exists before the thread does, and the thread keeps this token, so a stop
    // reaches the run it was meant for and not a later one.
    const FramePump::RunToken run_stop = pump.start_run();
    auto self = shared_from_this();
    auto body = [self, run_stop]() mutable {
        // Moves the reference into a local, so the thread lets go of the state when the body
        // returns, however long the callable itself is kept.
        auto state = std::move(self);
        state->pump_loop(run_stop);
    };
    std::shared_ptr<ThreadHandle> handle = start_thread("zavo-mkv-pump", std::move(body));
    {
        std::lock_guard<std::mutex> lock(pump_thread_mutex);
        // Published for close(), which takes it out again to join the thread.
        pump_thread = std::move(handle);
    }
    register_stoppable(shared_from_this());  // weakly held; the atexit hook stops the pump
}

// Works on a local demuxer until everything has been read. If a step before publication throws,
// the demuxer is dropped and the source stays closed, since reset_for_open() has already closed
// it.
CameraInfo MkvSource::State::open(const SliceHook& between_slices) {
    reset_for_open(between_slices);
    auto demuxer = open_recording(path);
    // Goes before the other passes, which depend on the stream index it stores.
    const auto [width, height] = adopt_video_stream(*demuxer);
    read_tags(*demuxer);
    // The passes below use the new container before it is published for grabs, seeks and close.
    load_histories(*demuxer);
    const std::int64_t duration_value = demuxer->duration_us().value_or(0);
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        duration_us = duration_value;
    }
    if (build_frame_index) build_index(*demuxer);
    // Whatever the passes above left selected, the replay reads the video stream alone.
    demuxer->select_streams({video_stream});
    const CameraInfo camera_info = describe_camera(width, height);
    {
        // Container and flag change under one lock, so code holding it sees them agree.
        std::lock_guard<std::mutex> lock(pump_state_mutex);
        container = std::move(demuxer);
        open_flag = true;
    }
    // Only now, because read_for_pump() ends the run when it finds no container.
    if (replay_mode == "realtime") start_realtime_pump();

    // Rounds to a tenth of a second: 12345678 us is 12.345678 s, scaled to 123.45678, rounded to
    // 123 and logged as 12.3.
    const double duration_s = std::nearbyint(static_cast<double>(duration_value) / 1000000.0 * 10.0) / 10.0;
    log::log_step(mkv_source_logger(), "replay-open", {},
                  {{"file", log::arg(path)},
                   {"duration_s", log::arg(duration_s)},
                   {"frames", log::arg(static_cast<std::int64_t>(index()->size()))},
                   {"mode", log::arg(replay_mode)},
                   {"size", log::arg(std::to_string(width) + "x" + std::to_string(height))},
                   {"sku", log::arg(camera_info.sku ? *camera_info.sku : std::string("-"))}});
    return camera_info;
}

// Can be called on a source that is not open: it then finds neither a container nor a thread
// handle. The order matters: signal the stop, take the container away, then wait for the thread.
void MkvSource::State::close(double join_timeout_s, const SliceHook& between_slices) {
    pump.stop_run();
    {
        std::unique_ptr<mkv::Demuxer> closing;
        {
            // Waits for a read in progress, so the container is not closed in the middle of it.
            std::lock_guard<std::mutex> lock(pump_state_mutex);
            open_flag = false;
            closing = std::move(container);
            if (closing) closing->close();
        }
    }
    // Taken out under the lock, joined and dropped outside it: two closers never share a handle.
    std::shared_ptr<ThreadHandle> handle;
    {
        std::lock_guard<std::mutex> lock(pump_thread_mutex);
        handle = std::move(pump_thread);
    }
    // A pump that does not end in time is abandoned: it shares this state and ends at its next stop test.
    try {
        join_or_abandon(handle, seconds_to_timeout(join_timeout_s), {}, between_slices);
    } catch (...) {
        // An interrupted wait leaves the pump to this state again, for a later close() to join.
        std::lock_guard<std::mutex> lock(pump_thread_mutex);
        // Put back only into an empty slot; a run started meanwhile keeps its own handle.
        if (!pump_thread) pump_thread = std::move(handle);
        throw;
    }
}

// Tells the state at this moment only. Another thread may close right after, which is why
// grab_synchronous() tests the container again under its lock.
void MkvSource::State::require_open() const {
    if (!open_flag.load()) throw RuntimeError("MkvSource not open");
}

// ---- public forwarding ----

CameraInfo MkvSource::open() { return state_->open(); }
CameraInfo MkvSource::open(const SliceHook& between_slices) { return state_->open(between_slices); }
void MkvSource::close() { state_->close(state_->pump_join_s.load()); }
void MkvSource::close(double join_timeout_s, const SliceHook& between_slices) {
    state_->close(join_timeout_s, between_slices);
}
RawFramePtr MkvSource::grab(double timeout_s) {
    // NaN compares false with every limit and has no value in nanoseconds, so it is refused before
    // the conversion.
    if (std::isnan(timeout_s)) throw ValueError("grab timeout must be a number of seconds or None, not NaN");
    return grab(seconds_to_timeout(timeout_s), {});
}
RawFramePtr MkvSource::grab(std::chrono::nanoseconds timeout, const std::function<void()>& between_slices) {
    state_->require_open();
    // The mode chosen at construction decides who reads: the pump thread in realtime mode, the
    // calling thread otherwise.
    if (state_->replay_mode == "realtime") return state_->grab_from_pump(timeout, between_slices);
    return state_->grab_synchronous(timeout, between_slices);
}

PumpStats MkvSource::get_pump_stats() {
    // There is no pump to count in this mode, so the answer is constant.
    if (state_->replay_mode != "realtime") return {1, 0};
    return state_->pump.take_stats();
}

std::string MkvSource::fourcc() const { return state_->info_field(&State::fourcc); }

void MkvSource::add_fanout(const FanoutPtr& cb) { state_->pump.add_fanout(cb); }
void MkvSource::remove_fanout(const FanoutPtr& cb) { state_->pump.remove_fanout(cb); }
std::vector<FanoutPtr> MkvSource::fanout_callbacks() const { return state_->pump.fanout_callbacks(); }

std::optional<std::string> MkvSource::mode_slug() const {
    std::lock_guard<std::mutex> lock(state_->info_mutex);
    // An empty slug means the recording has no capture mode tag, or that the file could not be
    // opened.
    if (state_->mode_slug.empty()) return std::nullopt;
    return state_->mode_slug;
}

bool MkvSource::is_paused() const { return state_->paused.load(); }

void MkvSource::pause() {
    // The flag is set before the slot is cleared; the other way round the pump could fill the slot
    // again in between.
    state_->paused = true;
    state_->pump.clear_slot();
}

void MkvSource::resume() {
    state_->paused = false;
    // Time spent paused must not count as delay. After a pause of 5 s the old anchor would make
    // the next frames look 5 s late, and they would go out without waiting until the replay had
    // caught up.
    state_->reset_pacing_anchor();
}

void MkvSource::seek_relative_us(double pts_us) { state_->seek_relative_us(pts_us); }
void MkvSource::seek_to_frame_idx(std::int64_t idx) { state_->seek_to_frame_idx(idx); }

// Needs the frame index, and moves by seeking to the entry after the current one. After open()
// current_idx is -1, so the first step goes to frame 0.
void MkvSource::step_one_forward() {
    state_->require_open();
    const auto index = state_->index();
    if (index->empty()) throw no_frame_index("step_one_forward", state_->build_frame_index, state_->path);
    const std::int64_t target = state_->current_idx.load() + 1;
    // With 3 frames and current_idx 2 the target is 3, past the end: the position stays and no
    // error is raised.
    if (target >= static_cast<std::int64_t>(index->size())) {
        mkv_source_logger().debug("step_one_forward: already at last frame");
        return;
    }
    state_->seek_to_frame_idx(target);
}

void MkvSource::step_one_backward() {
    state_->require_open();
    const auto index = state_->index();
    if (index->empty()) throw no_frame_index("step_one_backward", state_->build_frame_index, state_->path);
    const std::int64_t current = state_->current_idx.load();
    // Covers both the first frame and -1, where no frame has been matched yet.
    if (current <= 0) {
        mkv_source_logger().debug("step_one_backward: already at first frame");
        return;
    }
    state_->seek_to_frame_idx(current - 1);
}

// Available from construction on if the file could be opened; 0 means the container gave no
// length.
std::optional<std::int64_t> MkvSource::duration_us() const { return state_->info_field(&State::duration_us); }
std::optional<std::int64_t> MkvSource::t0_monotonic_ns() const { return state_->info_field(&State::t0_monotonic_ns); }
std::optional<std::int64_t> MkvSource::t0_utc_ns() const { return state_->info_field(&State::t0_utc_ns); }
CalibrationPtr MkvSource::base_calibration() const { return state_->calibration_field(&State::base_calibration); }
CalibrationPtr MkvSource::active_calibration() const { return state_->calibration_field(&State::active_calibration); }
std::optional<CameraInfo> MkvSource::last_info() const { return state_->info_field(&State::info); }

const std::string& MkvSource::path() const { return state_->path; }
const std::string& MkvSource::replay_mode() const { return state_->replay_mode; }
bool MkvSource::loop() const { return state_->loop; }
bool MkvSource::build_frame_index() const { return state_->build_frame_index; }
bool MkvSource::is_open() const { return state_->open_flag.load(); }
std::string MkvSource::clock_domain() const { return state_->info_field(&State::clock_domain); }
std::string MkvSource::camera_name() const { return state_->info_field(&State::camera_name); }
std::string MkvSource::camera_serial() const { return state_->info_field(&State::camera_serial); }
double MkvSource::fps_target() const { return state_->info_field(&State::fps_target); }
// Set during construction; a later open() does not clear it.
std::exception_ptr MkvSource::preload_error() const { return state_->info_field(&State::preload_error); }

std::shared_ptr<const Json> MkvSource::embedded_camera_info() const {
    return state_->info_field(&State::embedded_camera_info);
}
std::shared_ptr<const Json> MkvSource::camera_controls_snapshot() const {
    return state_->info_field(&State::embedded_camera_controls);
}
std::shared_ptr<const Json> MkvSource::current_camera_state() const {
    return state_->calibration_field(&State::current_camera_state);
}
std::shared_ptr<const History> MkvSource::calibration_history() const {
    return state_->info_field(&State::cal_history);
}
std::shared_ptr<const History> MkvSource::camera_state_history() const {
    return state_->info_field(&State::camera_state_history);
}
// Copies the whole index, so each call costs in proportion to the number of frames.
std::vector<std::int64_t> MkvSource::frame_pts() const { return *state_->index(); }
std::int64_t MkvSource::current_idx() const { return state_->current_idx.load(); }
std::int64_t MkvSource::last_emitted_pts_us() const { return state_->last_emitted_pts_us.load(); }
std::int64_t MkvSource::sequence() const { return state_->sequence.load(); }
std::int64_t MkvSource::demux_generation() const { return state_->demux_generation.load(); }
bool MkvSource::pump_exited() const {
    return state_->pump.exited();
}
// Asks the thread handle, whereas pump_exited() reports the mark that pump_loop() sets as it ends.
// close() takes the handle out, so an abandoned pump is no longer seen here.
bool MkvSource::pump_alive() const {
    const auto handle = state_->pump_handle();
    return handle && handle->is_alive();
}
std::shared_ptr<const ThreadHandle> MkvSource::pump_thread() const { return state_->pump_handle(); }
std::size_t MkvSource::calibration_cache_size() const {
    // Locks directly because the size has to be read under the mutex, without copying the map.
    std::lock_guard<std::mutex> lock(state_->calibration_mutex);
    return state_->calibration_cache.size();
}
// Runs by hand the same step that packet_to_raw() makes for each frame it emits.
void MkvSource::advance_calibration_to(std::int64_t pts_us) { state_->advance_calibration_to(pts_us); }
void MkvSource::advance_camera_state_to(std::int64_t pts_us) { state_->advance_camera_state_to(pts_us); }

}  // namespace zavo::sources
