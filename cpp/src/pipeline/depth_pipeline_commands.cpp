// DepthPipeline: the command queue and its dispatch, stream gates, pipeline controls, snapshots and
// the calibration the worker rectifies with.
#include <cxxabi.h>

#include <atomic>
#include <mutex>

#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/pipeline/depth_pipeline.hpp"
#include "zavo/pipeline/depth_pipeline_ext.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::pipeline {

namespace {

// An entry whose method is a member of DepthPipeline or a free function of the pipeline's.
template <class C>
CommandHandler entry(const char* command_name, const char* method_name, void (*apply)(DepthPipeline&, C&)) {
    return {typeid(C), command_name, method_name, [=](DepthPipeline& p, Command& cmd) {
                // exec_command() has already matched the exact type, so there the cast succeeds;
                // it guards a handler that is called directly with some other record.
                auto* typed = dynamic_cast<C*>(&cmd);
                if (!typed)
                    throw TypeError(std::string(method_name) + " takes a " + command_name + ", got a " +
                                    cmd.type_name());
                apply(p, *typed);
            }};
}

// Turns a member function into the plain function pointer that entry() takes. The member is a
// template argument, so nothing has to be captured at run time.
template <class C, void (DepthPipeline::*Method)(C&)>
void call_member(DepthPipeline& p, C& cmd) {
    (p.*Method)(cmd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command records

void Command::finish(std::exception_ptr error) {
    // The error goes in before the event is set: a thread that wakes on done_ may read error_ at
    // once.
    error_ = std::move(error);
    done_.set();
}

ControlValue ValueCommand::applied_value() const {
    std::lock_guard lock(mutex_);
    // The returned copy is made while the guard still holds the mutex, so a concurrent
    // set_applied_value() cannot change it halfway.
    return applied_value_;
}

void ValueCommand::set_applied_value(ControlValue value) {
    std::lock_guard lock(mutex_);
    applied_value_ = std::move(value);
}

bool SetStreamEnabledCommand::applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
}
std::string SetStreamEnabledCommand::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}
std::vector<std::string> SetStreamEnabledCommand::cascaded_names() const {
    std::lock_guard lock(mutex_);
    return cascaded_names_;
}
// Each setter locks on its own, so flag, reason and names are not published as one unit. They form
// a consistent set once finish() has run, which drain_commands() calls after the handler has
// ended.
void SetStreamEnabledCommand::set_applied(bool applied) {
    std::lock_guard lock(mutex_);
    applied_ = applied;
}
void SetStreamEnabledCommand::set_reason(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
}
void SetStreamEnabledCommand::set_cascaded_names(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    cascaded_names_ = std::move(names);
}

// ---------------------------------------------------------------------------------------------
// Stream gates

const std::array<std::string, kStreamCount>& stream_names() {
    // A name's position is its Stream value: stream_index() results are cast to Stream, and Stream
    // values index this array. The order must therefore follow the enum.
    static const auto& names =
        immortal(std::array<std::string, kStreamCount>{"raw", "rectified", "disparity", "depth", "cloud"});
    return names;
}

const std::array<std::vector<Stream>, kStreamCount>& stream_deps() {
    // Indexed by Stream like the names. The lists must be complete, because apply_stream_enabled()
    // does not follow them recursively: cloud names disparity itself although depth already needs
    // it.
    static const auto& deps = immortal(std::array<std::vector<Stream>, kStreamCount>{
        std::vector<Stream>{}, std::vector<Stream>{}, std::vector<Stream>{}, std::vector<Stream>{Disparity},
        std::vector<Stream>{Disparity, Depth}});
    return deps;
}

int stream_index(const std::string& name) {
    const auto& names = stream_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

// Enabling a stream also enables what it needs; disabling one that enabled streams need is refused
// unless the command cascades. With disparity, depth and cloud on, disabling disparity without
// cascade changes no gate and gives the reason "depended on by: depth, cloud". With cascade all
// three go off and the cascaded names are depth and cloud. An unknown name throws before a gate is
// touched.
void apply_stream_enabled(StreamGates& gates, SetStreamEnabledCommand& cmd) {
    const int index = stream_index(cmd.name);
    if (index < 0) throw ValueError("unknown stream: " + py_repr(cmd.name));
    const auto target = static_cast<Stream>(index);
    if (cmd.enabled) {
        // Dependencies open before the target: for cloud the order is disparity, depth, cloud, so
        // the target is not switched on ahead of its inputs.
        for (Stream dep : stream_deps()[target]) gates.set(dep, true);
        gates.set(target, true);
        cmd.set_applied(true);
        return;
    }
    std::vector<Stream> dependents;
    for (std::size_t k = 0; k < kStreamCount; ++k) {
        const auto& deps = stream_deps()[k];
        // Only dependents that are switched on count; one that is already off neither blocks the
        // command nor appears among the cascaded names.
        if (std::find(deps.begin(), deps.end(), target) != deps.end() && gates.get(static_cast<Stream>(k)))
            dependents.push_back(static_cast<Stream>(k));
    }
    if (!dependents.empty() && !cmd.cascade) {
        std::string reason = "depended on by: ";
        for (std::size_t i = 0; i < dependents.size(); ++i) {
            if (i) reason += ", ";
            reason += stream_names()[dependents[i]];
        }
        cmd.set_applied(false);
        cmd.set_reason(std::move(reason));
        return;
    }
    std::vector<std::string> cascaded;
    if (cmd.cascade) {
        for (Stream s : dependents) {
            // Checked again so that a gate closed since the scan is not reported as cascaded by
            // this command.
            if (!gates.get(s)) continue;
            gates.set(s, false);
            cascaded.push_back(stream_names()[s]);
        }
    }
    // The target closes last, after the streams that consume it.
    gates.set(target, false);
    cmd.set_cascaded_names(std::move(cascaded));
    cmd.set_applied(true);
}

// ---------------------------------------------------------------------------------------------
// Queue and dispatch

const std::vector<CommandHandler>& command_handlers() {
    // Built once, on the first call. The type selects the handler; the two strings serve as its
    // names and appear in the error for a mismatched record. A new command type needs an entry
    // here, or exec_command() rejects it as unknown.
    static const auto& table = immortal(std::vector<CommandHandler>{
        entry("_SetFilterCommand", "_handle_set_filter",
              &call_member<SetFilterCommand, &DepthPipeline::handle_set_filter>),
        entry("_SetInferenceControlCommand", "_handle_set_inference_control",
              &call_member<SetInferenceControlCommand, &DepthPipeline::handle_set_inference_control>),
        entry("_SetStreamEnabledCommand", "_handle_set_stream_enabled",
              &call_member<SetStreamEnabledCommand, &DepthPipeline::handle_set_stream_enabled>),
        entry("_SetCalibrationControlCommand", "_handle_set_calibration_control", &handle_set_calibration_control),
        entry("_UpdateCalibrationCommand", "_handle_update_calibration", &handle_update_calibration),
        entry("_StepReplayCommand", "_handle_step_replay", &handle_step_replay),
        entry("_SetPipelineControlCommand", "_handle_set_pipeline_control",
              &call_member<SetPipelineControlCommand, &DepthPipeline::handle_set_pipeline_control>),
        entry("_TriggerSnapshotCommand", "_handle_trigger_snapshot",
              &call_member<TriggerSnapshotCommand, &DepthPipeline::handle_trigger_snapshot>),
        entry("_SeekCommand", "_handle_seek", &handle_seek),
    });
    return table;
}

void DepthPipeline::exec_command(const CommandPtr& cmd) {
    // An installed dispatcher replaces the table entirely; there is no fallback to it for commands
    // the dispatcher does not know.
    if (dispatcher_) {
        dispatcher_(*this, cmd);
        return;
    }
    const Command& command = *cmd;
    for (const auto& handler : command_handlers()) {
        // Compares the exact dynamic type, so a class derived from a listed record does not match
        // its base's entry.
        if (handler.type == typeid(command)) {
            handler.apply(*this, *cmd);
            return;
        }
    }
    throw ValueError(std::string("unknown command type: ") + cmd->type_name());
}

// Runs commands until the queue is empty, including those added meanwhile. A command that fails
// keeps its error in its own record for the caller, and the loop goes on with the next one.
void DepthPipeline::drain_commands() {
    while (auto cmd = cmd_queue_.try_get()) {
        std::exception_ptr error;
        try {
            exec_command(*cmd);
        } catch (abi::__forced_unwind&) {
            (*cmd)->finish();
            // A forced unwind is the runtime ending this thread, and swallowing it would abort the
            // process. The command is finished first so that its waiter is not left hanging.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        (*cmd)->finish(std::move(error));
    }
}

void DepthPipeline::trigger_snapshot() {
    // Without a live worker nobody drains the queue, so the flag is set directly, and only in
    // photo mode. While running, the photo mode check is left to the handler.
    if (!is_running()) {
        if (control_bool("photo_mode")) snapshot_pending_ = true;
        return;
    }
    enqueue(std::make_shared<TriggerSnapshotCommand>());
}

// ---------------------------------------------------------------------------------------------
// Handlers

void DepthPipeline::handle_set_filter(SetFilterCommand& cmd) {
    std::shared_ptr<Filter> target;
    for (const auto& filter : *filters_) {
        const std::string slug = filter->slug();
        if (slug == cmd.filter_slug) target = filter;  // on a repeated slug the later filter wins
    }
    if (!target) {
        // Collects each slug once for the message: filters a, b, a are listed as a, b.
        std::vector<std::string> seen;
        for (const auto& filter : *filters_) {
            const std::string slug = filter->slug();
            if (std::find(seen.begin(), seen.end(), slug) != seen.end()) continue;
            seen.push_back(slug);
        }
        throw KeyError("unknown filter " + py_repr(cmd.filter_slug) + "; available: " + py_repr_str_list(seen));
    }
    // Read before the control changes, since the reset below depends on the step from off to on.
    const bool was_enabled = target->enabled();
    // Records what control_set() returns, which is what the caller gets to see, rather than the
    // requested value.
    cmd.set_applied_value(target->control_set(cmd.name, cmd.value));
    // Setting "enabled" to true on a filter that is already on does not reset it. The state is
    // read back because the request alone does not prove that the filter is now on.
    if (cmd.name == "enabled" && !was_enabled && target->enabled()) target->reset();
}

void DepthPipeline::handle_set_inference_control(SetInferenceControlCommand& cmd) {
    cmd.set_applied_value(backend_->control_set(cmd.name, cmd.value));
}

void DepthPipeline::handle_set_stream_enabled(SetStreamEnabledCommand& cmd) { apply_stream_enabled(*gates_, cmd); }

void DepthPipeline::handle_set_pipeline_control(SetPipelineControlCommand& cmd) {
    // Uses the pipeline's own control_set(), which also disarms a waiting snapshot when photo_mode
    // goes off.
    cmd.set_applied_value(control_set(cmd.name, cmd.value));
}

void DepthPipeline::handle_trigger_snapshot(TriggerSnapshotCommand&) {
    // photo_mode is read when the command runs, not when it was queued. Triggers that arrive while
    // a snapshot is pending merge into it, as the flag does not count.
    if (control_bool("photo_mode") && !snapshot_pending_.load()) snapshot_pending_ = true;
}

// ---------------------------------------------------------------------------------------------
// Calibration

CalibrationPtr DepthPipeline::active_calibration() const {
    std::lock_guard lock(calibration_mutex_);
    // Once an override exists it hides the base calibration completely; the two are not merged.
    return calibration_override_ ? calibration_override_ : base_calibration_;
}

CalibrationPtr DepthPipeline::calibration_override() const {
    std::lock_guard lock(calibration_mutex_);
    return calibration_override_;
}

CalibrationPtr DepthPipeline::ensure_calibration_override() {
    if (auto existing = calibration_override()) return existing;
    if (!calibration_builder_) throw RuntimeError("the pipeline cannot clone its calibration (no builder)");
    // Clones through JSON so that later updates go to the override and not to the base
    // calibration. The builder runs without the lock, so readers do not wait for it.
    CalibrationPtr clone = calibration_builder_(base_calibration_->to_json());
    if (!clone) throw RuntimeError("Calibration.from_dict returned None");
    std::lock_guard lock(calibration_mutex_);
    calibration_override_ = clone;
    return clone;
}

void DepthPipeline::rebuild_calibration_geometry() {
    CalibrationPtr calibration = active_calibration();
    if (auto info = camera_info()) {
        // A stereo frame carries both eyes side by side, so a frame 2560 wide gives 1280 per eye,
        // while a mono frame keeps its full width. Before the source has first been opened there
        // is no camera info and this step is skipped.
        const int eye_w = config_.is_mono ? info->width : info->width / 2;
        calibration->adapt_to_resolution(eye_w, info->height);
    }
    const inference::CanvasSize size = backend_->input_size();
    // Comes after the resolution change, so that the remap to the backend's input size starts from
    // the adapted calibration.
    calibration->compute_canvas_remap(size.width, size.height);
    const cv::Mat& P = calibration->canvas().P_left_canvas;
    if (!P.empty()) {
        cv::Mat p;
        // at<double>() is only valid on a CV_64F matrix, hence the conversion. The four elements
        // passed on are the focal lengths fx and fy, then the principal point cx and cy.
        P.convertTo(p, CV_64F);
        backend_->set_intrinsics(p.at<double>(0, 0), p.at<double>(1, 1), p.at<double>(0, 2), p.at<double>(1, 2));
    }
}

void DepthPipeline::reset_filters() {
    for (const auto& filter : *filters_) filter->reset();
}

void DepthPipeline::sync_calibration_to_source() {
    const std::string mode = control_str("replay_calibration_mode");
    if (mode == "none" || !source_has_calibration_) return;
    CalibrationPtr source_cal;
    try {
        source_cal = source_->active_calibration();
    } catch (const NotImplementedError&) {
        source_has_calibration_ = false;  // a source without the member never hands one out
        return;
    }
    // Compares objects, not contents: a calibration is applied once, and a change made inside the
    // same object goes unnoticed. Keeping the last one in a shared pointer also stops its address
    // from being reused by a new one.
    if (!source_cal || (last_source_cal_ && source_cal.get() == last_source_cal_.get())) return;
    Json patch = source_cal->to_json();
    CalibrationPtr target = ensure_calibration_override();
    // Drops the keys named by sdk_params() from the patch, so the override keeps its own values
    // for them; in mode "all" the patch is applied whole.
    if (mode == "exclude_controls" && patch.is_object()) {
        auto& object = patch.as_object();
        for (const auto& name : target->sdk_params())
            std::erase_if(object, [&](const auto& entry) { return entry.first == name; });
    }
    target->apply_update(patch);
    // The remap and intrinsics must follow the updated values before the filters restart, as
    // anything these kept came from the old geometry.
    rebuild_calibration_geometry();
    reset_filters();
    // Remembered last: if the update or the rebuild throws, the next call tries the same
    // calibration again.
    last_source_cal_ = std::move(source_cal);
}

void DepthPipeline::drain_inflight_for_rebuild() {
    if (inflight_.empty()) return;
    // One deadline covers the whole queue. With a budget of 2 s, if the first entry takes 1.5 s
    // the second gets 0.5 s, and those after the deadline get a zero wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          seconds_to_timeout(timings_.inflight_drain_budget_s.load());
    while (!inflight_.empty()) {
        auto future = inflight_.front().future;
        // Removed before the wait, so the queue shrinks even when the wait throws. The result is
        // discarded, whether or not it arrived in time.
        pop_inflight_front();
        const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                             std::chrono::nanoseconds::zero());
        try {
            future->wait(left);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // An interrupt ends the drain at once and leaves the remaining entries queued; other
            // errors are only logged, at a throttled rate, and the drain continues.
            if (is_interrupt(std::current_exception())) throw;
            log::throttle().log_exception(pipeline_logger(), "pipeline.drain_rebuild", std::current_exception(),
                                          "inflight future raised during rebuild drain", {}, log::WARNING);
        }
    }
}

}  // namespace zavo::pipeline
