#pragma once
// Python <-> core conversions for futures and their payloads (engines, backends, pipeline).
#include <pybind11/pybind11.h>

#include <any>
#include <exception>
#include <memory>
#include <vector>

#include "zavo/engines/future.hpp"

namespace zavo::pyglue::engines {

namespace py = pybind11;

inline constexpr const char* kEnginesBaseModule = "zavo_camera_sdk.engines.base";

// A payload the core may carry: an OwnedRef for any Python object, None as an empty any.
std::any python_to_any(py::handle obj);

// The blobs of a submit(*blobs) call as the core carries them. GIL held.
std::vector<std::any> blobs_from_python(py::handle blobs);

// The Python object of a payload: the object itself, a NumPy view of a cv::Mat of any number of
// dimensions (an NCHW blob keeps its four), None when empty. GIL held.
py::object any_to_python(const std::any& value);

// A core error carrying a Python exception object, to be raised again as that very object.
std::exception_ptr foreign_error(py::handle exc);

// The future's result as a Python object, or its error raised. An error from C++ is turned into
// a Python exception once and kept, so every call raises the same object. GIL held.
py::object future_result(zavo::engines::EventFuture& future);

// A core future made on the Python side (a Python subclass's submit) or by the core; TypeError
// naming `who` for anything else.
std::shared_ptr<zavo::engines::EventFuture> future_from_python(py::handle obj, const char* who);

}  // namespace zavo::pyglue::engines
