#pragma once
// Python views of a classical backend's current OpenCV matcher.
#include <pybind11/pybind11.h>

#include "zavo/inference/classic_stereo.hpp"

namespace zavo::pyglue::inference {

namespace py = pybind11;

// Binds the read-only views of the current OpenCV matcher, with OpenCV's getter names.
void bind_matcher_views(py::module_& m);

// The view of the backend's current matcher, or None.
py::object matcher_view(const zavo::inference::ClassicStereoInferenceBase& backend);

}  // namespace zavo::pyglue::inference
