// The worker's command handlers and the dispatch table built from ZAVO_PIPELINE_COMMANDS.
#include "zavo/pipeline/command_handlers.hpp"

#include <algorithm>
#include <string>

#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::pipeline {

namespace {

// The entry of command C: a command of any other type is a TypeError naming both.
template <class C>
CommandHandler entry(void (*handle)(HandlerContext&, C&)) {
    constexpr CommandNames names = command_names_of<C>;
    return {typeid(C), names.python_class, names.handler, [handle, names](HandlerContext& ctx, Command& cmd) {
                auto* typed = dynamic_cast<C*>(&cmd);
                if (!typed)
                    throw TypeError(std::string(names.handler) + " takes a " + names.python_class + ", got a " +
                                    cmd.type_name());
                handle(ctx, *typed);
            }};
}

// A calibration change: the in-flight inferences of the old geometry are drained first, and the
// filters start over on the new one. The change and the rebuild are one state change of the
// calibration: when either fails, the calibration in force stays as it was (and a calibration of
// the pipeline's own made for this change is dropped).
template <class Change>
CalibrationPtr change_calibration(HandlerContext& ctx, Change&& change) {
    ctx.drain_inflight_for_rebuild();
    const bool first_change = !ctx.calibration_override();
    CalibrationPtr target = ctx.ensure_calibration_override();
    try {
        target->transaction([&] {
            change(*target);
            ctx.rebuild_calibration_geometry();
        });
    } catch (...) {
        if (first_change) ctx.discard_calibration_override();
        throw;
    }
    ctx.reset_filters();
    // A running recording gets the full calibration in force at the last frame's pts_us.
    if (RecordingController* recording = ctx.running_recording())
        recording->write_calibration_update(target->to_json(), ctx.last_pts_us());
    return target;
}

}  // namespace

const std::vector<CommandHandler>& command_handlers() {
    static const auto& table = immortal(std::vector<CommandHandler>{
#define ZAVO_COMMAND_HANDLER_ENTRY(Name, snake, setter) entry(&handle_##snake),
        ZAVO_PIPELINE_COMMANDS(ZAVO_COMMAND_HANDLER_ENTRY)
#undef ZAVO_COMMAND_HANDLER_ENTRY
    });
    return table;
}

void handle_set_filter(HandlerContext& ctx, SetFilterCommand& cmd) {
    std::shared_ptr<Filter> target;
    for (const auto& filter : ctx.filters()) {
        const std::string slug = filter->slug();
        if (slug == cmd.filter_slug) target = filter;  // on a repeated slug the later filter wins
    }
    if (!target) {
        std::vector<std::string> seen;
        for (const auto& filter : ctx.filters()) {
            const std::string slug = filter->slug();
            if (std::find(seen.begin(), seen.end(), slug) != seen.end()) continue;
            seen.push_back(slug);
        }
        throw KeyError("unknown filter " + py_repr(cmd.filter_slug) + "; available: " + py_repr_str_list(seen));
    }
    const bool was_enabled = target->enabled();
    cmd.set_applied_value(target->control_set(cmd.name, cmd.value));
    if (cmd.name == "enabled" && !was_enabled && target->enabled()) target->reset();
}

void handle_set_inference_control(HandlerContext& ctx, SetInferenceControlCommand& cmd) {
    cmd.set_applied_value(ctx.backend().control_set(cmd.name, cmd.value));
}

void handle_set_stream_enabled(HandlerContext& ctx, SetStreamEnabledCommand& cmd) {
    apply_stream_enabled(ctx.gates(), cmd);
}

void handle_set_calibration_control(HandlerContext& ctx, SetCalibrationControlCommand& cmd) {
    change_calibration(ctx, [&](calibration::Calibration& target) {
        cmd.set_applied_value(target.control_set(cmd.name, cmd.value));
    });
}

void handle_update_calibration(HandlerContext& ctx, UpdateCalibrationCommand& cmd) {
    change_calibration(ctx, [&](calibration::Calibration& target) { target.apply_update(cmd.patch); });
}

void handle_step_replay(HandlerContext& ctx, StepReplayCommand& cmd) {
    ctx.drain_inflight_for_rebuild();
    if (cmd.direction == "forward")
        ctx.source().step_one_forward();
    else
        ctx.source().step_one_backward();
}

void handle_set_pipeline_control(HandlerContext& ctx, SetPipelineControlCommand& cmd) {
    cmd.set_applied_value(ctx.pipeline_controls().control_set(cmd.name, cmd.value));
}

void handle_trigger_snapshot(HandlerContext& ctx, TriggerSnapshotCommand&) {
    if (ctx.photo_mode() && !ctx.snapshot_pending()) ctx.arm_snapshot();
}

void handle_seek(HandlerContext& ctx, SeekCommand& cmd) {
    ctx.drain_inflight_for_rebuild();
    ctx.flush_output();
    ctx.reset_filters();
    ctx.source().seek_relative_us(static_cast<double>(cmd.target_us));
    ctx.restart_frame_numbering(cmd.target_us);
    ctx.sync_calibration_to_source();
}

}  // namespace zavo::pipeline
