#pragma once
// Glue shared by the pipeline modules: exception objects of command records, and queuing a
// command for the worker with an interruptible wait for it.
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>

#include "zavo/pipeline/commands.hpp"

namespace zavo::pyglue::pipeline {

namespace py = pybind11;

using zavo::pipeline::CommandPtr;

// obj.name, or None when the object has no such attribute; any other error of the lookup (a
// property that raises) propagates as it is. GIL held.
py::object attr_or_none(py::handle obj, const char* name);

// The Python exception object of a stored error (None for no error). GIL held.
py::object exception_object(const std::exception_ptr& error);

// Queues a command and waits up to `timeout_s` for the worker to run it (in slices with the GIL
// released, interruptible); re-raises its error. GIL held.
void submit_and_wait(const CommandPtr& cmd, double timeout_s, const std::function<void(const CommandPtr&)>& enqueue);

}  // namespace zavo::pyglue::pipeline
