// DepthPipeline: construction, start, stop, the worker loop, the harvest and packet emission.
#include "zavo/pipeline/depth_pipeline.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <thread>

#include "zavo/calibration/calibration.hpp"
#include "zavo/inference/classic_stereo.hpp"
#include "zavo/inference/neural.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::pipeline {

namespace {

using Stage = MetricsCollector::Stage;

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

// "WxH" of an image, with its channel count when it is not BGR.
std::string image_text(const cv::Mat& image) {
    std::string text = std::to_string(image.cols) + "x" + std::to_string(image.rows);
    if (image.type() != CV_8UC3) text += " (" + std::to_string(image.channels()) + " channels, not 8-bit BGR)";
    return text;
}

// True when a decoded frame has the eye size of the calibration (two eyes side by side unless mono;
// an odd stereo width gives the right eye one column more).
bool frame_fits(const cv::Mat& bgr, const calibration::Calibration& calibration, bool mono) {
    if (bgr.type() != CV_8UC3 || bgr.dims != 2) return false;
    const auto size = calibration.geometry().image_size;
    if (!size) return true;  // nothing to compare with: the remap reports it
    const int eye_w = mono ? bgr.cols : bgr.cols / 2;
    return eye_w == size->first && bgr.rows == size->second;
}

// The formatted traceback of an exception: a Python error's own, else "TypeName: message".
std::string traceback_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        if (!e.traceback().empty()) return e.traceback();
    } catch (...) {
    }
    return describe_exception(error);
}

}  // namespace

const log::Logger& pipeline_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.pipeline"));
    return logger;
}

const std::vector<ControlSpec>& DepthPipeline::specs() {
    static const auto& specs = immortal(std::vector<ControlSpec>{
        bool_control("photo_mode", false, "Photo mode"),
        str_control("output_drop_policy", "drop_oldest", "Output drop policy",
                    {{"drop_oldest", "drop_oldest"}, {"block", "block"}}),
        str_control("replay_calibration_mode", "all", "Replay calibration mode",
                    {{"all", "all"}, {"exclude_controls", "exclude_controls"}, {"none", "none"}}),
    });
    return specs;
}

DepthPipeline::DepthPipeline(SourcePtr source, BackendPtr backend, CalibrationPtr base_calibration,
                             FilterChain filters, PipelineConfig config)
    : source_(std::move(source)),
      backend_(std::move(backend)),
      config_(std::move(config)),
      gates_(std::make_shared<StreamGates>(config_.gates)),
      base_calibration_(std::move(base_calibration)),
      filters_(std::make_shared<FilterChain>(std::move(filters))),
      metrics_(std::make_unique<MetricsCollector>()),
      output_queue_(config_.max_output_queue > 0 ? static_cast<std::size_t>(config_.max_output_queue) : 0,
                    QueueFull::DropOldest) {
    if (!source_) throw TypeError("DepthPipeline needs a frame source");
    if (!backend_) throw TypeError("DepthPipeline needs a depth backend");
    if (config_.pipeline_depth < 1)
        throw ValueError("pipeline_depth must be at least 1; got " + std::to_string(config_.pipeline_depth));
    if (!base_calibration_)
        throw ValueError("the source has no calibration in effect (active_calibration is None) — a pipeline "
                         "needs one to rectify its frames");
    stopped_.set();  // no worker yet
    seed_control_defaults();
    ControlOwner::control_set("output_drop_policy", config_.output_drop_policy);
    store_control_raw("photo_mode", config_.photo_mode);
    postprocessor_ = std::make_unique<Postprocessor>([this] { return active_calibration(); }, backend_, filters_,
                                                     gates_);
}

DepthPipeline::~DepthPipeline() = default;

ControlValue DepthPipeline::control_set(const std::string& name, const ControlValue& value) {
    ControlValue applied = ControlOwner::control_set(name, value);
    if (name == "photo_mode") {
        const auto* on = std::get_if<bool>(&applied);
        if (on && !*on) snapshot_pending_ = false;
    }
    return applied;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool DepthPipeline::is_running() const {
    std::lock_guard lock(state_mutex_);
    return worker_ && worker_->is_alive();
}

std::optional<CameraInfo> DepthPipeline::camera_info() const {
    std::lock_guard lock(state_mutex_);
    return info_;
}

std::optional<CrashRecord> DepthPipeline::last_error() const {
    std::lock_guard lock(state_mutex_);
    return last_error_;
}

CameraInfo DepthPipeline::open_source() {
    CameraInfo info = source_->open();
    std::lock_guard lock(state_mutex_);
    info_ = info;
    source_open_ = true;
    return info;
}

void DepthPipeline::close_source_logged(const char* message) {
    logging_failure(pipeline_logger(), log::ERROR, message, [&] { source_->close(); });
    std::lock_guard lock(state_mutex_);
    source_open_ = false;
}

namespace {

// Waits for a thread without a time-out, in slices with the hook between them (it may throw to give
// up the wait).
void join_sliced(ThreadHandle& thread, const SliceHook& between_slices) {
    wait_in_slices(kForever, between_slices, [&](std::chrono::nanoseconds step) { return thread.join(step); });
}

bool is_stereo_backend(const inference::DepthInferenceBase& backend) {
    return dynamic_cast<const inference::NeuralStereoInferenceBase*>(&backend) ||
           dynamic_cast<const inference::ClassicStereoInferenceBase*>(&backend);
}

}  // namespace

bool DepthPipeline::on_worker_thread() const {
    std::lock_guard lock(state_mutex_);
    return worker_ && worker_->runs_current_thread();
}

void DepthPipeline::start(const SliceHook& between_slices) {
    std::shared_ptr<ThreadHandle> leftover_warmup;
    {
        std::lock_guard lock(state_mutex_);
        // One start() at a time: the others, like a start() on a running pipeline, are refused.
        if (starting_ || (worker_ && worker_->is_alive())) throw RuntimeError("pipeline already running");
        starting_ = true;
        leftover_warmup = warmup_thread_;
    }
    struct EndStarting {
        DepthPipeline& self;
        ~EndStarting() {
            std::lock_guard lock(self.state_mutex_);
            self.starting_ = false;
        }
    } end_starting{*this};

    if (config_.is_mono && !config_.rectify_only && is_stereo_backend(*backend_)) {
        const std::optional<std::string> mode = source_->mode_slug();
        throw ValueError(backend_->label() + " is a stereo backend and needs two eyes, but the source delivers one (" +
                         (mode && !mode->empty() ? "mono mode " + *mode : std::string("mono source")) +
                         "); use a stereo mode or a monocular backend");
    }
    // A worker that was told to stop may be on its way out (releasing what a stop() from its own
    // callbacks left to it): give it a second.
    if (stop_.is_set()) stopped_.wait(std::chrono::seconds(1), between_slices);
    // A worker abandoned by an earlier stop() must never run beside a new one.
    if (!stopped_.is_set())
        throw RuntimeError("the previous worker is still stuck (stop() gave up waiting for it to exit); call start() "
                           "again once it has ended");
    // A warm-up left running by an earlier failed start() ends before another begins.
    if (leftover_warmup) {
        join_sliced(*leftover_warmup, between_slices);
        std::lock_guard lock(state_mutex_);
        if (warmup_thread_ == leftover_warmup) warmup_thread_.reset();
    }
    bool reopen_first = false;
    {
        std::lock_guard lock(state_mutex_);
        reopen_first = source_open_;
        last_error_.reset();
        needs_cleanup_ = false;
    }
    stop_.clear();
    release_at_worker_exit_ = false;
    first_packet_logged_ = false;
    started_ = std::chrono::steady_clock::now();
    // Slots of an earlier run are never harvested: their frames belong to a finished run.
    inflight_.clear();
    inflight_count_.store(0, std::memory_order_release);
    metrics_->set_inflight(0);
    // A source this pipeline left open (failed start, crash) is closed before it is opened again.
    if (reopen_first) close_source_logged("source close before restart failed (non-fatal)");

    auto warmup_error = std::make_shared<std::exception_ptr>();
    std::shared_ptr<ThreadHandle> warmup_thread =
        start_thread("zavo-pipeline-warmup", [backend = backend_, warmup_error] {
            try {
                backend->warmup();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                *warmup_error = std::current_exception();
            }
        });
    {
        std::lock_guard lock(state_mutex_);
        warmup_thread_ = warmup_thread;
    }
    auto join_warmup = [&] {
        join_sliced(*warmup_thread, between_slices);
        std::lock_guard lock(state_mutex_);
        if (warmup_thread_ == warmup_thread) warmup_thread_.reset();
    };

    try {
        if (!logging_failure(
                pipeline_logger(), log::WARNING,
                "source open failed while engine warmup was running — waiting for warmup, then retrying once",
                [&] { open_source(); })) {
            join_warmup();
            if (*warmup_error) std::rethrow_exception(*warmup_error);
            open_source();
        }
        rebuild_calibration_geometry();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A failed start joins the warm-up it started; an interrupt leaves at once, and the next
        // start() joins it first.
        if (!is_interrupt(std::current_exception())) join_warmup();
        throw;
    }
    join_warmup();
    if (*warmup_error) std::rethrow_exception(*warmup_error);

    if (!registered_) {
        register_stoppable(shared_from_this());
        registered_ = true;
    }
    {
        // Before the worker runs: a stop() from its first callbacks already has something to stop.
        std::lock_guard lock(state_mutex_);
        needs_cleanup_ = true;
    }
    stopped_.clear();
    worker_published_.clear();
    std::unique_ptr<ThreadHandle> worker;
    try {
        // The body waits until its handle is stored, so that a stop() from its first callbacks
        // knows it runs on the worker.
        worker = start_thread("zavo-pipeline-worker", [self = shared_from_this()] {
            self->worker_published_.wait();
            self->worker_loop();
        });
    } catch (...) {
        stopped_.set();
        std::lock_guard lock(state_mutex_);
        needs_cleanup_ = false;
        throw;
    }
    {
        std::lock_guard lock(state_mutex_);
        worker_ = std::move(worker);
    }
    worker_published_.set();
    log::log_step(pipeline_logger(), "pipeline-start", {},
                  {{"inference", log::arg(backend_->label())},
                   {"source", log::arg(config_.source_class_name)},
                   {"ms", log::arg(static_cast<std::int64_t>(elapsed_ms(started_)))}});
}

void DepthPipeline::stop(const SliceHook& between_slices) {
    {
        std::lock_guard lock(state_mutex_);
        // A crashed worker still leaves its backend, source and recording to release, once.
        if (!needs_cleanup_) return;
        needs_cleanup_ = false;
    }
    stop_.set();
    logging_failure(pipeline_logger(), log::ERROR, "inference abort failed (non-fatal)",
                    [&] { backend_->abort(); });
    if (on_worker_thread()) {
        // The worker cannot wait for itself: it finishes its iteration and releases as it ends.
        release_at_worker_exit_ = true;
        std::unique_ptr<ThreadHandle> own;
        {
            std::lock_guard lock(state_mutex_);
            own = std::move(worker_);
        }
        join_or_abandon(std::move(own), kForever);  // returns at once on the thread itself
        return;
    }
    const double grace = timings_.worker_stop_grace_s.load();
    const auto deadline = std::chrono::steady_clock::now() + seconds_to_timeout(grace);
    bool stopped = false;
    try {
        // The stopped event is the worker's last act; its thread ends right after.
        stopped = stopped_.wait(seconds_to_timeout(grace), between_slices);
        if (between_slices) between_slices();  // a signal of the last slice is raised here, not in the log call
    } catch (...) {
        // Interrupted: the pipeline is left stopping, and the next stop() finishes the release.
        std::lock_guard lock(state_mutex_);
        needs_cleanup_ = true;
        throw;
    }
    std::unique_ptr<ThreadHandle> worker;
    {
        std::lock_guard lock(state_mutex_);
        worker = std::move(worker_);
    }
    const auto join_within = stopped ? std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                                          std::chrono::milliseconds(100))
                                     : std::chrono::nanoseconds::zero();
    join_or_abandon(std::move(worker), join_within,
                    [&] { pipeline_logger().warning("worker did not exit in %.1fs — forcing", grace); });
    release_after_stop();
}

void DepthPipeline::release_after_stop() {
    auto guarded = [](const char* message, auto&& step) {
        logging_failure(pipeline_logger(), log::ERROR, message, step);
    };
    guarded("model shutdown failed (non-fatal)", [&] { backend_->shutdown(true); });
    guarded("source close failed (non-fatal)", [&] {
        source_->close();
        std::lock_guard lock(state_mutex_);
        source_open_ = false;
    });
    if (recording_ && recording_->is_running())
        guarded("recorder stop on pipeline.stop() failed (non-fatal)", [&] { recording_->stop(); });
}

bool DepthPipeline::reset_camera_source() {
    auto info = camera_info();
    if (!info || !info->is_live) return false;
    logging_failure(pipeline_logger(), log::ERROR, "source close during reset failed (non-fatal)",
                    [&] { source_->close(); });
    if (!logging_failure(pipeline_logger(), log::WARNING, "reopen after camera reset failed — retrying once",
                         [&] { open_source(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        open_source();
    }
    pipeline_logger().info("camera source reset (reopened device)");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Consumer side

FramePacketPtr DepthPipeline::get(std::chrono::nanoseconds timeout) {
    auto item = output_queue_.get(timeout);
    return item ? std::move(*item) : nullptr;
}

std::shared_ptr<const PipelineMetrics> DepthPipeline::metrics() {
    metrics_->set_inflight(static_cast<std::int64_t>(inflight_count()));
    return metrics_->metrics();
}

// ---------------------------------------------------------------------------------------------
// Worker

void DepthPipeline::worker_loop() {
    try {
        worker_loop_inner();
    } catch (abi::__forced_unwind&) {
        stopped_.set();
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (engines::is_aborted_inference(error)) {
            pipeline_logger().info("worker exiting: in-flight inference aborted by stop()");
        } else {
            pipeline_logger().exception(log::ERROR, error, "pipeline worker crashed");
            CrashRecord record{describe_exception(error), traceback_text(error)};
            std::lock_guard lock(state_mutex_);
            last_error_ = std::move(record);
        }
    }
    if (release_at_worker_exit_.exchange(false)) release_after_stop();
    stopped_.set();
}

void DepthPipeline::push_inflight(InflightSlot slot) {
    inflight_.push_back(std::move(slot));
    inflight_count_.store(inflight_.size(), std::memory_order_release);
}

void DepthPipeline::pop_inflight_front() {
    inflight_.pop_front();
    inflight_count_.store(inflight_.size(), std::memory_order_release);
}

void DepthPipeline::worker_loop_inner() {
    bool was_paused = source_->is_paused();
    // Frames of this run whose decode gave nothing, counted until one decodes.
    std::int64_t undecoded = 0;
    bool decoded_any = false;
    while (true) {
        if (stop_.is_set()) return;
        const bool paused = source_->is_paused();
        if (was_paused && !paused) metrics_->reset();
        metrics_->set_frozen(paused);
        was_paused = paused;

        drain_commands();

        const std::int64_t t0 = monotonic_ns();
        RawFramePtr raw = source_->grab(0.1);
        if (!raw) {
            drain_completed();
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::max(0.0, timings_.eof_poll_interval_s.load())));
            continue;
        }
        last_pts_us_ = raw->pts_us;
        sync_calibration_to_source();

        const PumpStats stats = source_->get_pump_stats();
        for (std::int64_t i = 0; i < stats.grabbed; ++i) metrics_->on_camera_frame();
        if (stats.dropped > 0) metrics_->on_camera_drop(stats.dropped);
        if (recording_) recording_->feed_worker_rate(raw);

        const std::int64_t t_dec0 = monotonic_ns();
        cv::Mat bgr = source_->decode_to_bgr(*raw);
        if (bgr.empty()) {
            log::throttle().log(pipeline_logger(), "pipeline.decode", "decode failed (frame %d)",
                                {log::arg(raw->sequence)});
            if (!decoded_any && ++undecoded >= kUndecodableRunFrames) throw RuntimeError(undecodable_source_text());
            continue;
        }
        decoded_any = true;
        metrics_->add_latency(Stage::Decode, static_cast<double>(micros_since(t_dec0)));

        CalibrationPtr calibration = active_calibration();
        // A frame of another size than the calibration in effect (one bad frame of a recording or
        // a camera) is skipped like a failed decode.
        if (!frame_fits(bgr, *calibration, config_.is_mono)) {
            const auto size = calibration->geometry().image_size;
            log::throttle().log_exception(
                pipeline_logger(), "pipeline.frame_size", nullptr,
                "frame %d decoded to %s (%s per eye) but the calibration in effect is at %s per eye — frame skipped",
                {log::arg(raw->sequence), log::arg(image_text(bgr)),
                 log::arg(std::to_string(config_.is_mono ? bgr.cols : bgr.cols / 2) + "x" + std::to_string(bgr.rows)),
                 log::arg(size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "no size")});
            continue;
        }

        cv::Mat left_raw, right_raw;
        if (config_.is_mono) {
            left_raw = bgr;
        } else {
            const int half = bgr.cols / 2;
            left_raw = bgr.colRange(0, half);
            right_raw = bgr.colRange(half, bgr.cols);  // one column more for an odd width
        }

        const std::int64_t t_rect0 = monotonic_ns();
        // The calibration is at the left eye's width; the extra column of an odd right eye lies
        // outside it and is not rectified.
        auto [canvas_l, canvas_r] = calibration->canvas_remap(
            left_raw, right_raw.cols > left_raw.cols ? right_raw.colRange(0, left_raw.cols) : right_raw);
        metrics_->add_latency(Stage::Rectify, static_cast<double>(micros_since(t_rect0)));

        cv::Mat rect_l, rect_r;
        if (gates_->get(Rectified)) {
            const auto& layout = calibration->canvas().layout;
            rect_l = crop_copy(canvas_l, layout);
            rect_r = crop_copy(canvas_r, layout);
        }

        const bool photo = control_bool("photo_mode");
        const bool run_inference = !config_.rectify_only && (!photo || snapshot_pending_.load());
        const bool raw_on = gates_->get(Raw);
        if (run_inference) {
            if (photo) snapshot_pending_ = false;
            InflightSlot slot;
            slot.submit_ts_ns = monotonic_ns();
            slot.future = backend_->submit(canvas_l, canvas_r);
            if (!slot.future) throw RuntimeError("submit() returned no future");
            slot.frame_number = frame_number_.load();
            if (raw_on) {
                slot.left = left_raw.clone();
                if (!right_raw.empty()) slot.right = right_raw.clone();
            }
            slot.rect_l = std::move(rect_l);
            slot.rect_r = std::move(rect_r);
            slot.capture_pts_us = raw->pts_us;
            slot.source_frame_idx = raw->source_frame_idx;
            slot.is_snapshot = photo;
            push_inflight(std::move(slot));
            metrics_->set_inflight(static_cast<std::int64_t>(inflight_.size()));
        } else {
            emit_bypass_packet(raw_on ? left_raw : cv::Mat(), raw_on ? right_raw : cv::Mat(), std::move(rect_l),
                               std::move(rect_r), raw->pts_us, raw->source_frame_idx);
        }
        frame_number_.fetch_add(1);

        drain_completed();
        while (static_cast<std::int64_t>(inflight_.size()) >= config_.pipeline_depth && !stop_.is_set()) {
            inflight_.front().future->wait(std::chrono::milliseconds(100));
            drain_completed();
        }
        metrics_->add_latency(Stage::WorkerLoop, static_cast<double>(micros_since(t0)));
    }
}

std::string DepthPipeline::undecodable_source_text() const {
    std::string fourcc;
    try {
        fourcc = source_->fourcc();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        fourcc = "?";
    }
    return "none of the first " + std::to_string(kUndecodableRunFrames) +
           " frames of this run decoded (decode_to_bgr gave no image), so the pipeline stopped: check that the "
           "source's payloads match its fourcc " + py_repr(fourcc) +
           "; a source that leaves YUYV to FrameSource.decode_to_bgr must set self._info to the CameraInfo its "
           "open() returns, since the decoder reads the frame size from it";
}

void DepthPipeline::drain_completed() {
    while (!inflight_.empty() && inflight_.front().future->done()) {
        InflightSlot slot = std::move(inflight_.front());
        pop_inflight_front();
        metrics_->add_latency(Stage::Inference, static_cast<double>((monotonic_ns() - slot.submit_ts_ns) / 1000));
        const std::int64_t t_post0 = monotonic_ns();
        const std::any* output = nullptr;
        try {
            output = &slot.future->result();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (is_interrupt(error)) throw;
            if (engines::is_aborted_inference(error))
                pipeline_logger().debug("in-flight inference aborted by stop()");
            else
                log::throttle().log_exception(pipeline_logger(), "pipeline.inference", error,
                                              "inference failed — frame dropped");
            continue;
        }
        PostprocessInput input;
        input.raw_output = *output;
        input.left_raw = std::move(slot.left);
        input.right_raw = std::move(slot.right);
        input.rect_l = std::move(slot.rect_l);
        input.rect_r = std::move(slot.rect_r);
        input.capture_pts_us = slot.capture_pts_us;
        input.frame_number = slot.frame_number;
        input.source_frame_idx = slot.source_frame_idx;
        input.is_snapshot = slot.is_snapshot;
        FramePacketPtr packet = postprocessor_->process(std::move(input));
        metrics_->on_inference_done();
        metrics_->add_latency(Stage::Postprocess, static_cast<double>(micros_since(t_post0)));
        if (packet) push_packet(std::move(packet), true);
    }
}

void DepthPipeline::emit_bypass_packet(cv::Mat left_raw, cv::Mat right_raw, cv::Mat rect_l, cv::Mat rect_r,
                                       std::int64_t capture_pts_us, std::optional<std::int64_t> source_frame_idx) {
    auto packet = std::make_shared<FramePacket>();
    packet->frame_number = frame_number_.load();
    packet->pts_us = capture_pts_us;
    packet->source_frame_idx = source_frame_idx;
    packet->left = std::move(left_raw);
    packet->right = std::move(right_raw);
    packet->rectified_left = std::move(rect_l);
    packet->rectified_right = std::move(rect_r);
    push_packet(std::move(packet), false);
}

void DepthPipeline::push_packet(FramePacketPtr packet, bool count_drop_metric) {
    if (!first_packet_logged_) {
        first_packet_logged_ = true;
        log::log_step(pipeline_logger(), "first-frame", {},
                      {{"ms_after_start", log::arg(static_cast<std::int64_t>(elapsed_ms(started_)))}});
    }
    // The policy is read at every push (the worker's own handler changes it between pushes).
    const QueueFull policy = control_str("output_drop_policy") == "block" ? QueueFull::Block : QueueFull::DropOldest;
    if (output_queue_.when_full() != policy) output_queue_.set_when_full(policy);
    if (policy == QueueFull::Block) {
        // Waits for room in slices, giving the packet up when the pipeline stops; a slice that runs
        // out is a time-out, not a drop.
        while (!stop_.is_set())
            if (output_queue_.put(packet, kWaitSlice)) return;
        return;
    }
    // Only the worker puts, so a change of dropped() is this put's eviction.
    const std::uint64_t dropped_before = output_queue_.dropped();
    output_queue_.put(std::move(packet));
    if (count_drop_metric && output_queue_.dropped() != dropped_before) metrics_->on_output_drop();
}

}  // namespace zavo::pipeline
