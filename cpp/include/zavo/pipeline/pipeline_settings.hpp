/*
 * Declares each wait once, as a name, a default in seconds and a description; PipelineTimings
 * takes its starting values from three of these defaults.
 */
#pragma once
// The settings of zavo_camera_sdk.pipeline.depth_pipeline: the waits a host or a test may change.
#include <array>

#include "zavo/common/module_setting.hpp"

namespace zavo::pipeline {

inline constexpr ModuleSetting kCmdTimeoutFast{
    "_CMD_TIMEOUT_FAST_S", 2.0, "how long a control, filter or stream-gate setter waits for the worker"};
// These commands drain the inferences in flight first, so this must stay above
// kInflightDrainBudget: by default draining may use 2 of the 10 seconds.
inline constexpr ModuleSetting kCmdTimeoutSlow{
    "_CMD_TIMEOUT_SLOW_S", 10.0, "how long a calibration change, a seek or a step waits for the worker"};
inline constexpr ModuleSetting kWorkerStopGrace{"_WORKER_STOP_GRACE_S", 5.0,
                                                "how long stop() waits for the worker to end"};
inline constexpr ModuleSetting kInflightDrainBudget{
    "_INFLIGHT_DRAIN_BUDGET_S", 2.0,
    "how long the worker waits, in all, for the inferences in flight before a rebuild, a seek or a step"};
// At 0.05 s an ended replay is polled at most about 20 times a second instead of spinning.
inline constexpr ModuleSetting kEofPollInterval{
    "_EOF_POLL_INTERVAL_S", 0.05, "how long the worker waits after a grab that gave no frame before the next"};

// Holds pointers, not copies; a new setting must be added here too.
inline constexpr std::array kPipelineSettings{&kCmdTimeoutFast, &kCmdTimeoutSlow, &kWorkerStopGrace,
                                              &kInflightDrainBudget, &kEofPollInterval};

}  // namespace zavo::pipeline
