// DepthPipeline: recording the source's frames, and the source camera's controls.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"

// Connects a pipeline's Python methods to two objects it refers to: the recording controller and
// the frame source. For a recording, start_recording checks the controls, obtains a camera-info
// payload, tests the pipeline's state and then calls the controller's start; the status, stop,
// pause and resume bindings forward to that same controller. Control reads and writes go through
// the source's camera_controls handle, and a single read falls back on the source's own list when
// there is no handle. These functions keep no state of their own: source and controller are looked
// up on the pipeline at each call.
ZAVO_TYPED_OBJECT(CameraControlValues, "dict[str, float] | None")  // start_recording's camera_controls

namespace zavo::pyglue::pipeline {

using namespace zavo::pipeline;

namespace {

// Returns an owning reference, so the source stays alive for as long as the caller holds the
// result.
py::object source_of(const DepthPipeline& self) { return host_refs(self).source.get(); }
py::object recording_of(const DepthPipeline& self) { return host_refs(self).recording.get(); }

// Tries three origins in order and returns the first that exists: the source's camera_info, its
// embedded dict, then a payload put together from the pipeline's own camera info and calibration.
py::object derive_camera_info_payload(py::object self) {
    py::object source = source_of(self.cast<const DepthPipeline&>());
    // A source's identity that cannot be read is an error, not a payload made up without it.
    py::object identity = attr_of(source, "camera_info", py::none());
    if (!identity.is_none()) return call_method(identity, "to_dict");
    py::object embedded = attr_of(source, "_embedded_camera_info", py::none());
    // For an object that is already a dict, py::dict takes another reference and makes no copy, so
    // the payload returned here is the source's own dict.
    if (py::isinstance<py::dict>(embedded)) return py::dict(embedded);
    py::object info = attr_of(self, "camera_info");
    const bool known = !info.is_none();
    py::dict payload;
    // Without camera info the identity fields become empty strings, so the payload has the same
    // four keys in both cases.
    auto identity_field = [&](const char* name) -> py::object {
        if (!known) return py::str("");
        return attr_of(info, name);
    };
    payload["serial_number"] = identity_field("camera_serial");
    payload["sku"] = identity_field("sku");
    payload["model_name"] = identity_field("camera_name");
    // The calibration is the pipeline's active one and is filled in whether or not the identity is
    // known.
    payload["base_calibration"] = call_method(attr_of(self, "active_calibration"), "to_dict");
    return payload;
}

// Maps control names to floats, reading each listed control through the handle. No handle gives an
// empty dict, and a control whose read fails is left out so that the others still get into the
// result.
py::dict snapshot_camera_controls(const DepthPipeline& self) {
    py::dict out;
    py::object source = source_of(self);
    py::object handle = attr_of(source, "camera_controls", py::none());
    if (handle.is_none()) return out;
    for (py::handle control : parking([&] { return py::list(call_method(source, "list_camera_controls")); })) {
        py::object name = attr_of(control, "name");
        py::object value;
        try {
            value = call_method(handle, "get", name);
        } catch (py::error_already_set& e) {
            // An ordinary error costs just this one control; any other kind must leave the loop,
            // or the snapshot would swallow it.
            if (!is_ordinary_exception(e)) throw;
            long suppressed = 0;
            // The control's name is part of the throttle key, so a control that fails repeatedly
            // does not silence the log for another one.
            const std::string key = "pipeline.ctrl_read." + str_of(name);
            if (zavo::log::throttle().should_log(key, suppressed)) {
                py::object logger = module_attr(kPipelineModule, "_LOGGER");
                std::string message = "camera-control read %r raised during snapshot";
                py::list args;
                // These are the positional arguments of Logger.log: the level (10 is DEBUG), the
                // format string, then the values for its placeholders.
                args.append(10);
                args.append(message);
                args.append(name);
                if (suppressed > 0) {
                    // The longer format has a second placeholder, so the count must be appended
                    // with it. With 3 suppressed, the arguments are 10, the long format, the name
                    // and 3.
                    args[1] = message + " (%s similar suppressed)";
                    args.append(suppressed);
                }
                call_python_with(attr_of(logger, "log"), py::tuple(args), py::dict(py::arg("exc_info") = logging_exc_info(e)));
            }
            continue;
        }
        if (value.is_none()) continue;
        // Conversion follows Python's float(), so a control that reads True is stored as 1.0.
        out[name] = parking([&] { return py::float_(value); });
    }
    return out;
}

// With a handle, the handle's get decides what an unknown name gives. Without one, the first
// listed control of that name supplies its current_value, and an unlisted name gives None.
OptionalFloat get_camera_control(const DepthPipeline& self, const StrArg& name) {
    py::object source = source_of(self);
    py::object handle = attr_of(source, "camera_controls", py::none());
    if (!handle.is_none()) return OptionalFloat(call_method(handle, "get", name));
    for (py::handle control : parking([&] { return py::list(call_method(source, "list_camera_controls")); }))
        if (parking([&] { return attr_of(control, "name").equal(name); }))
            return OptionalFloat(attr_of(control, "current_value"));
    return OptionalFloat(py::none());
}

// A write has no fallback: the source's list can be read but not set. With a handle, the handle's
// own answer is returned, and the value reaches it as a Python float.
BoolArg set_camera_control(const DepthPipeline& self, const StrArg& name, const FloatArg& value) {
    py::object handle = attr_of(source_of(self), "camera_controls", py::none());
    if (handle.is_none()) return BoolArg(py::bool_(false));
    return BoolArg(call_method(handle, "set", name, parking([&] { return py::float_(value); })));
}

void start_recording(const PipelineObject& self, const PathArg& path, const CameraControlValues& camera_controls) {
    check_camera_controls(camera_controls, "start_recording: camera_controls");
    // Called through the Python object by its bound name, not as the C++ function, so an override
    // in a Python subclass takes effect. An error in it stops the call before the controller is
    // touched.
    py::object payload = call_method(self, "_derive_camera_info_payload");
    const auto& pipeline = self.cast<const DepthPipeline&>();
    // Once stopped (or crashed) the pipeline feeds no recording until it starts again. Before the
    // first start() the controller refuses, as it has no camera info yet.
    if (!pipeline.is_running() && pipeline.camera_info())
        throw zavo::RuntimeError("the pipeline is not running (stopped, or its worker ended with an error), so a "
                                 "recording would receive no frames; call start() first, then start_recording()");
    // camera_controls goes on as given, None included; no snapshot is taken here in its place.
    call_python_with(attr_of(recording_of(pipeline), "start"), py::make_tuple(path),
                     py::dict(py::arg("camera_controls") = camera_controls, py::arg("camera_info_payload") = payload));
}

}  // namespace

void bind_recording(PipelineClass& cls) {
    cls.def_property_readonly(
           "recording_status",
           [](const DepthPipeline& self) { return OptionalRecordingStatus(call_method(recording_of(self), "status")); },
           "The recording's RecordingStatus, or None without a recording.")
        .def("start_recording", &start_recording, py::arg("path"), py::arg("camera_controls") = py::none(),
             "Starts recording the source's frames to an MKV file at path.")
        .def(
            "stop_recording",
            [](const DepthPipeline& self) { return RecordingResultObject(call_method(recording_of(self), "stop")); },
            "Stops the recording and returns its RecordingResult.")
        .def(
            "pause_recording", [](const DepthPipeline& self) { call_method(recording_of(self), "pause"); },
            "Pauses the running recording: frames are not written until resume_recording().")
        .def(
            "resume_recording", [](const DepthPipeline& self) { call_method(recording_of(self), "resume"); },
            "Writes frames again after pause_recording().")
        .def("set_camera_control", &set_camera_control, py::arg("name"), py::arg("value"),
             "Writes one control on the source's camera; False when the source has no control handle.")
        .def("get_camera_control", &get_camera_control, py::arg("name"),
             "One control's value: read from the camera, or as the source lists it when it has no handle.")
        .def(
            "list_camera_controls",
            [](const DepthPipeline& self) { return CameraControlList(call_method(source_of(self), "list_camera_controls")); },
            "The source camera's controls as CameraControl records with their current values; a replay lists the "
            "values recorded at its position; [] for a source without controls.")
        .def("_derive_camera_info_payload", &derive_camera_info_payload)
        .def("_snapshot_camera_controls", &snapshot_camera_controls);
}

}  // namespace zavo::pyglue::pipeline
