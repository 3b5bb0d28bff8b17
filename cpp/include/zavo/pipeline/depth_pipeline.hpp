#pragma once
// DepthPipeline: a frame source and a depth backend joined by one worker thread
// ("zavo-pipeline-worker"), which runs a PipelineWorker (pipeline_worker.hpp).
//
// This is the host's side: construction, start and stop, the consumer's get, the command senders
// and the read-outs. Host threads change the pipeline's state only through commands that the
// worker applies between frames; the worker is the only writer of that state while it runs.
// Commands are dispatched through one table (command_handlers()) keyed by the command's exact
// type; the bindings replace the dispatch with one through the Python class's table.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zavo/common/controls.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/pipeline/command_handlers.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/pipeline_worker.hpp"

namespace zavo::pipeline {

struct CrashRecord {
    std::string message;    // "TypeName: text"
    std::string traceback;  // formatted traceback
};

class DepthPipeline : public ControlOwner, public Stoppable, public std::enable_shared_from_this<DepthPipeline> {
public:
    // Runs one command on the worker; throws what applying it throws.
    using Dispatcher = std::function<void(DepthPipeline&, const CommandPtr&)>;

    // The three pipeline controls: photo_mode, output_drop_policy, replay_calibration_mode.
    static const std::vector<ControlSpec>& specs();

    // ValueError when pipeline_depth is below 1 or the calibration is missing.
    DepthPipeline(SourcePtr source, BackendPtr backend, CalibrationPtr base_calibration, FilterChain filters,
                  PipelineConfig config);
    ~DepthPipeline() override;
    DepthPipeline(const DepthPipeline&) = delete;
    DepthPipeline& operator=(const DepthPipeline&) = delete;

    const std::vector<ControlSpec>& control_specs() const override { return specs(); }
    // The base behaviour; leaving photo mode disarms a pending snapshot.
    ControlValue control_set(const std::string& name, const ControlValue& value) override;

    // ---- lifecycle (any host thread) ----
    // `between_slices` runs between the slices of every wait (the warm-up join, the grace wait for
    // the worker) and may throw to abandon it (a pending Ctrl-C does).
    //
    // One start/stop state (Phase below) decides every race: a start() while another start() or a
    // run is under way is refused; a start() while a stop() is under way waits for it; a stop()
    // during a start() wins (the start releases what it opened and raises); a stop() while another
    // stop() is under way waits for that one. Every wait for another thread's start or stop is
    // bounded by the stop grace (worker_stop_grace_s).
    void start(const SliceHook& between_slices = {});
    // Called on the worker thread itself (from a filter, a postprocess or a source), it returns at
    // once and the worker releases the backend, the source and a recording as it ends. Called on a
    // thread the start under way waits for (its own, from the source's open(), or the warm-up), it
    // cancels that start and returns at once.
    void stop(const SliceHook& between_slices = {});
    void stop_for_exit() override { stop(); }
    bool is_running() const;
    // True while packets may still come: a start() is under way or the worker runs.
    bool may_deliver() const;
    // True on the worker thread itself (in a filter, the backend, the source or a handler).
    bool on_worker_thread() const;
    // Closes and reopens a live source in place; false (nothing done) for any other source.
    bool reset_camera_source();
    std::optional<CameraInfo> camera_info() const;
    std::optional<CrashRecord> last_error() const;

    // ---- consumer (any host thread) ----
    // The oldest packet, waiting up to `timeout`; null on time-out.
    FramePacketPtr get(std::chrono::nanoseconds timeout) { return worker_->take_packet(timeout); }
    std::size_t queued_packets() const { return worker_->queued_packets(); }

    // ---- commands (any host thread) ----
    void enqueue(CommandPtr cmd) { worker_->enqueue(std::move(cmd)); }
    void trigger_snapshot();
    GateValues streams_enabled() const { return gates_->snapshot(); }
    // The gate operation on the caller's thread, for a pipeline whose worker does not run.
    void apply_stream_enabled(SetStreamEnabledCommand& cmd) { pipeline::apply_stream_enabled(*gates_, cmd); }
    // Replaces the dispatch through command_handlers(); set before start().
    void set_dispatcher(Dispatcher dispatcher);
    // Runs one handler of command_handlers() on the calling thread (the worker, through the
    // dispatch).
    void apply_handler(const CommandHandler& handler, Command& cmd) { worker_->apply(handler, cmd); }

    // ---- calibration ----
    CalibrationPtr active_calibration() const { return worker_->active_calibration(); }
    CalibrationPtr base_calibration() const { return worker_->base_calibration(); }
    CalibrationPtr calibration_override() const { return worker_->calibration_override(); }
    // Clones calibrations (Calibration.from_dict of their dict form).
    void set_calibration_builder(CalibrationBuilder builder) { worker_->set_calibration_builder(std::move(builder)); }
    // Worker side: waits for every in-flight inference under one shared budget and discards them.
    void drain_inflight_for_rebuild() { worker_->drain_inflight_for_rebuild(); }

    // ---- read-outs ----
    std::shared_ptr<const PipelineMetrics> metrics() { return worker_->metrics(); }
    std::int64_t pipeline_depth() const { return config_.pipeline_depth; }
    bool rectify_only() const { return config_.rectify_only; }
    bool is_mono() const { return config_.is_mono; }
    bool snapshot_pending() const { return worker_->snapshot_pending(); }
    std::int64_t frame_number() const { return worker_->frame_number(); }
    std::int64_t last_pts_us() const { return worker_->last_pts_us(); }
    PipelineTimings& timings() { return timings_; }

    void set_recording(std::shared_ptr<RecordingController> recording);
    // Objects of the host kept with the pipeline (the bindings' own references).
    void set_host_data(std::shared_ptr<void> data) { host_data_ = std::move(data); }
    const std::shared_ptr<void>& host_data() const { return host_data_; }

private:
    // Where the lifecycle is. Idle: nothing to release. Starting: a start() is under way.
    // Running: started and not yet released (the worker may have ended by an error). Stopping: a
    // stop() is releasing it (or the worker is, after a stop() from its own callbacks).
    enum class Phase { Idle, Starting, Running, Stopping };
    // Sets the phase and settled_ (state_mutex_ held).
    void enter(Phase phase);
    // Waits until no start() or stop() is under way, up to `deadline`; false when it ran out.
    bool await_settled(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                       const SliceHook& between_slices);
    bool worker_alive_locked() const { return worker_thread_ && worker_thread_->is_alive(); }

    // Steps of start().
    // Enters Starting; returns the warm-up an earlier failed start() left running.
    std::shared_ptr<ThreadHandle> begin_start(const SliceHook& between_slices);
    // Leaves Starting for Idle unless the worker was launched.
    void end_start();
    bool start_cancelled() const;
    void check_backend_fits_source() const;
    // Waits for a worker that is on its way out; refuses while an abandoned one still runs.
    void await_previous_worker(const SliceHook& between_slices);
    void join_leftover_warmup(std::shared_ptr<ThreadHandle> leftover, const SliceHook& between_slices);
    // Resets the run state; closes a source this pipeline left open.
    void prepare_run();
    // Opens the source while the backend warms up, then rebuilds the geometry.
    void warm_up_and_open(const SliceHook& between_slices);
    // Enters Running and starts the worker; raises, with nothing started, when a stop() came first.
    void launch_worker();
    // The worker thread's body: runs the worker and records how it ended.
    void run_worker();
    // stop() of a started pipeline (phase Stopping): ends the worker and releases.
    void stop_run(const SliceHook& between_slices);
    // Release steps of stop() after the worker has ended or been given up on.
    void release_after_stop();
    CameraInfo open_source();
    void close_source_logged(const char* message);

    SourcePtr source_;
    BackendPtr backend_;
    PipelineConfig config_;
    std::shared_ptr<StreamGates> gates_;
    std::shared_ptr<RecordingController> recording_;
    PipelineTimings timings_;
    Event stop_;
    Event stopped_;           // no worker runs: set until a worker starts and by its last act
    Event worker_published_;  // the worker's handle is stored: its body waits for this
    std::unique_ptr<PipelineWorker> worker_;
    std::chrono::steady_clock::time_point started_{};

    // Lifecycle state read by host threads.
    mutable std::mutex state_mutex_;
    std::unique_ptr<ThreadHandle> worker_thread_;  // the last one started; handed to join_or_abandon by stop()
    std::optional<CameraInfo> info_;
    std::optional<CrashRecord> last_error_;
    bool source_open_ = false;  // opened by this pipeline and not closed since
    bool registered_ = false;   // with the exit hook
    std::shared_ptr<void> host_data_;
    Phase phase_ = Phase::Idle;
    Event settled_;                 // set while the phase is Idle or Running
    bool start_cancelled_ = false;  // a stop() came during the start under way
    std::thread::id starter_;       // the thread of the start under way
    std::uint64_t generation_ = 0;  // counts the starts begun
    std::shared_ptr<ThreadHandle> warmup_thread_;  // the last warm-up, until a start() has joined it
    std::shared_ptr<const std::atomic<std::thread::id>> warmup_id_;  // the last warm-up's thread, once it runs
    std::atomic<bool> release_at_worker_exit_{false};  // stop() was called on the worker itself
    std::atomic<std::thread::id> worker_id_{};          // the worker's thread while its body runs
};

}  // namespace zavo::pipeline
