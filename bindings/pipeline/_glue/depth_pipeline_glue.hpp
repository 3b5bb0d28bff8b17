#pragma once
// Glue of the pipeline modules: queuing a command with an interruptible wait for it, and the
// members of DepthPipeline, bound by group.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/glue.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/depth_pipeline.hpp"
#include "zavo/pipeline/pipeline_settings.hpp"

namespace zavo::pyglue::pipeline {

namespace py = pybind11;

using zavo::pipeline::CommandPtr;
using zavo::pipeline::DepthPipeline;
using PipelineClass = py::class_<DepthPipeline, zavo::ControlOwner, py::smart_holder>;

inline constexpr const char* kPipelineModule = "zavo_camera_sdk.pipeline.depth_pipeline";

// Raises RuntimeError naming `call` ("get()") when called on the pipeline's worker thread: what the
// call waits for comes from that thread, which cannot produce it while it waits.
void refuse_on_worker_thread(const DepthPipeline& pipeline, const std::string& call);

// The one wait for what the worker produces (a packet, a command it applies): refused at once on
// the worker thread (refuse_on_worker_thread), else wait_sliced: in slices with the GIL released,
// interruptible; false on time-out. GIL held.
template <class Ready>
bool wait_for_worker(const DepthPipeline& pipeline, const std::string& call, std::chrono::nanoseconds timeout,
                     Ready&& ready) {
    refuse_on_worker_thread(pipeline, call);
    return wait_sliced(timeout, std::forward<Ready>(ready));
}

// Queues a command for the worker and waits up to `timeout` for it (wait_for_worker); re-raises
// its error. GIL held.
void submit_and_wait(DepthPipeline& pipeline, const CommandPtr& cmd, std::chrono::nanoseconds timeout);

// The time-out a caller waits for a command: the module's setting (kCmdTimeoutFast,
// kCmdTimeoutSlow) read at the call. GIL held.
std::chrono::nanoseconds command_timeout(const zavo::ModuleSetting& setting);

// Worker side: runs one command through the `_COMMAND_HANDLERS` of the pipeline's Python object,
// taking the GIL for it.
void dispatch_on_worker(DepthPipeline& pipeline, const CommandPtr& cmd);

// The Python objects one pipeline keeps of what the host handed in, as they were given.
struct HostRefs {
    OwnedRef source;
    OwnedRef inference;
    OwnedRef filters;  // list, chain order
    OwnedRef filters_by_slug;
    OwnedRef recording;  // RecordingController
};
const HostRefs& host_refs(const DepthPipeline& pipeline);

// The members of DepthPipeline, one function per group.
void bind_construction(PipelineClass& cls);  // constructor, DEFAULT_INFERENCE, state read-outs
void bind_lifecycle(py::module_& m, PipelineClass& cls);  // start/stop, context, iteration, get
void bind_commands(PipelineClass& cls);  // setters through the worker, dispatch, handlers
void bind_stream_gates(PipelineClass& cls);
void bind_calibration(PipelineClass& cls);
void bind_introspection(PipelineClass& cls);  // pipeline controls, filters, backend, metrics
void bind_navigation(PipelineClass& cls);      // pause/resume pass-throughs, step, seek
void bind_recording(PipelineClass& cls);       // recording and camera controls

}  // namespace zavo::pyglue::pipeline
