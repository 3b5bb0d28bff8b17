// DepthPipeline: construction, start, stop, the worker thread's lifecycle and the host's senders.
#include "zavo/pipeline/depth_pipeline.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <thread>

#include "zavo/common/errors.hpp"
#include "zavo/common/exit_bound.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/inference/classic_stereo.hpp"
#include "zavo/inference/neural.hpp"

namespace zavo::pipeline {

namespace {

// How long start() gives a worker that was told to stop to finish releasing what a stop() from its
// own callbacks left to it.
constexpr auto kExitingWorkerWait = std::chrono::seconds(1);
// The least time stop() gives a worker that has set its stopped event to end its thread.
constexpr auto kStoppedWorkerJoin = std::chrono::milliseconds(100);
// The pause before reset_camera_source() retries a reopen that failed.
constexpr auto kReopenRetryDelay = std::chrono::milliseconds(500);

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The formatted traceback of an exception: a Python error's own, else "TypeName: message".
std::string traceback_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        if (!e.traceback().empty()) return e.traceback();
    } catch (...) {
        // Not a Python error: it has no traceback of its own, and its description stands for one.
    }
    return describe_exception(error);
}

// Waits for a thread without a time-out, in slices with the hook between them (it may throw to give
// up the wait).
void join_sliced(ThreadHandle& thread, const SliceHook& between_slices) {
    wait_in_slices(kForever, between_slices, [&](std::chrono::nanoseconds step) { return thread.join(step); });
}

// The time point `timeout` from now; kForever (or a time-out beyond the clock) never comes.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (timeout == kForever || timeout > clock::time_point::max() - now) return clock::time_point::max();
    return now + std::chrono::duration_cast<clock::duration>(timeout);
}

// The time left until `deadline`, never negative; kForever for a deadline that never comes.
std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    if (deadline == clock::time_point::max()) return kForever;
    return std::max<std::chrono::nanoseconds>(deadline - clock::now(), std::chrono::nanoseconds::zero());
}

// What a start() that a stop() cancelled raises.
constexpr const char* kStartCancelled =
    "start() was cancelled by a stop() called while the pipeline was starting; the pipeline is stopped";

bool is_stereo_backend(const inference::DepthInferenceBase& backend) {
    return dynamic_cast<const inference::NeuralStereoInferenceBase*>(&backend) ||
           dynamic_cast<const inference::ClassicStereoInferenceBase*>(&backend);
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
      gates_(std::make_shared<StreamGates>(config_.gates)) {
    if (!source_) throw TypeError("DepthPipeline needs a frame source");
    if (!backend_) throw TypeError("DepthPipeline needs a depth backend");
    if (config_.pipeline_depth < 1)
        throw ValueError("pipeline_depth must be at least 1; got " + std::to_string(config_.pipeline_depth));
    if (!base_calibration)
        throw ValueError("the source has no calibration in effect (active_calibration is None) — a pipeline "
                         "needs one to rectify its frames");
    worker_ = std::make_unique<PipelineWorker>(
        WorkerParts{source_, backend_, std::move(base_calibration), std::make_shared<FilterChain>(std::move(filters)),
                    gates_},
        config_, WorkerLinks{*this, stop_, timings_, [this] { return camera_info(); }});
    stopped_.set();  // no worker yet
    settled_.set();  // Idle
    seed_control_defaults();
    ControlOwner::control_set("output_drop_policy", config_.output_drop_policy);
    store_control_raw("photo_mode", config_.photo_mode);
}

DepthPipeline::~DepthPipeline() = default;

ControlValue DepthPipeline::control_set(const std::string& name, const ControlValue& value) {
    ControlValue applied = ControlOwner::control_set(name, value);
    if (name == "photo_mode") {
        const auto* on = std::get_if<bool>(&applied);
        if (on && !*on) worker_->disarm_snapshot();
    }
    return applied;
}

void DepthPipeline::set_recording(std::shared_ptr<RecordingController> recording) {
    recording_ = recording;
    worker_->set_recording(std::move(recording));
}

void DepthPipeline::set_dispatcher(Dispatcher dispatcher) {
    worker_->set_dispatcher(
        [this, dispatcher = std::move(dispatcher)](const CommandPtr& cmd) { dispatcher(*this, cmd); });
}

void DepthPipeline::trigger_snapshot() {
    if (!is_running()) {
        if (control_bool("photo_mode")) worker_->arm_snapshot();
        return;
    }
    enqueue(std::make_shared<TriggerSnapshotCommand>());
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool DepthPipeline::is_running() const {
    std::lock_guard lock(state_mutex_);
    return worker_thread_ && worker_thread_->is_alive();
}

bool DepthPipeline::may_deliver() const {
    std::lock_guard lock(state_mutex_);
    // stopped_ is clear from the worker's launch to its last act.
    return phase_ == Phase::Starting || !stopped_.is_set();
}

bool DepthPipeline::on_worker_thread() const { return worker_id_.load() == std::this_thread::get_id(); }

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

void DepthPipeline::enter(Phase phase) {
    phase_ = phase;
    if (phase == Phase::Idle || phase == Phase::Running)
        settled_.set();
    else
        settled_.clear();
}

bool DepthPipeline::await_settled(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                                  const SliceHook& between_slices) {
    lock.unlock();
    const bool settled = settled_.wait(time_left(deadline), between_slices);
    lock.lock();
    return settled;
}

void DepthPipeline::start(const SliceHook& between_slices) {
    std::shared_ptr<ThreadHandle> leftover_warmup = begin_start(between_slices);
    struct EndStart {
        DepthPipeline& self;
        ~EndStart() { self.end_start(); }
    } end_start{*this};

    try {
        check_backend_fits_source();
        await_previous_worker(between_slices);
        join_leftover_warmup(std::move(leftover_warmup), between_slices);
        if (!start_cancelled()) {
            prepare_run();
            warm_up_and_open(between_slices);
        }
        launch_worker();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A stop() that came during the start wins: the start ends with the pipeline stopped. An
        // interrupted start may leave its warm-up running, which the next start() joins first.
        if (start_cancelled() && !is_interrupt(std::current_exception())) release_after_stop();
        throw;
    }
    log::log_step(pipeline_logger(), "pipeline-start", {},
                  {{"inference", log::arg(backend_->label())},
                   {"source", log::arg(config_.source_class_name)},
                   {"ms", log::arg(static_cast<std::int64_t>(elapsed_ms(started_)))}});
}

std::shared_ptr<ThreadHandle> DepthPipeline::begin_start(const SliceHook& between_slices) {
    const auto deadline = deadline_after(exit_bounded(seconds_to_timeout(timings_.worker_stop_grace_s.load())));
    std::unique_lock lock(state_mutex_);
    // A stop() under way (or the worker releasing after its own stop()) ends first.
    while (phase_ == Phase::Stopping)
        if (!await_settled(lock, deadline, between_slices))
            throw RuntimeError("the pipeline is still stopping (a stop() is under way); call start() again once it "
                               "has returned");
    // One start() at a time: the others, like a start() on a running pipeline, are refused. A run
    // that ended by an error may be started again.
    if (phase_ == Phase::Starting || (phase_ == Phase::Running && worker_alive_locked()))
        throw RuntimeError("pipeline already running");
    enter(Phase::Starting);
    ++generation_;
    start_cancelled_ = false;
    starter_ = std::this_thread::get_id();
    return warmup_thread_;
}

void DepthPipeline::end_start() {
    std::lock_guard lock(state_mutex_);
    if (phase_ == Phase::Starting) enter(Phase::Idle);
    starter_ = {};
}

bool DepthPipeline::start_cancelled() const {
    std::lock_guard lock(state_mutex_);
    return start_cancelled_;
}

void DepthPipeline::check_backend_fits_source() const {
    if (!config_.is_mono || config_.rectify_only || !is_stereo_backend(*backend_)) return;
    const std::optional<std::string> mode = source_->mode_slug();
    throw ValueError(backend_->label() + " is a stereo backend and needs two eyes, but the source delivers one (" +
                     (mode && !mode->empty() ? "mono mode " + *mode : std::string("mono source")) +
                     "); use a stereo mode or a monocular backend");
}

void DepthPipeline::await_previous_worker(const SliceHook& between_slices) {
    if (stop_.is_set()) stopped_.wait(kExitingWorkerWait, between_slices);
    // A worker abandoned by an earlier stop() must never run beside a new one.
    if (!stopped_.is_set())
        throw RuntimeError("the previous worker is still stuck (stop() gave up waiting for it to exit); call start() "
                           "again once it has ended");
}

// A warm-up left running by an earlier failed start() ends before another begins.
void DepthPipeline::join_leftover_warmup(std::shared_ptr<ThreadHandle> leftover, const SliceHook& between_slices) {
    if (!leftover) return;
    join_sliced(*leftover, between_slices);
    std::lock_guard lock(state_mutex_);
    if (warmup_thread_ == leftover) warmup_thread_.reset();
}

void DepthPipeline::prepare_run() {
    bool reopen_first = false;
    {
        std::lock_guard lock(state_mutex_);
        reopen_first = source_open_;
        last_error_.reset();
    }
    stop_.clear();
    release_at_worker_exit_ = false;
    started_ = std::chrono::steady_clock::now();
    worker_->begin_run(started_);
    // A source this pipeline left open (failed start, crash) is closed before it is opened again.
    if (reopen_first) close_source_logged("source close before restart failed (non-fatal)");
}

void DepthPipeline::warm_up_and_open(const SliceHook& between_slices) {
    auto warmup_error = std::make_shared<std::exception_ptr>();
    // Known before the warm-up runs: a stop() from it cancels the start without waiting for it.
    auto warmup_id = std::make_shared<std::atomic<std::thread::id>>();
    {
        std::lock_guard lock(state_mutex_);
        warmup_id_ = warmup_id;
    }
    std::shared_ptr<ThreadHandle> warmup_thread =
        start_thread("zavo-pipeline-warmup", [backend = backend_, warmup_error, warmup_id] {
            *warmup_id = std::this_thread::get_id();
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
        worker_->rebuild_calibration_geometry();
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
}

void DepthPipeline::launch_worker() {
    {
        // Running from here: a stop() from the worker's first callbacks already has something to
        // stop. A stop() that came during the start wins instead.
        std::lock_guard lock(state_mutex_);
        if (start_cancelled_) throw RuntimeError(kStartCancelled);
        stopped_.clear();
        enter(Phase::Running);
    }
    if (!registered_) {
        register_stoppable(shared_from_this());
        registered_ = true;
    }
    worker_published_.clear();
    std::unique_ptr<ThreadHandle> thread;
    try {
        // The body waits until its handle is stored, so that a stop() from its first callbacks
        // knows it runs on the worker.
        thread = start_thread("zavo-pipeline-worker", [self = shared_from_this()] {
            self->worker_published_.wait();
            self->run_worker();
        });
    } catch (...) {
        {
            // A stop() that came meanwhile finds no worker and releases; else nothing was started.
            std::lock_guard lock(state_mutex_);
            if (phase_ == Phase::Running) enter(Phase::Idle);
        }
        stopped_.set();
        throw;
    }
    {
        std::lock_guard lock(state_mutex_);
        worker_thread_ = std::move(thread);
    }
    worker_published_.set();
}

void DepthPipeline::run_worker() {
    // The worker's identity lasts its whole body, the release after a stop() from its own callbacks
    // included (its handle is given up by then); it is forgotten before the stopped event lets a
    // new worker start.
    worker_id_ = std::this_thread::get_id();
    try {
        worker_->run();
    } catch (abi::__forced_unwind&) {
        // Ended at exit: a release left to this worker is left to the next stop().
        if (release_at_worker_exit_.exchange(false)) {
            std::lock_guard lock(state_mutex_);
            enter(Phase::Running);
        }
        worker_id_ = std::thread::id();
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
    if (release_at_worker_exit_.exchange(false)) {
        release_after_stop();
        std::lock_guard lock(state_mutex_);
        enter(Phase::Idle);
    }
    worker_id_ = std::thread::id();
    stopped_.set();
}

void DepthPipeline::stop(const SliceHook& between_slices) {
    const double grace = timings_.worker_stop_grace_s.load();
    const auto deadline = deadline_after(exit_bounded(seconds_to_timeout(grace)));
    std::unique_lock lock(state_mutex_);
    // A start() begun after this call is not this stop()'s to stop.
    const std::uint64_t generation = generation_;
    bool start_aborted = false;
    while (generation_ == generation) {
        switch (phase_) {
            case Phase::Idle:
                return;
            case Phase::Running:
                // A crashed worker still leaves its backend, source and recording to release, once.
                enter(Phase::Stopping);
                lock.unlock();
                stop_run(between_slices);
                return;
            case Phase::Starting: {
                start_cancelled_ = true;
                const bool start_waits_here =
                    starter_ == std::this_thread::get_id() || (warmup_id_ && warmup_id_->load() == std::this_thread::get_id());
                if (!start_aborted) {
                    // Cuts a long warm-up short where the backend can.
                    start_aborted = true;
                    lock.unlock();
                    logging_failure(pipeline_logger(), log::ERROR, "inference abort failed (non-fatal)",
                                    [&] { backend_->abort(); });
                    lock.lock();
                }
                // The start cannot end while this thread waits for it: it stops itself once this returns.
                if (start_waits_here) return;
                break;
            }
            case Phase::Stopping:
                // The worker ends and releases as the stop under way asks.
                if (on_worker_thread()) return;
                break;
        }
        if (!await_settled(lock, deadline, between_slices)) {
            lock.unlock();
            pipeline_logger().warning("stop() gave up after %.1fs waiting for the start() or stop() under way "
                                      "on another thread",
                                      grace);
            return;
        }
    }
}

void DepthPipeline::stop_run(const SliceHook& between_slices) {
    stop_.set();
    logging_failure(pipeline_logger(), log::ERROR, "inference abort failed (non-fatal)",
                    [&] { backend_->abort(); });
    if (on_worker_thread()) {
        // The worker cannot wait for itself: it finishes its iteration and releases as it ends.
        release_at_worker_exit_ = true;
        std::unique_ptr<ThreadHandle> own;
        {
            std::lock_guard lock(state_mutex_);
            own = std::move(worker_thread_);
        }
        join_or_abandon(std::move(own), kForever);  // returns at once on the thread itself
        return;
    }
    // Whatever ends this stop, the phase leaves Stopping: Idle once released, Running again when
    // interrupted (the next stop() finishes the release).
    struct LeaveStopping {
        DepthPipeline& self;
        Phase next = Phase::Idle;
        ~LeaveStopping() {
            std::lock_guard lock(self.state_mutex_);
            self.enter(next);
        }
    } leave{*this};
    const double grace = timings_.worker_stop_grace_s.load();
    const auto bound = exit_bounded(seconds_to_timeout(grace));
    const auto deadline = deadline_after(bound);
    bool stopped = false;
    try {
        // The stopped event is the worker's last act; its thread ends right after.
        stopped = stopped_.wait(bound, between_slices);
        if (between_slices) between_slices();  // a signal of the last slice is raised here, not in the log call
    } catch (...) {
        leave.next = Phase::Running;
        throw;
    }
    std::unique_ptr<ThreadHandle> thread;
    {
        std::lock_guard lock(state_mutex_);
        thread = std::move(worker_thread_);
    }
    const auto join_within =
        stopped ? std::max<std::chrono::nanoseconds>(time_left(deadline), kStoppedWorkerJoin) : std::chrono::nanoseconds::zero();
    join_or_abandon(std::move(thread), join_within,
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
        std::this_thread::sleep_for(kReopenRetryDelay);
        open_source();
    }
    pipeline_logger().info("camera source reset (reopened device)");
    return true;
}

}  // namespace zavo::pipeline
