/*
 * Converts frames, camera info, calibrations, history and JSON between the core and Python, with
 * null or empty values becoming None. It also adapts Python callables for the core, as a fan-out
 * callback and a calibration builder; both check that the interpreter is alive before taking the
 * GIL. The rest fills a source module's namespace and lists a camera's controls with their current
 * values.
 */
#include "sources/_glue/source_glue.hpp"

#include <pybind11/stl.h>

#include "common/gil.hpp"
#include "common/json_convert.hpp"
#include "common/trampoline.hpp"
#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::sources {

using zavo::sources::CalibrationPtr;
using zavo::RawFrame;
using zavo::RawFramePtr;

void PythonFanoutCallback::operator()(const RawFramePtr& frame) {
    // During interpreter shutdown the frame is dropped, since the GIL can no longer be taken.
    // Otherwise Python receives the same frame object, not a copy.
    if (!interpreter_alive()) return;
    with_gil([&] { call_python(callable_.get(), std::const_pointer_cast<RawFrame>(frame)); });
}

zavo::sources::FanoutPtr find_fanout(const std::vector<zavo::sources::FanoutPtr>& callbacks, const py::handle& cb) {
    for (const auto& registered : callbacks) {
        const auto* py_cb = dynamic_cast<const PythonFanoutCallback*>(registered.get());
        // Compares with Python equality, not identity: a bound method such as obj.on_frame is a
        // new object at each access, yet equal to the one registered. Callbacks of other C++ types
        // are skipped.
        if (py_cb && parking([&] { return py_cb->callable().equal(cb); })) return registered;
    }
    return nullptr;
}

py::object frame_to_py(const RawFramePtr& frame) {
    if (!frame) return py::none();
    return py::cast(std::const_pointer_cast<RawFrame>(frame));
}

RawFramePtr frame_from_py(const py::handle& obj, const std::string& what) {
    if (obj.is_none()) return nullptr;
    try {
        return from_python<std::shared_ptr<RawFrame>>(obj);
    } catch (const py::cast_error&) {
        throw py::type_error(what + " must be a RawFrame or None, not " + type_name(obj));
    }
}

py::object info_to_py(const std::optional<zavo::sources::CameraInfo>& info) {
    if (!info) return py::none();
    // Imported for its effect: the cast below needs the CameraInfo type to be registered.
    py::module_::import("zavo_camera_sdk.sources.types");
    return py::cast(std::make_shared<zavo::sources::CameraInfo>(*info));
}

CalibrationPtr calibration_from_py(const py::object& obj, const std::string& what) {
    if (obj.is_none()) return nullptr;
    if (!py::isinstance(obj, py::type::of<calibration::Calibration>()))
        throw TypeError(what + " must be a Calibration or None, got " + type_name(obj) +
                        "; build one from a calibration dict with Calibration.from_dict(d)");
    return core_ptr<calibration::Calibration>(obj);
}

py::object calibration_to_py(const CalibrationPtr& calibration) {
    if (!calibration) return py::none();
    return py::cast(calibration);
}

zavo::sources::CalibrationBuilder lazy_calibration_builder() {
    return [](const Json& dict) -> CalibrationPtr {
        // Throws instead of returning null, because a null calibration means there is none.
        if (!interpreter_alive()) throw RuntimeError("the interpreter is shutting down; no calibration can be built");
        return with_gil([&] {
            // Looked up on each call, so creating the builder does not import the calibration
            // module.
            py::object from_dict = attr_of(module_attr("zavo_camera_sdk.calibration", "Calibration"), "from_dict");
            return calibration_from_py(call_python(from_dict, from_json(dict)));
        });
    };
}

py::list history_to_py(const zavo::sources::History& history) {
    py::list out;
    for (const auto& entry : history) out.append(py::make_tuple(entry.rel_us, from_json(*entry.payload)));
    return out;
}

py::object json_or_none(const std::shared_ptr<const Json>& value) {
    if (!value) return py::none();
    return from_json(*value);
}

void init_source_module(py::module_& m, const log::Logger& logger) {
    reexport(m, "zavo_camera_sdk.sources.base", {"FrameSource"});
    reexport(m, "zavo_camera_sdk.sources.types", {"CameraInfo", "RawFrame"});
    reexport(m, "zavo_camera_sdk._log_util", {"log_step"});
    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), logger.name());
}

py::list controls_with_values(const std::optional<std::string>& sku,
                              const std::function<py::object(py::handle control)>& value_of) {
    // A missing, empty or unknown sku gives an empty list, not an error.
    if (!sku || sku->empty()) return py::list();
    py::object spec = call_python(module_attr("zavo_camera_sdk.cameras.camera_spec", "spec_by_sku"), *sku);
    if (spec.is_none()) return py::list();
    py::object replace = module_attr("dataclasses", "replace");
    py::object as_float = module_attr("builtins", "float");
    py::list out;
    // Iterates over a list copy, so Python code run by value_of cannot change the sequence
    // underway.
    for (py::handle control : parking([&] { return py::list(attr_of(spec, "platform_controls")); })) {
        py::object value = value_of(control);
        // A reading of 3 becomes 3.0, while None stays None to mark a control without a value.
        py::object current = value.is_none() ? py::none() : call_python(as_float, value);
        // dataclasses.replace builds a new control, leaving the one in the spec unchanged.
        out.append(call_python_with(replace, py::make_tuple(control), py::dict(py::arg("current_value") = current)));
    }
    return out;
}

}  // namespace zavo::pyglue::sources
