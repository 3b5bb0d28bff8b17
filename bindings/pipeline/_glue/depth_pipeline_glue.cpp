#include "pipeline/_glue/depth_pipeline_glue.hpp"

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::pipeline {

namespace {

// The public setter that queues a command of class `command_name`.
std::string setter_of(const std::string& command_name) {
    for (const auto& names : zavo::pipeline::kCommandNames)
        if (command_name == names.python_class) return names.setter;
    return command_name;
}

}  // namespace

void submit_and_wait(DepthPipeline& pipeline, const CommandPtr& cmd, std::chrono::nanoseconds timeout) {
    // The worker runs commands only between frames: waiting for one on the worker itself would
    // stall it for the whole time-out.
    if (pipeline.on_worker_thread())
        throw zavo::RuntimeError(setter_of(cmd->type_name()) +
                                 "() was called on the pipeline's worker thread (from a filter, the depth backend or "
                                 "the frame source), which applies changes only between frames and cannot wait for "
                                 "itself; call it from another thread");
    pipeline.enqueue(cmd);
    wait_sliced(timeout, [&](std::chrono::milliseconds step) { return cmd->wait(step); });
    if (auto error = cmd->error()) std::rethrow_exception(error);
}

std::chrono::nanoseconds command_timeout(const char* name) {
    return timeout_arg(module_attr(kPipelineModule, name), name);
}

const HostRefs& host_refs(const DepthPipeline& pipeline) {
    return *std::static_pointer_cast<HostRefs>(pipeline.host_data());
}

}  // namespace zavo::pyglue::pipeline
