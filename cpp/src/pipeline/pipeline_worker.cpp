// PipelineWorker: the frame loop, the harvest, packet emission, the command drain and the
// calibration the worker rectifies with.
#include "zavo/pipeline/pipeline_worker.hpp"

#include <cxxabi.h>

#include <algorithm>

#include "zavo/calibration/calibration.hpp"
#include "zavo/common/clock.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/mat_text.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::pipeline {

namespace {

using Stage = MetricsCollector::Stage;

// How long one grab waits for a frame before the loop takes commands again.
constexpr double kGrabTimeoutS = 0.1;
// How long the loop waits on the oldest in-flight inference before it looks at the stop event again.
constexpr auto kInflightWaitSlice = std::chrono::milliseconds(100);

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::int64_t micros_since(std::int64_t t0_ns) { return (monotonic_ns() - t0_ns) / 1000; }

// The valid region of a canvas, copied; the whole canvas without a layout.
cv::Mat crop_copy(const cv::Mat& canvas, const std::optional<calibration::CanvasLayout>& layout) {
    if (canvas.empty()) return {};
    if (!layout) return canvas.clone();
    const cv::Rect region = inference::valid_region(*layout, canvas.size());
    return canvas(region).clone();
}

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Why a decoded image cannot be used: a cause (the key its warnings are throttled by) and the
// reason in words.
struct Fault {
    std::string cause;
    std::string reason;
};

// The fault of a decoded image, if any: it must be 8-bit BGR with the eye size of the calibration
// (two eyes side by side unless mono; an odd stereo width gives the right eye one column more).
std::optional<Fault> image_fault(const cv::Mat& bgr, const calibration::Calibration& calibration, bool mono) {
    const std::string returned = "decode_to_bgr returned ";
    // Tests depth, dimensions and channels before the size, since rows and cols are -1 for a
    // cv::Mat of more than two dimensions.
    if (bgr.depth() != CV_8U)
        return Fault{"dtype", returned + depth_name(bgr.depth()) + ", the pipeline needs uint8 BGR"};
    if (bgr.dims != 2)
        return Fault{"shape", returned + "a " + std::to_string(bgr.dims) + "-D array, the pipeline needs an H x W x 3 BGR image"};
    if (bgr.channels() != 3)
        return Fault{"channels", returned + "a " + std::to_string(bgr.channels()) +
                                     "-channel image, the pipeline needs 3-channel BGR"};
    const auto size = calibration.geometry().image_size;
    if (!size) return std::nullopt;  // nothing to compare with: the remap reports it
    // A 2561 x 720 stereo image gives 2561 / 2 = 1280 per eye, so it fits a calibration at 1280 x
    // 720.
    const int eye_w = mono ? bgr.cols : bgr.cols / 2;
    if (eye_w == size->first && bgr.rows == size->second) return std::nullopt;
    return Fault{"size", returned + size_text(bgr.cols, bgr.rows) + " (" + size_text(eye_w, bgr.rows) +
                             " per eye), the calibration in effect is at " + size_text(size->first, size->second) +
                             " per eye"};
}

// ValueError unless the source's CameraInfo gives eyes of a usable size: a recording whose video
// header lost its frame size reports a width or height of 0.
void require_eye_size(const CameraInfo& info, int eye_w, const std::string& source_class) {
    // Tests the eye and not the frame, so a stereo width of 1, which halves to 0, is refused as
    // well.
    if (eye_w > 0 && info.height > 0) return;
    const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
    throw ValueError(source_class + " " + py_repr(info.os_id) + " reports frames of " + size +
                     " pixels (its CameraInfo width and height, which a recording takes from its video header): no eye "
                     "fits in that, so the calibration cannot be fitted to the frames; the file's header is damaged or "
                     "incomplete, replay an intact recording");
}

}  // namespace

// Counters of one run of the loop.
struct PipelineWorker::RunState {
    bool was_paused = false;
    std::int64_t unusable = 0;  // frames that could not be used, counted until one can
    bool used_any = false;
};

PipelineWorker::PipelineWorker(WorkerParts parts, const PipelineConfig& config, WorkerLinks links)
    : source_(std::move(parts.source)),
      backend_(std::move(parts.backend)),
      config_(config),
      links_(std::move(links)),
      photo_mode_(links_.controls, "photo_mode"),
      output_drop_policy_(links_.controls, "output_drop_policy",
                          {{"drop_oldest", QueueFull::DropOldest}, {"block", QueueFull::Block}}),
      replay_calibration_mode_(links_.controls, "replay_calibration_mode",
                               {{"all", ReplayCalibrationMode::All},
                                {"exclude_controls", ReplayCalibrationMode::ExcludeControls},
                                {"none", ReplayCalibrationMode::None}}),
      gates_(std::move(parts.gates)),
      filters_(std::move(parts.filters)),
      metrics_(std::make_unique<MetricsCollector>()),
      output_queue_(config.max_output_queue > 0 ? static_cast<std::size_t>(config.max_output_queue) : 0,
                    QueueFull::DropOldest),
      base_calibration_(std::move(parts.base_calibration)) {
    // Hands over a lookup instead of a pointer, so the postprocessor can reach an override
    // installed later. The lambda holds this, so the worker must stay at its address while the
    // postprocessor is in use.
    postprocessor_ = std::make_unique<Postprocessor>([this] { return active_calibration(); }, backend_, filters_,
                                                     gates_);
}

// ---------------------------------------------------------------------------------------------
// A run

void PipelineWorker::begin_run(std::chrono::steady_clock::time_point started) {
    // Clears what an earlier run left in flight without waiting for it. inflight_count_ must go to
    // 0 together with the deque it mirrors.
    first_packet_logged_ = false;
    started_ = started;
    inflight_.clear();
    inflight_count_.store(0, std::memory_order_release);
    metrics_->set_inflight(0);
    metrics_->clear_skips();
}

// One pass takes one frame: commands first, then grab, calibration, decode, rectify and submit,
// then harvest. Commands are drained between frames, so a handler run from here never meets a
// half-processed one. An exception that no step catches ends the run.
void PipelineWorker::run() {
    RunState state{source_->is_paused()};
    while (!links_.stop.is_set()) {
        follow_pause(state);
        drain_commands();

        // Taken before the grab, so the WorkerLoop latency includes the wait for a frame. Frames
        // skipped below add no sample.
        const std::int64_t t0 = monotonic_ns();
        RawFramePtr raw = source_->grab(kGrabTimeoutS);
        if (!raw) {
            idle_after_empty_grab();
            continue;
        }
        last_pts_us_ = raw->pts_us;
        // Comes before active_calibration() is read, so a calibration that changes with this frame
        // already applies to it.
        sync_calibration_to_source();
        take_frame_stats(raw);

        CalibrationPtr calibration = active_calibration();
        const cv::Mat bgr = usable_image(*raw, *calibration, state);
        if (bgr.empty()) continue;
        submit_or_bypass(*raw, *calibration, split_eyes(bgr));
        // Raised after the submit, which stamps the present value on the frame. A skipped frame
        // leaves by continue and uses up no number.
        frame_number_.fetch_add(1);

        harvest_within_depth();
        metrics_->add_latency(Stage::WorkerLoop, static_cast<double>(micros_since(t0)));
    }
}

void PipelineWorker::follow_pause(RunState& state) {
    const bool paused = source_->is_paused();
    // Resets before the metrics are unfrozen, so the first live reading holds nothing from before
    // the pause and the paused time does not count in the rate windows.
    if (state.was_paused && !paused) metrics_->reset();
    metrics_->set_frozen(paused);
    state.was_paused = paused;
}

void PipelineWorker::idle_after_empty_grab() {
    // Inferences may finish while the source has nothing to give; without this their packets would
    // wait for the next frame.
    drain_completed();
    // A stop during the wait ends it at once.
    links_.stop.wait(links_.timings.eof_poll_interval_s.load());
}

void PipelineWorker::take_frame_stats(const RawFramePtr& raw) {
    // The numbers are added up, so they must cover only the time since the previous call.
    const PumpStats stats = source_->get_pump_stats();
    for (std::int64_t i = 0; i < stats.grabbed; ++i) metrics_->on_camera_frame();
    if (stats.dropped > 0) metrics_->on_camera_drop(stats.dropped);
    if (recording_) recording_->feed_worker_rate(raw);
}

// Returns an empty image for a frame it has already reported through skip_frame(), so the caller
// only moves on. Decode latency is recorded for usable frames only.
cv::Mat PipelineWorker::usable_image(const RawFrame& raw, const calibration::Calibration& calibration,
                                     RunState& state) {
    const std::int64_t t_dec0 = monotonic_ns();
    cv::Mat bgr;
    if (auto error = non_fatal_failure([&] { bgr = source_->decode_to_bgr(raw); })) {
        skip_frame(raw, state, "failed", "decode_to_bgr failed: " + describe_exception(error));
        return {};
    }
    if (bgr.empty()) {
        skip_frame(raw, state, "none", "decode_to_bgr returned None: the payload did not decode");
        return {};
    }
    if (auto fault = image_fault(bgr, calibration, config_.is_mono)) {
        skip_frame(raw, state, fault->cause, fault->reason);
        return {};
    }
    state.used_any = true;
    metrics_->add_latency(Stage::Decode, static_cast<double>(micros_since(t_dec0)));
    return bgr;
}

void PipelineWorker::skip_frame(const RawFrame& raw, RunState& state, const std::string& cause,
                                const std::string& reason) {
    metrics_->on_frame_skipped(reason);
    if (cause == "none")
        log::throttle().log(pipeline_logger(), "pipeline.skip.none", "decode failed (frame %d)", {log::arg(raw.sequence)});
    else
        log::throttle().log(pipeline_logger(), "pipeline.skip." + cause, "frame %d skipped: %s",
                            {log::arg(raw.sequence), log::arg(reason)});
    // The counter moves only while the run has had no usable frame, and the throw at
    // kUnusableRunFrames passes out of run(). After one usable frame, faults cost only their own
    // frame.
    if (config_.ends_run_without_usable_frame && !state.used_any && ++state.unusable >= kUnusableRunFrames)
        throw RuntimeError(unusable_run_text(reason));
}

PipelineWorker::Eyes PipelineWorker::split_eyes(const cv::Mat& bgr) const {
    if (config_.is_mono) return {bgr, {}};
    // Both eyes are views on bgr, not copies. A width of 2561 gives columns 0 to 1279 on the left
    // and 1280 to 2560 on the right.
    const int half = bgr.cols / 2;
    return {bgr.colRange(0, half), bgr.colRange(half, bgr.cols)};  // one column more on the right for an odd width
}

void PipelineWorker::submit_or_bypass(const RawFrame& raw, calibration::Calibration& calibration,
                                      const Eyes& eyes) {
    const std::int64_t t_rect0 = monotonic_ns();
    // The calibration is at the left eye's width; the extra column of an odd right eye lies outside
    // it and is not rectified.
    auto [canvas_l, canvas_r] = calibration.canvas_remap(
        eyes.left, eyes.right.cols > eyes.left.cols ? eyes.right.colRange(0, eyes.left.cols) : eyes.right);
    metrics_->add_latency(Stage::Rectify, static_cast<double>(micros_since(t_rect0)));

    Eyes rectified;
    if (gates_->get(Rectified)) {
        const auto& layout = calibration.canvas().layout;
        rectified = {crop_copy(canvas_l, layout), crop_copy(canvas_r, layout)};
    }

    const bool photo = photo_mode_.get();
    // In photo mode a frame is inferred only when a snapshot is pending; the others take the
    // bypass and carry images but no inference result.
    const bool run_inference = !config_.rectify_only && (!photo || snapshot_pending_.load());
    if (run_inference) {
        // Cleared before the submit, so one request buys one inference and a request made during
        // the submit counts for the next frame.
        if (photo) snapshot_pending_ = false;
        submit_inference(raw, photo, eyes, {canvas_l, canvas_r}, std::move(rectified));
    } else {
        emit_bypass_packet(gates_->get(Raw) ? eyes : Eyes{}, std::move(rectified), raw.pts_us, raw.source_frame_idx);
    }
}

void PipelineWorker::submit_inference(const RawFrame& raw, bool snapshot, const Eyes& eyes, const Eyes& canvases,
                                      Eyes rectified) {
    InflightSlot slot;
    // Read before submit(), so the Inference latency includes the time the call itself takes.
    slot.submit_ts_ns = monotonic_ns();
    slot.future = backend_->submit(canvases.left, canvases.right);
    // drain_completed() uses the future without a null test, so a missing one must be refused
    // here.
    if (!slot.future) throw RuntimeError("submit() returned no future");
    slot.frame_number = frame_number_.load();
    if (gates_->get(Raw)) {
        // The eyes are views on the decoded image, while the slot lives on past this pass; the
        // clone gives it its own pixels.
        slot.left = eyes.left.clone();
        if (!eyes.right.empty()) slot.right = eyes.right.clone();
    }
    slot.rect_l = std::move(rectified.left);
    slot.rect_r = std::move(rectified.right);
    slot.capture_pts_us = raw.pts_us;
    slot.source_frame_idx = raw.source_frame_idx;
    slot.is_snapshot = snapshot;
    push_inflight(std::move(slot));
    metrics_->set_inflight(static_cast<std::int64_t>(inflight_.size()));
}

// Leaves fewer than pipeline_depth inferences in flight, unless a stop comes first. With a depth
// of 1 each inference is harvested before the next grab; with 2, one may still run while the next
// frame is taken.
void PipelineWorker::harvest_within_depth() {
    drain_completed();
    while (static_cast<std::int64_t>(inflight_.size()) >= config_.pipeline_depth && !links_.stop.is_set()) {
        inflight_.front().future->wait(kInflightWaitSlice);
        drain_completed();
    }
}

std::string PipelineWorker::unusable_run_text(const std::string& reason) const {
    // Stays "?" if asking the source fails, so that a non-fatal failure does not replace the
    // message being built.
    std::string fourcc = "?";
    non_fatal_failure([&] { fourcc = source_->fourcc(); });
    return "none of the first " + std::to_string(kUnusableRunFrames) + " frames of this run could be used (" +
           reason + "), so the pipeline stopped: decode_to_bgr must return an 8-bit BGR image of the full frame "
           "(both eyes side by side) at the calibration's size; check that the source's payloads match its fourcc " +
           py_repr(fourcc) +
           "; a source that leaves YUYV to FrameSource.decode_to_bgr must set self._info to the CameraInfo its "
           "open() returns, since the decoder reads the frame size from it";
}

// ---------------------------------------------------------------------------------------------
// Harvest and packets

void PipelineWorker::push_inflight(InflightSlot slot) {
    // The atomic count follows each push and pop, so that metrics() can read the depth without
    // touching the deque.
    inflight_.push_back(std::move(slot));
    inflight_count_.store(inflight_.size(), std::memory_order_release);
}

void PipelineWorker::pop_inflight_front() {
    inflight_.pop_front();
    inflight_count_.store(inflight_.size(), std::memory_order_release);
}

// Takes finished inferences from the front only, so packets leave in the order of submission: if
// the second is done and the first is not, both wait.
void PipelineWorker::drain_completed() {
    while (!inflight_.empty() && inflight_.front().future->done()) {
        // Leaves the deque before the result is read, so a failed inference cannot stay at the
        // front and block the ones behind it.
        InflightSlot slot = std::move(inflight_.front());
        pop_inflight_front();
        // Measured at the harvest, so the time a finished result spent waiting for the loop counts
        // as well; failed inferences are included.
        metrics_->add_latency(Stage::Inference, static_cast<double>((monotonic_ns() - slot.submit_ts_ns) / 1000));
        const std::int64_t t_post0 = monotonic_ns();
        const std::any* output = nullptr;
        if (auto error = non_fatal_failure([&] { output = &slot.future->result(); })) {
            if (engines::is_aborted_inference(error))
                pipeline_logger().debug("in-flight inference aborted by stop()");
            else
                log::throttle().log_exception(pipeline_logger(), "pipeline.inference", error,
                                              "inference failed — frame dropped");
            continue;
        }
        PostprocessInput input{std::move(static_cast<SubmittedFrame&>(slot)), *output};
        FramePacketPtr packet = postprocessor_->process(std::move(input));
        metrics_->on_inference_done();
        metrics_->add_latency(Stage::Postprocess, static_cast<double>(micros_since(t_post0)));
        if (packet) push_packet(std::move(packet), true);
    }
}

void PipelineWorker::emit_bypass_packet(Eyes raw, Eyes rectified, std::int64_t capture_pts_us,
                                        std::optional<std::int64_t> source_frame_idx) {
    auto packet = std::make_shared<FramePacket>();
    packet->frame_number = frame_number_.load();
    packet->pts_us = capture_pts_us;
    packet->source_frame_idx = source_frame_idx;
    packet->left = std::move(raw.left);
    packet->right = std::move(raw.right);
    packet->rectified_left = std::move(rectified.left);
    packet->rectified_right = std::move(rectified.right);
    push_packet(std::move(packet), false);
}

void PipelineWorker::push_packet(FramePacketPtr packet, bool count_drop_metric) {
    if (!first_packet_logged_) {
        first_packet_logged_ = true;
        log::log_step(pipeline_logger(), "first-frame", {},
                      {{"ms_after_start", log::arg(static_cast<std::int64_t>(elapsed_ms(started_)))}});
    }
    // The policy is read at every push (the worker's own handler changes it between pushes).
    const QueueFull policy = output_drop_policy_.get();
    if (output_queue_.when_full() != policy) output_queue_.set_when_full(policy);
    // This branch gives put() a copy of the shared pointer, so a packet whose slice timed out can
    // be offered again; the other branch moves it.
    if (policy == QueueFull::Block) {
        // Waits for room in slices, giving the packet up when the pipeline stops; a slice that runs
        // out is a time-out, not a drop.
        while (!links_.stop.is_set())
            if (output_queue_.put(packet, kWaitSlice)) return;
        return;
    }
    // Only the worker puts, so a change of dropped() is this put's eviction.
    const std::uint64_t dropped_before = output_queue_.dropped();
    output_queue_.put(std::move(packet));
    // Bypass packets come with false, so an eviction they cause is not counted as an output drop.
    if (count_drop_metric && output_queue_.dropped() != dropped_before) metrics_->on_output_drop();
}

FramePacketPtr PipelineWorker::take_packet(std::chrono::nanoseconds timeout) {
    auto item = output_queue_.get(timeout);
    return item ? std::move(*item) : nullptr;
}

std::shared_ptr<const PipelineMetrics> PipelineWorker::metrics() {
    // Harvesting lowers the count without touching the gauge, so the gauge is refreshed here
    // before the snapshot.
    metrics_->set_inflight(static_cast<std::int64_t>(inflight_count_.load(std::memory_order_acquire)));
    return metrics_->metrics();
}

// ---------------------------------------------------------------------------------------------
// Commands

void PipelineWorker::drain_commands() {
    // Each command taken is finished, with its exception if it threw, so an ordinary failure
    // reaches the command and not the loop, which goes on with the next one.
    while (auto cmd = cmd_queue_.try_get()) {
        std::exception_ptr error;
        try {
            exec_command(*cmd);
        } catch (abi::__forced_unwind&) {
            (*cmd)->finish();
            // A forced unwind, as raised by thread cancellation in glibc, must be rethrown: a
            // catch that ends without doing so aborts the process.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        (*cmd)->finish(std::move(error));
    }
}

void PipelineWorker::exec_command(const CommandPtr& cmd) {
    if (dispatcher_) {
        dispatcher_(cmd);
        return;
    }
    const Command& command = *cmd;
    for (const auto& handler : command_handlers()) {
        // Compares the exact class: a command derived from a handled one needs an entry of its
        // own.
        if (handler.type == typeid(command)) {
            apply(handler, *cmd);
            return;
        }
    }
    throw ValueError(std::string("unknown command type: ") + cmd->type_name());
}

RecordingController* PipelineWorker::running_recording() {
    return recording_ && recording_->is_running() ? recording_.get() : nullptr;
}

void PipelineWorker::reset_filters() {
    // Disabled filters are reset as well, so none comes back later with history from before the
    // reset.
    for (const auto& filter : *filters_) filter->reset();
}

void PipelineWorker::flush_output() {
    while (output_queue_.try_get()) {
    }
}

void PipelineWorker::restart_frame_numbering(std::int64_t pts_us) {
    frame_number_.store(0);
    last_pts_us_.store(pts_us);
}

// ---------------------------------------------------------------------------------------------
// Calibration

CalibrationPtr PipelineWorker::active_calibration() const {
    std::lock_guard lock(calibration_mutex_);
    // Copies the shared pointer under the lock, so the caller keeps a live calibration even if the
    // override is dropped meanwhile.
    return calibration_override_ ? calibration_override_ : base_calibration_;
}

CalibrationPtr PipelineWorker::calibration_override() const {
    std::lock_guard lock(calibration_mutex_);
    return calibration_override_;
}

// Makes the override on first need by building a clone from the base's JSON, so that updates go to
// the clone and not to the base. The builder runs outside the lock, which is then held only for
// the assignment.
CalibrationPtr PipelineWorker::ensure_calibration_override() {
    if (auto existing = calibration_override()) return existing;
    if (!calibration_builder_) throw RuntimeError("the pipeline cannot clone its calibration (no builder)");
    CalibrationPtr clone = calibration_builder_(base_calibration_->to_json());
    if (!clone) throw RuntimeError("Calibration.from_dict returned None");
    std::lock_guard lock(calibration_mutex_);
    calibration_override_ = clone;
    return clone;
}

void PipelineWorker::discard_calibration_override() {
    CalibrationPtr dropped;  // released after the lock
    std::lock_guard lock(calibration_mutex_);
    dropped = std::exchange(calibration_override_, nullptr);
}

// Refits the active calibration, override or base, in place: first to the eye size of the source,
// then to the backend's canvas; last it passes the resulting intrinsics to the backend. Without
// camera info the first step is left out.
void PipelineWorker::rebuild_calibration_geometry() {
    CalibrationPtr calibration = active_calibration();
    if (auto info = links_.camera_info()) {
        const int eye_w = config_.is_mono ? info->width : info->width / 2;
        require_eye_size(*info, eye_w, config_.source_class_name);
        calibration->adapt_to_resolution(eye_w, info->height);
    }
    const inference::CanvasSize size = backend_->input_size();
    calibration->compute_canvas_remap(size.width, size.height);
    const cv::Mat& P = calibration->canvas().P_left_canvas;
    if (!P.empty()) {
        cv::Mat p;
        // at<double>() does not convert, so the matrix must be 64-bit first. The four elements
        // read below are fx, fy, cx and cy of the left canvas.
        P.convertTo(p, CV_64F);
        backend_->set_intrinsics(p.at<double>(0, 0), p.at<double>(1, 1), p.at<double>(0, 2), p.at<double>(1, 2));
    }
}

// Runs for each grabbed frame, so the cheap tests come first and the geometry is rebuilt only when
// the source hands out a new calibration.
void PipelineWorker::sync_calibration_to_source() {
    const ReplayCalibrationMode mode = replay_calibration_mode_.get();
    if (mode == ReplayCalibrationMode::None || !source_has_calibration_) return;
    CalibrationPtr source_cal;
    try {
        source_cal = source_->active_calibration();
    } catch (const NotImplementedError&) {
        source_has_calibration_ = false;  // a source without the member never hands one out
        return;
    }
    // Compares addresses, not contents. last_source_cal_ keeps the old object alive, so a new
    // calibration cannot turn up at the same address and be missed.
    if (!source_cal || (last_source_cal_ && source_cal.get() == last_source_cal_.get())) return;
    Json patch = source_cal->to_json();
    CalibrationPtr target = ensure_calibration_override();
    // Entries named by the target's sdk_params() are taken out of the patch, so the update does
    // not overwrite their present values.
    if (mode == ReplayCalibrationMode::ExcludeControls && patch.is_object()) {
        auto& object = patch.as_object();
        for (const auto& name : target->sdk_params())
            std::erase_if(object, [&](const auto& entry) { return entry.first == name; });
    }
    target->apply_update(patch);
    rebuild_calibration_geometry();
    reset_filters();
    // Stored last, so a sync that threw is not taken for done and is tried again on the next call.
    last_source_cal_ = std::move(source_cal);
}

// Empties inflight_ and discards the results: they belong to the state about to change, and no
// packet is made from them.
void PipelineWorker::drain_inflight_for_rebuild() {
    if (inflight_.empty()) return;
    // One budget covers the whole deque: of 2 s, a first wait of 1.5 s leaves 0.5 s for the rest.
    // After the deadline the wait is zero and the remaining slots are simply dropped.
    const auto deadline =
        std::chrono::steady_clock::now() + seconds_to_timeout(links_.timings.inflight_drain_budget_s.load());
    while (!inflight_.empty()) {
        auto future = inflight_.front().future;
        pop_inflight_front();
        const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                             std::chrono::nanoseconds::zero());
        if (auto error = non_fatal_failure([&] { future->wait(left); }))
            log::throttle().log_exception(pipeline_logger(), "pipeline.drain_rebuild", error,
                                          "inflight future raised during rebuild drain", {}, log::WARNING);
    }
}

}  // namespace zavo::pipeline
