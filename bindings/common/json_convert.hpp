#pragma once
// Python objects <-> zavo::Json (dicts keep their key order; tuples become arrays).
#include <pybind11/pybind11.h>

#include <string_view>

#include "zavo/common/json.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// Raises TypeError for objects JSON cannot hold (as json.dumps does); dict keys must be str.
Json to_json(py::handle obj);
// The same, its errors beginning with the argument's name ("calibration_dict: Object of type ...").
Json to_json(py::handle obj, std::string_view argument);
py::object from_json(const Json& value);

}  // namespace zavo::pyglue
