#pragma once
// Helpers for binding plain records: keyword-only construction and a repr listing the fields.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zavo::pyglue {

namespace py = pybind11;

// "Name(field=repr, ...)" from the object's attributes, in the given order.
std::string record_repr(py::handle self, const char* name, const std::vector<const char*>& fields);

// Equality over the listed attributes.
bool record_equal(py::handle a, py::handle b, const std::vector<const char*>& fields);

}  // namespace zavo::pyglue
