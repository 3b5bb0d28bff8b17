/*
 * Turns a queued command into a blocking call for Python. The worker thread is refused first,
 * since it would wait for itself; the command is then queued within the first wait slice, and its
 * error is rethrown on the caller. A time-out leaves the command in the queue.
 */
#include "pipeline/_glue/depth_pipeline_glue.hpp"

#include <utility>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::pipeline {

namespace {

// The public setter that queues a command of class `command_name`.
std::string setter_of(const std::string& command_name) {
    // A class missing from the table is named by itself in the error text.
    for (const auto& names : zavo::pipeline::kCommandNames)
        if (command_name == names.python_class) return names.setter;
    return command_name;
}

}  // namespace

void refuse_on_worker_thread(const DepthPipeline& pipeline, const std::string& call) {
    if (pipeline.on_worker_thread())
        throw zavo::RuntimeError(call +
                                 " was called on the pipeline's worker thread (from a filter, the depth backend or "
                                 "the frame source), which cannot wait for its own work (packets, changes applied "
                                 "between frames); call it from another thread");
}

void submit_and_wait(DepthPipeline& pipeline, const CommandPtr& cmd, std::chrono::nanoseconds timeout) {
    // Queued by the first slice: a refused call queues nothing.
    bool queued = false;
    wait_for_worker(pipeline, setter_of(cmd->type_name()) + "()", timeout, [&](std::chrono::milliseconds step) {
        if (!std::exchange(queued, true)) pipeline.enqueue(cmd);
        return cmd->wait(step);
    });
    // The wait's result is not used, so a time-out returns normally.
    if (auto error = cmd->error()) std::rethrow_exception(error);
}

std::chrono::nanoseconds command_timeout(const zavo::ModuleSetting& setting) {
    return timeout_arg(module_attr(kPipelineModule, setting.name), setting.name);
}

const HostRefs& host_refs(const DepthPipeline& pipeline) {
    // The cast is unchecked: host_data() must hold a HostRefs, and the reference lasts as long as
    // the pipeline keeps it.
    return *std::static_pointer_cast<HostRefs>(pipeline.host_data());
}

}  // namespace zavo::pyglue::pipeline
