#pragma once
// Turns the core's family tables into the Python records of zavo_camera_sdk.cameras.camera_spec,
// the way a table written by hand would: the first four mode fields positionally, flags and
// control fields by keyword, and only the ones that differ from the record defaults.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "zavo/cameras/camera_spec.hpp"

namespace zavo::pyglue::cameras {

namespace py = pybind11;

inline constexpr const char* kCameraSpecModule = "zavo_camera_sdk.cameras.camera_spec";

// A record type of zavo_camera_sdk.cameras.camera_spec ("CameraSpec", "CaptureMode",
// "CameraControl"), read from the module now. GIL held.
py::object camera_spec_type(const char* name);

// Table numbers: integral rates and ranges stay ints (30, not 30.0); 7.5 and 2.5 are floats.
py::object table_number(double value);
py::object table_value(const zavo::ControlValue& value);
py::object optional_number(const std::optional<double>& value);
py::tuple str_tuple(const std::vector<std::string>& items);

py::object mode_record(py::handle capture_mode, const zavo::cameras::CaptureModeSpec& mode);
py::tuple mode_records(py::handle capture_mode, const std::vector<zavo::cameras::CaptureModeSpec>& modes);
py::object control_record(py::handle camera_control, const zavo::cameras::CameraControlSpec& c);
py::tuple control_records(py::handle camera_control, const std::vector<zavo::cameras::CameraControlSpec>& controls);

// A family spec with its own tables (no Windows table unless the core has one).
py::object family_spec(const zavo::cameras::CameraSpecRecord& spec);

}  // namespace zavo::pyglue::cameras
