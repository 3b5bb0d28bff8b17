/*
 * Runs one recording into one file with a writer thread of its own. The caller's thread checks the
 * configuration, claims the path and starts the writer, then passes it frames and metadata through
 * a queue that refuses items instead of blocking. Caller and writer meet in RecorderShared, which
 * both hold by shared pointer, so it can outlive the MkvRecorder. The layout may be set until
 * start(); after that come feed() and queue_metadata(), and stop() runs begin_stop(),
 * wait_writer() and finish_stop() in that order. A recorder that has started successfully cannot
 * be started again.
 */
#include "zavo/pipeline/recorder.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "zavo/common/errors.hpp"
#include "zavo/common/exit_bound.hpp"
#include "zavo/common/file_kind.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/mkv/file_claims.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/pipeline/recorder_fields.hpp"
#include "recorder_shared.hpp"

namespace zavo::pipeline {

namespace {

std::string upper(std::string text) {
    // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void create_parent_folders(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name such as "a.mkv" has no parent part, so there is nothing to create.
    if (parent.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // Folders that already exist leave the error code clear, so this throws on real failures
    // alone.
    if (ec) throw OSError(ec.value(), ec.message(), parent.string());
}

// A recording goes to a regular file or a new one: a FIFO, a socket, a device or a folder at the
// path would block the writer for good or never take the file.
void require_recording_path(const std::string& path) {
    if (path.empty()) throw ValueError("MkvRecorder.path is empty; pass the path of a .mkv file");
    const std::string name = std::filesystem::path(path).filename().string();
    // A path ending in a slash, such as "/data/", has an empty filename, while "/data/.." gives
    // "..".
    if (name.empty() || name == "." || name == "..") {
        throw ValueError("MkvRecorder.path " + py_repr(path) + " names a folder, not a file; pass the path of a .mkv file");
    }
    if (const auto kind = non_regular_file_kind(path))
        throw ValueError("MkvRecorder.path must name a regular file or a new one; " + py_repr(path) + " is " + *kind +
                         "; pass the path of a .mkv file");
}

}  // namespace

const log::Logger& recorder_logger() {
    static const auto& logger = immortal(log::Logger(kRecorderLoggerName));
    return logger;
}

// True when the source is YUYV but one whole segment of the slash-separated slug is the MJPG code.
// The fourcc must arrive in upper case, as the constructor ensures; the slug is converted here.
bool yuyv_needs_jpeg(const std::string& upper_fourcc, const std::string& capture_mode_slug) {
    if (upper_fourcc != mkv::layout::kFourccYuyv) return false;
    const std::string slug = upper(capture_mode_slug);
    std::size_t begin = 0;
    while (true) {
        // Segments are walked by index: for "a/bcd/e", begin takes the values 0, 2 and 6. The last
        // segment has no slash after it, so end is npos and the loop finishes there. An empty slug
        // counts as one empty segment and gives false.
        const std::size_t end = slug.find('/', begin);
        if (slug.compare(begin, end == std::string::npos ? std::string::npos : end - begin,
                         mkv::layout::kFourccMjpg) == 0 &&
            (end == std::string::npos ? slug.size() - begin : end - begin) == 4) {
            return true;
        }
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

// Formats microseconds since the Unix epoch, with a fraction only when it is not zero: 1500000
// gives "1970-01-01T00:00:01.500000+00:00", and 1000000 gives "1970-01-01T00:00:01+00:00".
std::string iso_utc(std::int64_t unix_us) {
    std::int64_t secs = unix_us / 1000000;
    std::int64_t micros = unix_us % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1,
    // secs 0 and micros -1 become -1 and 999999, which prints as 23:59:59.999999 on the last day
    // of 1969.
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, so threads formatting times at once do not share a
    // static buffer.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string text = buf;
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        text += frac;
    }
    return text + "+00:00";
}

std::string iso_utc_now() {
    using namespace std::chrono;
    return iso_utc(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

std::string one_decimal_text(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

void RecorderShared::stop_for_exit() {
    if (!running.load()) return;
    // The flag goes up before the marker is queued, so whoever takes the marker finds the flag
    // already set, and the request still stands if the queue has no room.
    stop_requested = true;
    queue.try_put(RecorderItem{});
    // The handle stays for stop(); a writer that does not end in time keeps this state alive.
    join_or_abandon(writer_thread(), seconds_to_timeout(timings.stop_join_s));
    running = false;
}

MkvRecorder::MkvRecorder(MkvRecorderConfig config, T0Provider t0_provider, CameraStateProvider camera_state_provider) {
    if (config.path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    require_recording_path(config.path);
    if (config.width <= 0) throw ValueError("MkvRecorder.width must be positive; got " + std::to_string(config.width));
    if (config.height <= 0) throw ValueError("MkvRecorder.height must be positive; got " + std::to_string(config.height));
    // Must come before yuyv_needs_jpeg(), which compares the fourcc without changing its case.
    config.source_fourcc = upper(config.source_fourcc);
    if (!config.camera_controls.is_object()) config.camera_controls = Json::object();
    require_recorder_fields(config);
    // This is just an early check. The path is claimed in start(), so another recording may still
    // take it in between.
    mkv::require_free_for_writing(config.path, "MkvRecorder.path");
    // Worked out before the configuration is moved into the shared state, as the moved-from
    // strings could no longer be relied on.
    const bool transcode = yuyv_needs_jpeg(config.source_fourcc, config.capture_mode_slug);
    shared_ = std::make_shared<RecorderShared>(std::move(config), std::move(t0_provider), std::move(camera_state_provider));
    shared_->transcode_yuyv_to_mjpeg = transcode;
}

MkvRecorder::~MkvRecorder() {
    if (shared_) shared_->stop_for_exit();
}

namespace {
constexpr char kAlreadyUsed[] = "recorder already used for a recording; build a new MkvRecorder for the next one";
}

void MkvRecorder::set_layout_json(Json camera_info_payload, Json camera_controls) {
    // The writer reads the configuration: it may change only before the one recording starts.
    if (shared_->running.load()) throw RuntimeError("recorder already running");
    if (shared_->started_once.load()) throw RuntimeError(kAlreadyUsed);
    if (!camera_controls.is_object()) camera_controls = Json::object();
    // Checked before either field is assigned, so a rejected call leaves the stored configuration
    // as it was.
    if (const std::string problem = camera_state_problem(camera_controls); !problem.empty())
        throw ValueError("MkvRecorder.camera_controls cannot be recorded: " + problem);
    shared_->config.camera_info_payload = std::move(camera_info_payload);
    shared_->config.camera_controls = std::move(camera_controls);
}


// Prepares everything on the caller's thread and starts the writer last. An exception on the way
// leaves running and started_once false, so a failed start does not use up the recorder.
void MkvRecorder::start(RecorderTimings timings) {
    RecorderShared& s = *shared_;
    // started_once is also true while recording, so this test comes first to give the more precise
    // message.
    if (s.running.load()) throw RuntimeError("recorder already running");
    if (s.started_once.load()) throw RuntimeError(kAlreadyUsed);
    // The path passed the same checks at construction, but the file system may have changed since.
    require_recording_path(s.config.path);
    mkv::require_free_for_writing(s.config.path, "MkvRecorder.path");
    create_parent_folders(s.config.path);
    // One recording per file: held until the writer has finished with it.
    std::unique_ptr<mkv::WriteClaim> claim = mkv::claim_for_writing(s.config.path, "MkvRecorder.path");
    s.timings = timings;
    s.stop_requested = false;
    {
        std::lock_guard<std::mutex> lock(s.text_mutex);
        s.error.reset();
    }
    // Set before the thread exists: mark_crashed() clears running, and setting it after the launch
    // could overwrite the news of an early crash.
    s.running = true;
    s.started_once = true;
    // Registered before the writer exists: a recording the exit hook would not stop is never begun
    // (its writer would be abandoned at exit with the file it started).
    if (!register_stoppable(shared_)) {
        // The claim is still held by the local pointer here, so the throw below gives it up
        // without an explicit release.
        s.running = false;
        s.started_once = false;
        throw RuntimeError(
            "recorder cannot start: the interpreter is exiting and its exit hook has already stopped every "
            "recording; start recordings before the script ends");
    }
    // Set by the writer body as its last step. wait_writer() and writer_alive() go by this event
    // and not by the thread handle.
    auto done = std::make_shared<Event>();
    {
        std::lock_guard<std::mutex> lock(s.thread_mutex);
        s.writer_done = done;
        s.write_claim = std::move(claim);
    }
    // The thread body holds its own reference, so the state stays valid even if the MkvRecorder is
    // destroyed while the writer is still busy.
    std::shared_ptr<RecorderShared> keep = shared_;
    try {
        auto body = [keep, done] {
            try {
                run_recorder_writer(keep);
            } catch (abi::__forced_unwind&) {  // ended at interpreter exit: stop() must not wait for it
                // The claim is released before the event is set, here and on the normal path, so a
                // caller woken by the event finds the claim already given up.
                keep->release_write_claim();
                done->set();
                // A forced unwind must be passed on: the C++ runtime aborts the process if a
                // handler swallows it.
                throw;
            }
            keep->release_write_claim();
            done->set();
        };
        std::shared_ptr<ThreadHandle> handle = start_thread(kRecorderThreadName, body);
        std::lock_guard<std::mutex> lock(s.thread_mutex);
        s.thread = std::move(handle);
    } catch (...) {
        s.running = false;
        s.started_once = false;
        s.release_write_claim();
        throw;
    }
    log::log_step(recorder_logger(), "recording-start", {},
                  {{"path", log::arg(s.config.path)},
                   {"fourcc", log::arg(s.config.source_fourcc)},
                   {"size", log::arg(std::to_string(s.config.width) + "x" + std::to_string(s.config.height))}});
}

// Hands an item to the writer without waiting and tells whether it was taken. The given counter
// grows when the queue refuses the item or the writer has crashed, but not before the start or
// after an ordinary stop.
bool RecorderShared::offer(RecorderItem item, std::atomic<std::int64_t>& refused) {
    std::lock_guard<std::mutex> lock(offer_mutex);
    if (!running.load()) {
        if (crashed.load()) refused.fetch_add(1);
        return false;
    }
    if (queue.try_put(std::move(item))) return true;
    refused.fetch_add(1);
    return false;
}

void RecorderShared::mark_crashed() {
    // The same lock as in offer(), so an offer sees both flags changed or neither. Otherwise it
    // could find running false but crashed not yet set, and the lost item would go uncounted.
    std::lock_guard<std::mutex> lock(offer_mutex);
    crashed = true;
    running = false;
}

// Throws if no recording was ever started. A null frame, or one that comes after a stop, just
// gives false.
bool MkvRecorder::feed(RawFramePtr frame) {
    if (!shared_->started_once.load())
        throw RuntimeError("recorder not started: the frame would be lost; call start() first");
    if (!frame) return false;
    return shared_->offer(RecorderItem(std::move(frame)), shared_->dropped);
}

// Unlike feed(), a call before start() does not throw; offer() refuses the event and returns
// false.
bool MkvRecorder::queue_metadata(MetadataEvent event) {
    return shared_->offer(RecorderItem(std::move(event)), shared_->metadata_dropped);
}

bool MkvRecorder::write_calibration_update(std::string compact_json, std::int64_t pts_us) {
    // Saves copying the text when nothing is recording. offer() tests running again under its
    // lock, since the recording may end in between.
    if (!shared_->running.load()) return false;
    MetadataEvent event;
    event.pts_us = pts_us;
    event.payload = make_payload(std::vector<std::uint8_t>(compact_json.begin(), compact_json.end()));
    event.track = mkv::layout::kCalTrackTitle;
    return queue_metadata(std::move(event));
}

bool MkvRecorder::write_calibration_update(const Json& calibration, std::int64_t pts_us) {
    // Checked here as well so that the JSON is not serialized for nothing.
    if (!shared_->running.load()) return false;
    return write_calibration_update(calibration.dump_compact(), pts_us);
}

// Just raises a flag that offer() does not look at, so frames fed during a pause still enter the
// queue and may still count as dropped.
void MkvRecorder::pause() { shared_->paused = true; }
void MkvRecorder::resume() { shared_->paused = false; }
bool MkvRecorder::is_running() const { return shared_->running.load(); }
bool MkvRecorder::has_started() const { return shared_->started_once.load(); }
bool MkvRecorder::is_paused() const { return shared_->paused.load(); }
bool MkvRecorder::writer_crashed() const { return shared_->crashed.load(); }

// Each counter is read on its own while the writer may be moving on, so the values need not belong
// to the same instant.
RecordingStatus MkvRecorder::status() const {
    const RecorderShared& s = *shared_;
    RecordingStatus st;
    st.is_recording = s.running.load();
    st.path = s.config.path;
    st.frames_written = s.frames_written.load();
    st.bytes_written = s.bytes_written.load();
    st.dropped = s.dropped.load();
    st.duration_s = static_cast<double>(s.duration_us.load()) / 1000000.0;
    st.is_paused = s.paused.load();
    st.error = s.get_error();
    return st;
}

void MkvRecorder::begin_stop() {
    RecorderShared& s = *shared_;
    if (!s.running.load()) throw RuntimeError("recorder not running");
    // The flag carries the stop request even when the marker below is left out. running stays true
    // until finish_stop().
    s.stop_requested = true;
    s.queue.try_put(RecorderItem{});  // the stop marker; left out when the queue is full
}

bool MkvRecorder::wait_writer(std::chrono::nanoseconds timeout) {
    std::shared_ptr<Event> done;
    {
        std::lock_guard<std::mutex> lock(shared_->thread_mutex);
        // The pointer is copied under the lock and waited on outside it, so a long wait does not
        // block other users of thread_mutex. Without a writer there is no event and the answer is
        // true.
        done = shared_->writer_done;
    }
    return !done || done->wait(timeout);
}

RecordingResult MkvRecorder::finish_stop(bool writer_ended, std::chrono::nanoseconds waited) {
    RecorderShared& s = *shared_;
    s.running = false;
    const log::Logger& logger = recorder_logger();
    if (!writer_ended) {
        const double waited_s = std::chrono::duration<double>(waited).count();
        // Stored before the result is filled in, so that the result reports the timeout as its
        // error.
        s.set_error("TimeoutError: recorder writer did not finish within " + one_decimal_text(waited_s) +
                    " s; file may be incomplete");
        logger.warning("recorder writer did not finish within %.1f s — file at %s may be incomplete",
                       waited_s, s.config.path);
    }
    RecordingResult result;
    result.path = s.config.path;
    result.frames = s.frames_written.load();
    result.bytes = s.bytes_written.load();
    result.duration_s = static_cast<double>(s.duration_us.load()) / 1000000.0;
    result.dropped = s.dropped.load();
    result.error = s.get_error();
    // After a timeout neither branch applies, as the warning above has already been logged.
    if (result.error && writer_ended) {
        logger.error("recording stopped after writer crash (%s) — file at %s may be incomplete", *result.error,
                     s.config.path);
    } else if (!result.error) {
        // Rounding affects the log line alone: 12.345 s is logged as 12.3, while the result keeps
        // the full value.
        const double rounded = std::round(result.duration_s * 10.0) / 10.0;
        log::log_step(logger, "recording-saved", {},
                      {{"path", log::arg(s.config.path)},
                       {"frames", log::arg(result.frames)},
                       {"bytes", log::arg(result.bytes)},
                       {"duration_s", log::arg(rounded)},
                       {"dropped", log::arg(result.dropped)}});
    }
    std::shared_ptr<ThreadHandle> handle;
    {
        std::lock_guard<std::mutex> lock(s.thread_mutex);
        // Taken out under the lock but let go after it, so the handle's cleanup does not run with
        // thread_mutex held.
        handle = std::move(s.thread);
    }
    handle.reset();
    return result;
}

bool MkvRecorder::on_writer_thread() const {
    const auto thread = shared_->writer_thread();
    return thread && thread->runs_current_thread();
}

RecordingResult MkvRecorder::stop(double join_timeout_s) {
    begin_stop();
    // The writer's event is set after its body returns, so waiting for it on the writer's own
    // thread could end in nothing but a timeout. The writer is reported as ended instead.
    if (on_writer_thread()) return finish_stop(true, std::chrono::nanoseconds::zero());
    const auto timeout = exit_bounded(seconds_to_timeout(join_timeout_s));
    // The bounded timeout is passed on too, so the error text names the limit really used and not
    // the one asked for.
    return finish_stop(wait_writer(timeout), timeout);
}

const MkvRecorderConfig& MkvRecorder::config() const { return shared_->config; }
bool MkvRecorder::transcodes_yuyv_to_mjpeg() const { return shared_->transcode_yuyv_to_mjpeg; }

std::optional<std::int64_t> MkvRecorder::first_pts_us() const {
    // anchored guards this value and the two t0 values below: until it is set they read as absent,
    // not as a misleading number.
    if (!shared_->anchored.load()) return std::nullopt;
    return shared_->first_pts_us.load();
}
std::optional<std::int64_t> MkvRecorder::t0_monotonic_ns() const {
    if (!shared_->anchored.load()) return std::nullopt;
    return shared_->t0_monotonic_ns.load();
}
std::optional<std::int64_t> MkvRecorder::t0_utc_ns() const {
    if (!shared_->anchored.load()) return std::nullopt;
    return shared_->t0_utc_ns.load();
}
std::int64_t MkvRecorder::metadata_dropped() const { return shared_->metadata_dropped.load(); }
std::string MkvRecorder::record_started_iso() const {
    std::lock_guard<std::mutex> lock(shared_->text_mutex);
    return shared_->record_started_iso;
}
std::optional<std::string> MkvRecorder::error() const { return shared_->get_error(); }
bool MkvRecorder::writer_alive() const {
    std::lock_guard<std::mutex> lock(shared_->thread_mutex);
    // Goes by the event and not by running, which finish_stop() clears even when the writer has
    // not ended. After a timed-out stop this can therefore still be true.
    return shared_->writer_done && !shared_->writer_done->is_set();
}

std::shared_ptr<const ThreadHandle> MkvRecorder::writer_thread() const { return shared_->writer_thread(); }

}  // namespace zavo::pipeline
