/*
 * Converts the C++ camera tables into instances of the Python record types. Small converters turn
 * numbers, variants and strings into Python values; the mode and control builders collect these
 * into call arguments, and family_spec joins the results into one spec. The Python type to call is
 * passed in as a handle, so a whole table is built with a single lookup of its type. Everything
 * here creates Python objects and therefore needs the GIL.
 */
#include "cameras/_glue/camera_records.hpp"

#include <cmath>

#include "common/gil.hpp"
#include "common/glue.hpp"

namespace zavo::pyglue::cameras {

using zavo::cameras::CameraControlSpec;
using zavo::cameras::CameraSpecRecord;
using zavo::cameras::CaptureModeSpec;
using zavo::ControlValue;

py::object camera_spec_type(const char* name) { return module_attr(kCameraSpecModule, name); }

// Infinity and NaN fail the first test and stay floats. The bound lies just under 2^53, so an
// integral double that passes is exact and the cast to long long cannot overflow.
py::object table_number(double value) {
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9.0e15)
        return py::int_(static_cast<long long>(value));
    return py::float_(value);
}

// get_if matches only the alternative actually held, so a bool becomes True or False and is never
// taken for an integer. Doubles go through table_number, so a stored 1.0 comes out as the int 1.
// Anything else becomes None.
py::object table_value(const ControlValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return py::bool_(*b);
    if (auto* i = std::get_if<std::int64_t>(&value)) return py::int_(*i);
    if (auto* d = std::get_if<double>(&value)) return table_number(*d);
    if (auto* s = std::get_if<std::string>(&value)) return py::str(*s);
    return py::none();
}

py::object optional_number(const std::optional<double>& value) {
    return value ? table_number(*value) : py::none();
}

py::tuple str_tuple(const std::vector<std::string>& items) {
    py::tuple out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
    return out;
}

// stereo is always passed because CaptureMode gives it no default. The other two flags are sent
// only when they differ from the defaults there, false for is_default and true for is_supported.
py::object mode_record(py::handle capture_mode, const CaptureModeSpec& mode) {
    py::dict flags;
    flags["stereo"] = py::bool_(mode.stereo);
    if (mode.is_default) flags["is_default"] = py::bool_(true);
    if (!mode.is_supported) flags["is_supported"] = py::bool_(false);
    return call_python_with(capture_mode, py::make_tuple(mode.width, mode.height, table_number(mode.fps), mode.fourcc), flags);
}

py::tuple mode_records(py::handle capture_mode, const std::vector<CaptureModeSpec>& modes) {
    py::tuple out(modes.size());
    for (std::size_t i = 0; i < modes.size(); ++i) out[i] = mode_record(capture_mode, modes[i]);
    return out;
}

py::object control_record(py::handle camera_control, const CameraControlSpec& c) {
    const auto& spec = c.control;
    py::dict fields;
    fields["name"] = spec.name;
    fields["label"] = spec.label;
    fields["kind"] = spec.kind;
    fields["value_type"] = spec.value_type;
    // The three range fields are always passed, with None standing for an absent bound; only the
    // fields handled by the if statements below may be left out of the call.
    fields["min"] = optional_number(spec.min);
    fields["max"] = optional_number(spec.max);
    fields["step"] = optional_number(spec.step);
    fields["default"] = table_value(spec.default_value);
    if (!spec.unit.empty()) fields["unit"] = spec.unit;
    if (!spec.enum_values.empty()) {
        py::tuple pairs(spec.enum_values.size());
        for (std::size_t i = 0; i < spec.enum_values.size(); ++i)
            pairs[i] = py::make_tuple(table_value(spec.enum_values[i].first), spec.enum_values[i].second);
        fields["enum_values"] = pairs;
    }
    // An empty optional leaves the keyword out, and the record falls back to its own default of
    // None.
    if (c.current_value) fields["current_value"] = table_number(*c.current_value);
    if (c.auto_companion) fields["auto_companion"] = *c.auto_companion;
    if (!c.updatable_by_auto) fields["updatable_by_auto"] = false;
    if (!c.writable) fields["writable"] = false;
    return call_python_with(camera_control, py::tuple(), fields);
}

py::tuple control_records(py::handle camera_control, const std::vector<CameraControlSpec>& controls) {
    py::tuple out(controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) out[i] = control_record(camera_control, controls[i]);
    return out;
}

// The CameraControl type is read once and used for both control tables. With no Windows controls
// the keyword is left out, and the record's default empty tuple applies.
py::object family_spec(const CameraSpecRecord& spec) {
    py::object camera_control = camera_spec_type("CameraControl");
    py::dict fields;
    fields["skus"] = str_tuple(spec.skus);
    fields["modes"] = mode_records(camera_spec_type("CaptureMode"), spec.modes);
    fields["controls"] = control_records(camera_control, spec.controls);
    if (!spec.windows_controls.empty()) fields["windows_controls"] = control_records(camera_control, spec.windows_controls);
    return call_python_with(camera_spec_type("CameraSpec"), py::tuple(), fields);
}

}  // namespace zavo::pyglue::cameras
