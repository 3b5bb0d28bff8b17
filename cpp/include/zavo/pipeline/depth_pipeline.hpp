#pragma once
// DepthPipeline: a frame source and a depth backend joined by one worker thread.
//
// The worker ("zavo-pipeline-worker") grabs a frame, decodes it, splits the eyes, rectifies them
// onto the backend's canvases and submits the pair; up to pipeline_depth inferences stay in flight
// and are harvested strictly in submit order into FramePackets on the bounded output queue. Host
// threads change the pipeline's state only through commands that the worker applies between
// frames; the worker is the only writer of that state while it runs.
//
// Commands are dispatched through one table (command_handlers()) keyed by the command's exact
// type; the bindings replace the dispatch with one through the Python class's table.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "zavo/common/clock.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/inference/depth_inference.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/metrics.hpp"
#include "zavo/pipeline/postprocessor.hpp"
#include "zavo/pipeline/recording_controller.hpp"
#include "zavo/pipeline/stream_gates.hpp"
#include "zavo/pipeline/types.hpp"
#include "zavo/pipeline/source_interface.hpp"

namespace zavo::pipeline {

using FramePacketPtr = std::shared_ptr<FramePacket>;
using BackendPtr = std::shared_ptr<inference::DepthInferenceBase>;
using SourcePtr = std::shared_ptr<FrameSource>;

const log::Logger& pipeline_logger();  // "zavo_camera_sdk.pipeline"

struct PipelineConfig {
    GateValues gates{false, false, false, true, false};
    std::int64_t max_output_queue = 4;  // 0 or less: unbounded
    std::int64_t pipeline_depth = 2;    // at least 1
    std::string output_drop_policy = "drop_oldest";
    bool photo_mode = false;
    bool rectify_only = false;
    bool is_mono = false;
    std::string source_class_name = "FrameSource";  // for the "pipeline-start" line
};

// Seconds read from the Python module's constants at the moment of use.
struct PipelineTimings {
    std::atomic<double> worker_stop_grace_s{5.0};
    std::atomic<double> eof_poll_interval_s{0.05};
    std::atomic<double> inflight_drain_budget_s{2.0};
};

// A run whose first this many frames all fail to decode ends its worker with an error: such a
// source would otherwise give no packet and no error for ever.
inline constexpr std::int64_t kUndecodableRunFrames = 30;

struct CrashRecord {
    std::string message;    // "TypeName: text"
    std::string traceback;  // formatted traceback
};

class DepthPipeline;

// One entry of the command dispatch table: the command's type, its class name and the name of the
// pipeline method that applies it (as Python knows both), and that method.
struct CommandHandler {
    std::type_index type;
    const char* command_name;  // "_SetFilterCommand", ...
    const char* method_name;   // "_handle_set_filter", ...
    // TypeError for a command of another type.
    std::function<void(DepthPipeline&, Command&)> apply;
};

// The nine entries, in their documented order.
const std::vector<CommandHandler>& command_handlers();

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

    // ---- lifecycle (host thread) ----
    // `between_slices` runs between the slices of every wait (the warm-up join, the grace wait for
    // the worker) and may throw to abandon it (a pending Ctrl-C does).
    void start(const SliceHook& between_slices = {});
    // Called on the worker thread itself (from a filter, a postprocess or a source), it returns at
    // once and the worker releases the backend, the source and a recording as it ends.
    void stop(const SliceHook& between_slices = {});
    void stop_for_exit() override { stop(); }
    bool is_running() const;
    // True on the worker thread itself (in a filter, the backend, the source or a handler).
    bool on_worker_thread() const;
    // Closes and reopens a live source in place; false (nothing done) for any other source.
    bool reset_camera_source();
    std::optional<CameraInfo> camera_info() const;
    std::optional<CrashRecord> last_error() const;

    // ---- consumer (any host thread) ----
    // The oldest packet, waiting up to `timeout`; null on time-out.
    FramePacketPtr get(std::chrono::nanoseconds timeout);
    BoundedQueue<FramePacketPtr>& output_queue() { return output_queue_; }

    // ---- commands (any host thread) ----
    void enqueue(CommandPtr cmd) { cmd_queue_.put(std::move(cmd)); }
    void trigger_snapshot();
    GateValues streams_enabled() const { return gates_->snapshot(); }

    // Replaces the dispatch through command_handlers(); set before start().
    void set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
    // Dispatch of one command: through the dispatcher when one is set, else by the command's exact
    // type through command_handlers() (ValueError "unknown command type: <name>").
    void exec_command(const CommandPtr& cmd);
    void drain_commands();

    // ---- handlers (worker) ----
    void handle_set_filter(SetFilterCommand& cmd);
    void handle_set_inference_control(SetInferenceControlCommand& cmd);
    void handle_set_stream_enabled(SetStreamEnabledCommand& cmd);
    void handle_set_pipeline_control(SetPipelineControlCommand& cmd);
    void handle_trigger_snapshot(TriggerSnapshotCommand& cmd);

    // ---- calibration ----
    CalibrationPtr active_calibration() const;
    CalibrationPtr base_calibration() const { return base_calibration_; }
    CalibrationPtr calibration_override() const;
    CalibrationPtr ensure_calibration_override();
    // Adapts the active calibration to the delivered eye size and the backend's canvas.
    void rebuild_calibration_geometry();
    // Adopts a calibration object the source hands out for the first time.
    void sync_calibration_to_source();
    // Waits for every in-flight inference under one shared budget and discards them.
    void drain_inflight_for_rebuild();
    void reset_filters();

    // ---- introspection ----
    std::shared_ptr<const PipelineMetrics> metrics();
    MetricsCollector& metrics_collector() { return *metrics_; }
    std::size_t inflight_count() const { return inflight_count_.load(std::memory_order_acquire); }
    const SourcePtr& source() const { return source_; }
    const BackendPtr& backend() const { return backend_; }
    const FilterChain& filters() const { return *filters_; }
    std::shared_ptr<FilterChain> filter_chain() const { return filters_; }
    std::shared_ptr<StreamGates> gates() const { return gates_; }
    std::int64_t pipeline_depth() const { return config_.pipeline_depth; }
    bool rectify_only() const { return config_.rectify_only; }
    bool is_mono() const { return config_.is_mono; }
    bool snapshot_pending() const { return snapshot_pending_.load(); }
    std::int64_t frame_number() const { return frame_number_.load(); }
    // Worker thread: a seek numbers the next frame 0 and moves the last pts_us to its target.
    void restart_frame_numbering() { frame_number_.store(0); }
    std::int64_t last_pts_us() const { return last_pts_us_.load(); }
    void set_last_pts_us(std::int64_t pts_us) { last_pts_us_.store(pts_us); }
    PipelineTimings& timings() { return timings_; }
    Postprocessor& postprocessor() { return *postprocessor_; }

    void set_recording(std::shared_ptr<RecordingController> recording) { recording_ = std::move(recording); }
    // Objects of the host kept with the pipeline (the bindings' own references).
    void set_host_data(std::shared_ptr<void> data) { host_data_ = std::move(data); }
    const std::shared_ptr<void>& host_data() const { return host_data_; }
    // Clones calibrations (Calibration.from_dict of their dict form).
    void set_calibration_builder(CalibrationBuilder builder) { calibration_builder_ = std::move(builder); }
    const std::shared_ptr<RecordingController>& recording() const { return recording_; }

    // ---- worker pieces (worker thread; exposed for the handlers of other files) ----
    void worker_loop();
    void worker_loop_inner();
    void drain_completed();
    void push_packet(FramePacketPtr packet, bool count_drop_metric);
    void emit_bypass_packet(cv::Mat left_raw, cv::Mat right_raw, cv::Mat rect_l, cv::Mat rect_r,
                            std::int64_t capture_pts_us, std::optional<std::int64_t> source_frame_idx);

protected:
    // State the worker owns while it runs.
    SourcePtr source_;
    BackendPtr backend_;
    PipelineConfig config_;
    std::shared_ptr<StreamGates> gates_;
    CalibrationPtr base_calibration_;
    CalibrationPtr calibration_override_;  // guarded by calibration_mutex_ for readers
    mutable std::mutex calibration_mutex_;
    CalibrationPtr last_source_cal_;
    std::shared_ptr<FilterChain> filters_;
    std::unique_ptr<Postprocessor> postprocessor_;
    std::unique_ptr<MetricsCollector> metrics_;
    std::shared_ptr<RecordingController> recording_;
    BoundedQueue<CommandPtr> cmd_queue_{0, QueueFull::Block};
    BoundedQueue<FramePacketPtr> output_queue_;
    std::deque<InflightSlot> inflight_;
    std::atomic<std::size_t> inflight_count_{0};

    Event stop_;
    Event stopped_;           // no worker runs: set until a worker starts and by its last act
    Event worker_published_;  // the worker's handle is stored: its body waits for this
    std::atomic<std::int64_t> frame_number_{0};
    std::atomic<std::int64_t> last_pts_us_{0};
    std::atomic<bool> snapshot_pending_{false};
    bool first_packet_logged_ = true;
    std::chrono::steady_clock::time_point started_{};
    PipelineTimings timings_;

    // Lifecycle state read by host threads.
    mutable std::mutex state_mutex_;
    std::unique_ptr<ThreadHandle> worker_;  // the last one started; handed to join_or_abandon by stop()
    std::optional<CameraInfo> info_;
    std::optional<CrashRecord> last_error_;
    bool source_open_ = false;    // opened by this pipeline and not closed since
    bool needs_cleanup_ = false;  // started, and not yet released by stop()
    bool registered_ = false;     // with the exit hook
    CalibrationBuilder calibration_builder_;
    std::shared_ptr<void> host_data_;
    bool source_has_calibration_ = true;
    bool starting_ = false;                        // a start() is under way
    std::shared_ptr<ThreadHandle> warmup_thread_;  // the last warm-up, until a start() has joined it
    std::atomic<bool> release_at_worker_exit_{false};  // stop() was called on the worker itself
    Dispatcher dispatcher_;

private:
    // Release steps of stop() after the worker has ended or been given up on.
    void release_after_stop();
    void pop_inflight_front();
    void push_inflight(InflightSlot slot);
    CameraInfo open_source();
    void close_source_logged(const char* message);
    // The error of a run none of whose frames decoded.
    std::string undecodable_source_text() const;
};

}  // namespace zavo::pipeline
