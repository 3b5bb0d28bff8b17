#include "pipeline/_glue/depth_pipeline_glue.hpp"

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"

namespace zavo::pyglue::pipeline {

py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

void submit_and_wait(DepthPipeline& pipeline, const CommandPtr& cmd, std::chrono::nanoseconds timeout) {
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
