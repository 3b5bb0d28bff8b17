#pragma once
// The worker's command handlers and their dispatch table, one handler per entry of
// ZAVO_PIPELINE_COMMANDS (commands.hpp). A handler runs on the worker between two frames (or on the
// caller's thread while no worker runs) and reaches the pipeline only through a HandlerContext.
#include <cstdint>
#include <functional>
#include <typeindex>
#include <vector>

#include "zavo/common/controls.hpp"
#include "zavo/inference/depth_inference.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/filters.hpp"
#include "zavo/pipeline/recording_controller.hpp"
#include "zavo/pipeline/source_interface.hpp"
#include "zavo/pipeline/stream_gates.hpp"

namespace zavo::pipeline {

// What a handler may use of the pipeline: its parts and the steps the worker takes between frames.
class HandlerContext {
public:
    virtual FrameSource& source() = 0;
    virtual inference::DepthInferenceBase& backend() = 0;
    virtual const FilterChain& filters() const = 0;
    virtual StreamGates& gates() = 0;
    // The pipeline's own controls (photo_mode, output_drop_policy, replay_calibration_mode).
    virtual ControlOwner& pipeline_controls() = 0;
    virtual bool photo_mode() const = 0;
    // The recording controller while it records, else null.
    virtual RecordingController* running_recording() = 0;

    // Waits for every in-flight inference under one shared budget and discards them.
    virtual void drain_inflight_for_rebuild() = 0;
    // The pipeline's own calibration, cloned from the base one at its first change.
    virtual CalibrationPtr ensure_calibration_override() = 0;
    // The pipeline's own calibration, or null while it uses the base one.
    virtual CalibrationPtr calibration_override() const = 0;
    // Back to the base calibration (a first change that was refused).
    virtual void discard_calibration_override() = 0;
    // Adapts the active calibration to the delivered eye size and the backend's canvas.
    virtual void rebuild_calibration_geometry() = 0;
    // Adopts a calibration object the source hands out for the first time.
    virtual void sync_calibration_to_source() = 0;
    virtual void reset_filters() = 0;
    // Drops every packet waiting in the output queue.
    virtual void flush_output() = 0;
    // A seek: the next frame is numbered 0 and the last pts_us becomes the target.
    virtual void restart_frame_numbering(std::int64_t pts_us) = 0;
    virtual std::int64_t last_pts_us() const = 0;
    virtual bool snapshot_pending() const = 0;
    virtual void arm_snapshot() = 0;

protected:
    ~HandlerContext() = default;
};

#define ZAVO_DECLARE_COMMAND_HANDLER(Name, snake, setter) void handle_##snake(HandlerContext& ctx, Name##Command& cmd);
ZAVO_PIPELINE_COMMANDS(ZAVO_DECLARE_COMMAND_HANDLER)
#undef ZAVO_DECLARE_COMMAND_HANDLER

// One entry of the dispatch table: the command's type, its names (as Python knows them) and its
// handler.
struct CommandHandler {
    std::type_index type;
    const char* command_name;  // "_SetFilterCommand", ...
    const char* method_name;   // "_handle_set_filter", ...
    // TypeError for a command of another type.
    std::function<void(HandlerContext&, Command&)> apply;
};

// One entry per command, in the order of ZAVO_PIPELINE_COMMANDS.
const std::vector<CommandHandler>& command_handlers();

}  // namespace zavo::pipeline
