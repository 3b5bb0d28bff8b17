#pragma once
// Python objects <-> zavo::Json (dicts keep their key order; tuples become arrays).
#include <pybind11/pybind11.h>

#include "zavo/common/json.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// Raises TypeError for objects JSON cannot hold (as json.dumps does); dict keys must be str.
Json to_json(py::handle obj);
py::object from_json(const Json& value);

}  // namespace zavo::pyglue
