#pragma once
// PipelineWorker: the per-frame work of a DepthPipeline and the state only that work writes.
//
// The worker grabs a frame, decodes it, splits the eyes, rectifies them onto the backend's
// canvases and submits the pair; up to pipeline_depth inferences stay in flight and are harvested
// strictly in submit order into FramePackets on the bounded output queue. Between frames it runs
// the queued commands through their handlers (command_handlers.hpp), to which it is the
// HandlerContext. It owns the in-flight queue, the frame numbering, the calibration override and
// the output queue; the DepthPipeline that owns it starts and stops the thread that runs it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zavo/common/control_handle.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/inference/depth_inference.hpp"
#include "zavo/pipeline/command_handlers.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/filters.hpp"
#include "zavo/pipeline/inflight_slot.hpp"
#include "zavo/pipeline/metrics.hpp"
#include "zavo/pipeline/pipeline_settings.hpp"
#include "zavo/pipeline/postprocessor.hpp"
#include "zavo/pipeline/recording_controller.hpp"
#include "zavo/pipeline/source_interface.hpp"
#include "zavo/pipeline/stream_gates.hpp"
#include "zavo/pipeline/types.hpp"

namespace zavo::pipeline {

using FramePacketPtr = std::shared_ptr<FramePacket>;
using BackendPtr = std::shared_ptr<inference::DepthInferenceBase>;
using SourcePtr = std::shared_ptr<FrameSource>;

const log::Logger& pipeline_logger();  // "zavo_camera_sdk.pipeline"

struct PipelineConfig {
    GateValues gates = kDefaultGates;
    std::int64_t max_output_queue = 4;  // 0 or less: unbounded
    std::int64_t pipeline_depth = 2;    // at least 1
    std::string output_drop_policy = "drop_oldest";
    bool photo_mode = false;
    bool rectify_only = false;
    bool is_mono = false;
    std::string source_class_name = "FrameSource";  // for the "pipeline-start" line
    // A run none of whose first kUnusableRunFrames frames could be used ends with the reason (a
    // source written in Python); a recording or a camera, whose next frame may be whole, never ends.
    bool ends_run_without_usable_frame = false;
};

// Seconds read from the Python module's settings (pipeline_settings.hpp) at the moment of use.
struct PipelineTimings {
    std::atomic<double> worker_stop_grace_s{kWorkerStopGrace.default_s};
    std::atomic<double> eof_poll_interval_s{kEofPollInterval.default_s};
    std::atomic<double> inflight_drain_budget_s{kInflightDrainBudget.default_s};
};

// A run of a source that ends_run_without_usable_frame whose first this many frames all could not
// be used ends its worker with the reason: such a source would otherwise give no packet and no
// error for ever.
inline constexpr std::int64_t kUnusableRunFrames = 30;

// What the worker works on: the pipeline's source, backend, calibration and stages.
struct WorkerParts {
    SourcePtr source;
    BackendPtr backend;
    CalibrationPtr base_calibration;
    std::shared_ptr<FilterChain> filters;
    std::shared_ptr<StreamGates> gates;
};

// What a calibration handed out by the source replaces of the pipeline's own
// (the replay_calibration_mode control).
enum class ReplayCalibrationMode { All, ExcludeControls, None };

// What the worker reads of the pipeline that owns it (which outlives it).
struct WorkerLinks {
    ControlOwner& controls;  // photo_mode, output_drop_policy, replay_calibration_mode
    const Event& stop;       // set when the run is to end
    const PipelineTimings& timings;
    std::function<std::optional<CameraInfo>()> camera_info;  // of the source's last open()
};

class PipelineWorker final : private HandlerContext {
public:
    // Runs one command; throws what applying it throws.
    using Dispatcher = std::function<void(const CommandPtr&)>;

    PipelineWorker(WorkerParts parts, const PipelineConfig& config, WorkerLinks links);
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // ---- a run (worker thread, or the starting thread before the worker exists) ----
    // Forgets the in-flight slots of an earlier run (their frames belong to a finished run) and
    // times the first packet from `started`.
    void begin_run(std::chrono::steady_clock::time_point started);
    // The frame loop; returns once the stop event is set, throws what it does not handle.
    void run();

    // ---- commands ----
    void enqueue(CommandPtr cmd) { cmd_queue_.put(std::move(cmd)); }
    // Replaces the dispatch through command_handlers(); set before a run.
    void set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
    // Runs one handler of the table with this worker as its context.
    void apply(const CommandHandler& handler, Command& cmd) { handler.apply(*this, cmd); }

    // ---- read-outs (any thread) ----
    FramePacketPtr take_packet(std::chrono::nanoseconds timeout);
    std::size_t queued_packets() const { return output_queue_.size(); }
    std::shared_ptr<const PipelineMetrics> metrics();
    std::int64_t frame_number() const { return frame_number_.load(); }
    std::int64_t last_pts_us() const override { return last_pts_us_.load(); }
    bool snapshot_pending() const override { return snapshot_pending_.load(); }
    void arm_snapshot() override { snapshot_pending_ = true; }
    void disarm_snapshot() { snapshot_pending_ = false; }

    // ---- calibration ----
    CalibrationPtr active_calibration() const;
    CalibrationPtr base_calibration() const { return base_calibration_; }
    CalibrationPtr calibration_override() const override;
    // Clones calibrations (Calibration.from_dict of their dict form).
    void set_calibration_builder(CalibrationBuilder builder) { calibration_builder_ = std::move(builder); }
    void set_recording(std::shared_ptr<RecordingController> recording) { recording_ = std::move(recording); }
    void rebuild_calibration_geometry() override;
    void drain_inflight_for_rebuild() override;

private:
    // ---- HandlerContext ----
    FrameSource& source() override { return *source_; }
    inference::DepthInferenceBase& backend() override { return *backend_; }
    const FilterChain& filters() const override { return *filters_; }
    StreamGates& gates() override { return *gates_; }
    ControlOwner& pipeline_controls() override { return links_.controls; }
    bool photo_mode() const override { return photo_mode_.get(); }
    RecordingController* running_recording() override;
    CalibrationPtr ensure_calibration_override() override;
    void discard_calibration_override() override;
    void sync_calibration_to_source() override;
    void reset_filters() override;
    void flush_output() override;
    void restart_frame_numbering(std::int64_t pts_us) override;

    // ---- steps of one loop pass ----
    struct RunState;
    struct Eyes {
        cv::Mat left, right;  // a mono source gives no right eye
    };
    void follow_pause(RunState& state);
    void drain_commands();
    void exec_command(const CommandPtr& cmd);
    // Waits for the next grab after a grab that gave no frame (end of a replay, a paused source).
    void idle_after_empty_grab();
    // The source's pump counters into the metrics; the frame to a recording's rate.
    void take_frame_stats(const RawFramePtr& raw);
    // The decoded image when the frame can be used, else empty: the frame is skipped.
    cv::Mat usable_image(const RawFrame& raw, const calibration::Calibration& calibration, RunState& state);
    // Counts a frame that cannot be used with its reason, logs it (throttled per cause) and ends the
    // run when ends_run_without_usable_frame and no frame of the run has been usable yet.
    void skip_frame(const RawFrame& raw, RunState& state, const std::string& cause, const std::string& reason);
    Eyes split_eyes(const cv::Mat& bgr) const;
    void submit_or_bypass(const RawFrame& raw, calibration::Calibration& calibration, const Eyes& eyes);
    void submit_inference(const RawFrame& raw, bool snapshot, const Eyes& eyes, const Eyes& canvases,
                          Eyes rectified);
    // Harvests what is done, then waits while pipeline_depth inferences are in flight.
    void harvest_within_depth();
    void drain_completed();
    void push_packet(FramePacketPtr packet, bool count_drop_metric);
    void emit_bypass_packet(Eyes raw, Eyes rectified, std::int64_t capture_pts_us,
                            std::optional<std::int64_t> source_frame_idx);
    void push_inflight(InflightSlot slot);
    void pop_inflight_front();
    // The error of a run none of whose frames could be used.
    std::string unusable_run_text(const std::string& reason) const;

    SourcePtr source_;
    BackendPtr backend_;
    const PipelineConfig& config_;
    WorkerLinks links_;
    // The pipeline's controls the loop reads per frame and packet.
    const ControlHandle<bool> photo_mode_;
    const ControlHandle<QueueFull> output_drop_policy_;
    const ControlHandle<ReplayCalibrationMode> replay_calibration_mode_;
    std::shared_ptr<StreamGates> gates_;
    std::shared_ptr<FilterChain> filters_;
    std::shared_ptr<RecordingController> recording_;
    std::unique_ptr<MetricsCollector> metrics_;
    std::unique_ptr<Postprocessor> postprocessor_;
    BoundedQueue<CommandPtr> cmd_queue_{0, QueueFull::Block};
    BoundedQueue<FramePacketPtr> output_queue_;
    Dispatcher dispatcher_;

    std::deque<InflightSlot> inflight_;
    std::atomic<std::size_t> inflight_count_{0};
    std::atomic<std::int64_t> frame_number_{0};
    std::atomic<std::int64_t> last_pts_us_{0};
    std::atomic<bool> snapshot_pending_{false};
    bool first_packet_logged_ = true;
    std::chrono::steady_clock::time_point started_{};

    const CalibrationPtr base_calibration_;
    CalibrationPtr calibration_override_;  // guarded by calibration_mutex_ for readers
    mutable std::mutex calibration_mutex_;
    CalibrationPtr last_source_cal_;
    bool source_has_calibration_ = true;
    CalibrationBuilder calibration_builder_;
};

}  // namespace zavo::pipeline
