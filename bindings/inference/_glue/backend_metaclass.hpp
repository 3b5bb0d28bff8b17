#pragma once
// The metaclass of DepthInferenceBase.
#include <pybind11/pybind11.h>

namespace zavo::pyglue::inference {

namespace py = pybind11;

// Metaclass of DepthInferenceBase: a Python subclass whose __init__ never calls the base's still
// gets a working instance (the base's default constructor runs after its __init__), where
// pybind11 would refuse the object.
py::object make_backend_metaclass();

}  // namespace zavo::pyglue::inference
