/*
 * Carries out four commands on a DepthPipeline: two change its calibration, two move its replay
 * source. Each handler drains the in-flight work first, so that no inference started under the old
 * state is left to finish later. The calibration handlers then edit the override, rebuild the
 * geometry and reset the filters, in that order.
 */
#include "zavo/pipeline/depth_pipeline_ext.hpp"

#include "zavo/calibration/calibration.hpp"

namespace zavo::pipeline {

void handle_set_calibration_control(DepthPipeline& p, SetCalibrationControlCommand& cmd) {
    p.drain_inflight_for_rebuild();
    cmd.set_applied_value(p.ensure_calibration_override()->control_set(cmd.name, cmd.value));
    p.rebuild_calibration_geometry();
    p.reset_filters();
}

void handle_update_calibration(DepthPipeline& p, UpdateCalibrationCommand& cmd) {
    p.drain_inflight_for_rebuild();
    CalibrationPtr target = p.ensure_calibration_override();
    target->apply_update(cmd.patch);
    p.rebuild_calibration_geometry();
    p.reset_filters();
    if (const auto& controller = p.recording()) {
        if (controller->is_running()) controller->write_calibration_update(target->to_json(), p.last_pts_us());
    }
}

void handle_step_replay(DepthPipeline& p, StepReplayCommand& cmd) {
    p.drain_inflight_for_rebuild();
    if (cmd.direction == "forward")
        p.source()->step_one_forward();
    else
        p.source()->step_one_backward();
}

void handle_seek(DepthPipeline& p, SeekCommand& cmd) {
    p.drain_inflight_for_rebuild();
    // Throws away packets from before the seek, which a reader would otherwise still get ahead of
    // the new ones.
    while (p.output_queue().try_get()) {
    }
    p.reset_filters();
    p.source()->seek_relative_us(static_cast<double>(cmd.target_us));
    p.restart_frame_numbering();
    p.set_last_pts_us(cmd.target_us);
    p.sync_calibration_to_source();
}

}  // namespace zavo::pipeline
