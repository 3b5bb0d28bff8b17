#pragma once
// The future glue under the names the inference and pipeline bindings still use; it lives in
// engines/_glue/future_glue.hpp (zavo::pyglue::engines).
#include "engines/_glue/future_glue.hpp"

namespace zavo::pyglue {
using engines::any_to_python;
using engines::foreign_error;
using engines::future_from_python;
using engines::future_result;
using engines::kEnginesBaseModule;
using engines::python_to_any;
}  // namespace zavo::pyglue
