#pragma once
// DepthPipeline members for calibration changes and replay navigation: the worker-side handlers of
// the calibration, step and seek commands (entries of command_handlers()).
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/depth_pipeline.hpp"

namespace zavo::pipeline {

// Worker side: drain, change the override, rebuild the geometry, reset the filters.
void handle_set_calibration_control(DepthPipeline& pipeline, SetCalibrationControlCommand& cmd);
// As above, then the full calibration in force goes to a running recording at the last frame's pts_us.
void handle_update_calibration(DepthPipeline& pipeline, UpdateCalibrationCommand& cmd);
// Drains the in-flight inferences and moves the source by one frame; nothing else.
void handle_step_replay(DepthPipeline& pipeline, StepReplayCommand& cmd);
// Drains, flushes the output queue, resets the filters, seeks, restarts the frame numbering and
// adopts the calibration in force at the new position.
void handle_seek(DepthPipeline& pipeline, SeekCommand& cmd);

}  // namespace zavo::pipeline
