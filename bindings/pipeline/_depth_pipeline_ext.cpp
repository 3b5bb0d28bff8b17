// zavo_camera_sdk.pipeline._depth_pipeline_ext: the DepthPipeline members for calibration changes,
// replay navigation, recording and camera controls; zavo_camera_sdk.pipeline.depth_pipeline
// installs them on its class (_install).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/gil.hpp"
#include "common/json_convert.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "sources/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/pipeline/depth_pipeline_ext.hpp"

namespace py = pybind11;
using namespace zavo::pipeline;
using zavo::pyglue::control_value_from_python;
using zavo::pyglue::control_value_to_python;
using zavo::pyglue::int_arg;

namespace {

// The module is named here and imported inside the calls that need it. It installs the members
// defined below on its own class, so importing it while this extension loads would meet it half
// initialized.
constexpr const char* kPipelineModule = "zavo_camera_sdk.pipeline.depth_pipeline";

// The attribute is read at each call, so a new value of _CMD_TIMEOUT_SLOW_S applies from the next
// command on. A value that does not convert to a double makes the cast throw before anything is
// queued.
double slow_timeout_s() { return py::module_::import(kPipelineModule).attr("_CMD_TIMEOUT_SLOW_S").cast<double>(); }

// The reference borrows from the Python object and is valid while self is alive; the members hold
// self by value for the length of their call.
DepthPipeline& core(const py::object& self) { return self.cast<DepthPipeline&>(); }
py::object source_of(const py::object& self) { return self.attr("_source"); }

// Shared path of the calls that change the calibration or the replay position. The command is a
// shared_ptr because the queue and the caller both hold it, which lets the caller read results
// from it after the wait.
void run_slow(const py::object& self, const std::shared_ptr<Command>& cmd) {
    auto& p = core(self);
    zavo::pyglue::pipeline::submit_and_wait(cmd, slow_timeout_s(), [&](const CommandPtr& c) { p.enqueue(c); });
}

py::object recording_of(const py::object& self) { return self.attr("_recording"); }

// ---- calibration

py::object set_calibration_control(py::object self, const std::string& name, const py::object& value) {
    // The value is converted while the command is built, so a value that cannot be converted
    // raises here and nothing is queued.
    auto cmd = std::make_shared<SetCalibrationControlCommand>(name, control_value_from_python(value));
    run_slow(self, cmd);
    // The result is read from the command after the wait and is not an echo of the argument, so
    // the order of these two steps matters.
    return control_value_to_python(cmd->applied_value());
}

void update_calibration(py::object self, const py::object& patch) {
    // dict() makes a shallow copy and also takes other mappings or an iterable of pairs. Copy and
    // JSON conversion both finish before the command is queued, so a failure in either leaves the
    // calibration as it was.
    py::object copy = py::module_::import("builtins").attr("dict")(patch);
    run_slow(self, std::make_shared<UpdateCalibrationCommand>(zavo::pyglue::to_json(copy)));
}

// ---- replay navigation

void require_seekable(const py::object& source) {
    // py::bool_ applies Python truth, so a truthy value that is not a bool also counts. A source
    // without the attribute raises AttributeError here instead of this error.
    if (!py::bool_(source.attr("is_seekable"))) throw zavo::RuntimeError("source is not seekable");
}

void step_replay(py::object self, const py::object& direction) {
    // The comparison is Python's ==, so an object of another type is normally unequal to both
    // words and ends in the ValueError with its repr. Direction is checked before the source: a
    // wrong word is reported even when the source cannot seek.
    const bool forward = direction.equal(py::str("forward"));
    if (!forward && !direction.equal(py::str("backward")))
        throw zavo::ValueError("direction must be 'forward' or 'backward', got " + py::repr(direction).cast<std::string>());
    require_seekable(source_of(self));
    // The command gets one of two literals, never the caller's object.
    run_slow(self, std::make_shared<StepReplayCommand>(forward ? "forward" : "backward"));
}

// Turns an absolute time in nanoseconds into microseconds from the source's anchor. Floor division
// rounds towards the earlier time: with t0 = 5000000, ns = 5001999 gives 1999 // 1000 = 1, and ns
// = 4999999 gives -1 // 1000 = -1. The operators run on Python integers, so the difference cannot
// wrap at 64 bits.
py::object anchored_target(const py::object& source, const py::object& ns, const char* anchor, const char* missing) {
    py::object t0 = source.attr(anchor);
    // Without an anchor the time has no place on the recording, so the call fails with the
    // caller's text before any arithmetic on None.
    if (t0.is_none()) throw zavo::RuntimeError(missing);
    py::module_ op = py::module_::import("operator");
    return py::int_(op.attr("floordiv")(op.attr("sub")(ns, t0), 1000));
}

// Each branch only fills target, in microseconds from the start; narrowing and queueing happen
// once at the end. The tests are for None and not for truth, so relative_us=0 is a given target.
// When several are given, the later ones are not looked at.
void seek(py::object self, const py::object& monotonic_ns, const py::object& utc_ns, const py::object& relative_us,
          const py::object& fraction) {
    py::object source = source_of(self);
    require_seekable(source);
    py::object target;
    if (!relative_us.is_none()) {
        // int() cuts towards zero: 1500.9 becomes 1500 and -0.5 becomes 0.
        target = py::int_(relative_us);
    } else if (!monotonic_ns.is_none()) {
        target = anchored_target(source, monotonic_ns, "t0_monotonic_ns", "source has no monotonic anchor");
    } else if (!utc_ns.is_none()) {
        target = anchored_target(source, utc_ns, "t0_utc_ns", "source has no UTC anchor");
    } else if (!fraction.is_none()) {
        py::object duration = source.attr("duration_us");
        // An unknown duration counts as 0, so a fraction then gives target 0 instead of failing on
        // a multiplication with None.
        if (duration.is_none() || !py::bool_(duration)) duration = py::int_(0);
        py::module_ op = py::module_::import("operator");
        py::object f = fraction;
        // The tests are negated so that a failed comparison picks the bound. With a duration of
        // 2000000, 0.25 gives 500000, 1.5 becomes 1.0 and gives 2000000, and -0.2 becomes 0.0 and
        // gives 0.
        if (!py::bool_(op.attr("lt")(f, 1.0))) f = py::float_(1.0);  // NaN too
        // A NaN has already become 1.0 by this point, so the lower bound does not catch it.
        if (!py::bool_(op.attr("gt")(f, 0.0))) f = py::float_(0.0);
        target = py::int_(op.attr("mul")(f, duration));
    } else {
        throw zavo::ValueError("seek requires one of monotonic_ns/utc_ns/relative_us/fraction");
    }
    // Up to here the target is a Python integer of any size; the narrowing to 64 bits is shared by
    // the four branches and comes before the command exists.
    run_slow(self, std::make_shared<SeekCommand>(int_arg<std::int64_t>(target, "seek target")));
}

// ---- recording and camera controls

py::object derive_camera_info_payload(py::object self) {
    // Sources of the payload, in order of preference: the source's camera_info, a dict it carries
    // as _embedded_camera_info, and last a payload built from what the pipeline itself knows.
    py::object source = source_of(self);
    // A source's identity that cannot be read is an error, not a payload made up without it.
    py::object identity = zavo::pyglue::pipeline::attr_or_none(source, "camera_info");
    if (!identity.is_none()) return identity.attr("to_dict")();
    py::object embedded = zavo::pyglue::pipeline::attr_or_none(source, "_embedded_camera_info");
    // An attribute that is None or not a dict falls through to the built payload. py::dict adds a
    // reference to an existing dict and does not copy it, so the result is the very object the
    // source gave.
    if (py::isinstance<py::dict>(embedded)) return py::dict(embedded);
    py::object info = self.attr("camera_info");
    const bool known = !info.is_none();
    py::dict payload;
    // Without camera information the identity keys stay in the payload as empty strings, so a
    // reader finds the same keys in both cases.
    auto identity_field = [&](const char* name) -> py::object {
        if (!known) return py::str("");
        return info.attr(name);
    };
    payload["serial_number"] = identity_field("camera_serial");
    payload["sku"] = identity_field("sku");
    payload["model_name"] = identity_field("camera_name");
    payload["base_calibration"] = self.attr("active_calibration").attr("to_dict")();
    return payload;
}

// Reads the listed controls through the camera handle into a dict of floats. One control that
// fails or has no value is left out and does not end the snapshot; a source without a handle gives
// an empty dict.
py::dict snapshot_camera_controls(py::object self) {
    py::dict out;
    py::object source = source_of(self);
    py::object handle = py::getattr(source, "camera_controls", py::none());
    if (handle.is_none()) return out;
    for (py::handle control : source.attr("list_camera_controls")()) {
        py::object name = control.attr("name");
        py::object value;
        try {
            value = handle.attr("get")(name);
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // and are not swallowed as a failed read.
            if (!e.matches(PyExc_Exception)) throw;
            long suppressed = 0;
            // The key contains the control's name, so throttling a control that keeps failing does
            // not silence the first message of another one.
            const std::string key = "pipeline.ctrl_read." + py::str(name).cast<std::string>();
            if (zavo::log::throttle().should_log(key, suppressed)) {
                py::object logger = py::module_::import(kPipelineModule).attr("_LOGGER");
                std::string message = "camera-control read %r raised during snapshot";
                py::list args;
                args.append(name);
                // The placeholder and its argument are added together, because Python's logging
                // needs as many arguments as the message has placeholders.
                if (suppressed > 0) {
                    message += " (%s similar suppressed)";
                    args.append(suppressed);
                }
                // Level 10 is DEBUG. The message and its arguments go separately, so logging
                // formats them only if the record is emitted; the exception object in exc_info
                // brings its traceback.
                logger.attr("log")(10, message, *args, py::arg("exc_info") = e.value());
            }
            continue;
        }
        if (value.is_none()) continue;
        // This conversion is outside the try block: a value that float() refuses ends the snapshot
        // with its error. A bool becomes 0.0 or 1.0.
        out[name] = py::float_(value);
    }
    return out;
}

// With a handle, its get() decides what an unknown name does. Without one, the first listed
// control whose name compares equal gives its current_value, and an unknown name gives None.
py::object get_camera_control(py::object self, const py::object& name) {
    py::object source = source_of(self);
    py::object handle = py::getattr(source, "camera_controls", py::none());
    if (!handle.is_none()) return handle.attr("get")(name);
    for (py::handle control : source.attr("list_camera_controls")())
        if (py::object(control.attr("name")).equal(name)) return control.attr("current_value");
    return py::none();
}

// Without a handle the result is False before value is looked at, so a value that is no number
// raises only when there is a camera to write to. Otherwise the handle's own result is returned.
py::object set_camera_control(py::object self, const py::object& name, const py::object& value) {
    py::object handle = py::getattr(source_of(self), "camera_controls", py::none());
    if (handle.is_none()) return py::bool_(false);
    return handle.attr("set")(name, py::float_(value));
}

void start_recording(py::object self, const py::object& path, const py::object& camera_controls) {
    // The payload is looked up as a Python attribute, so a subclass's override is used. It is
    // built before start(), so a failure here leaves the recording unstarted.
    py::object payload = self.attr("_derive_camera_info_payload")();
    recording_of(self).attr("start")(path, py::arg("camera_controls") = camera_controls,
                                     py::arg("camera_info_payload") = payload);
}

// ---- installation

template <class Fn, class... Extra>
py::cpp_function method(py::object cls, const char* name, Fn&& fn, Extra&&... extra) {
    // is_method makes Python bind the instance as the first argument, which a plain pybind11
    // function set on a class would not do. sibling hands over a member already present under that
    // name, which is how pybind11 chains overloads.
    return py::cpp_function(std::forward<Fn>(fn), py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), std::forward<Extra>(extra)...);
}

template <class Fn>
void add_property(py::object cls, const char* name, Fn&& getter, const char* doc) {
    // No setter or deleter is given, so assigning to the attribute raises AttributeError. The
    // getter needs no is_method, because property passes the instance itself.
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, property(py::cpp_function(std::forward<Fn>(getter)), py::none(), py::none(), doc));
}

void install(py::object cls) {
    auto def = [&](const char* name, auto&& fn, auto&&... extra) {
        py::setattr(cls, name, method(cls, name, fn, extra...));
    };
    // Pass-throughs to the source, on the caller's thread.
    auto pass = [&](const char* name) {
        // The getter keeps the pointer and outlives install(), so name must be a string that
        // lasts, such as the literals passed below. The attribute is read anew at each access.
        add_property(cls, name, [name](py::object self) { return source_of(self).attr(name); },
                     "The source's value of the same name.");
    };
    pass("is_pausable");
    pass("is_paused");
    pass("t0_monotonic_ns");
    pass("t0_utc_ns");
    def("pause", [](py::object self) { source_of(self).attr("pause")(); }, "Pauses the source.");
    def("resume", [](py::object self) { source_of(self).attr("resume")(); }, "Resumes the source.");
    def("pts_to_monotonic_ns",
        [](py::object self, py::object pts_us) { return source_of(self).attr("pts_to_monotonic_ns")(pts_us); },
        py::arg("pts_us"));
    def("pts_to_utc_ns", [](py::object self, py::object pts_us) { return source_of(self).attr("pts_to_utc_ns")(pts_us); },
        py::arg("pts_us"));

    // Calibration.
    add_property(cls, "canvas_fit_mode",
                 [](py::object self) { return self.attr("active_calibration").attr("canvas_fit_mode"); },
                 "The canvas fit mode of the active calibration.");
    def("set_calibration_control", &set_calibration_control, py::arg("name"), py::arg("value"),
        "Changes one control of the pipeline's calibration through the worker; returns the value applied.");
    def("update_calibration", &update_calibration, py::arg("patch"),
        "Applies a calibration patch through the worker; a running recording gets the calibration in force.");

    // Navigation.
    def("step_replay", &step_replay, py::arg("direction") = "forward",
        "Moves the replay one frame \"forward\" or \"backward\" through the worker.");
    // Keyword-only, because the targets are plain numbers in different units and a positional call
    // could not tell them apart.
    def("seek", &seek, py::kw_only(), py::arg("monotonic_ns") = py::none(), py::arg("utc_ns") = py::none(),
        py::arg("relative_us") = py::none(), py::arg("fraction") = py::none(),
        "Moves the replay to a point given by one target (first given of relative_us, monotonic_ns, utc_ns, "
        "fraction) through the worker: queued packets are dropped, filters reset, numbering restarts at 0.");

    // Recording and camera controls.
    add_property(cls, "recording_status", [](py::object self) { return recording_of(self).attr("status")(); },
                 "The recording's RecordingStatus, or None without a recording.");
    def("start_recording", &start_recording, py::arg("path"), py::arg("camera_controls") = py::none(),
        "Starts recording the source's frames to an MKV file at path.");
    def("stop_recording", [](py::object self) { return recording_of(self).attr("stop")(); },
        "Stops the recording and returns its RecordingResult.");
    def("pause_recording", [](py::object self) { recording_of(self).attr("pause")(); });
    def("resume_recording", [](py::object self) { recording_of(self).attr("resume")(); });
    def("set_camera_control", &set_camera_control, py::arg("name"), py::arg("value"),
        "Writes one control on the source's camera; False when the source has no control handle.");
    def("get_camera_control", &get_camera_control, py::arg("name"),
        "One control's value: read from the camera, or as the source lists it when it has no handle.");
    def("list_camera_controls", [](py::object self) { return source_of(self).attr("list_camera_controls")(); });
    // start_recording finds the payload function under this Python name, so the two must change
    // together.
    def("_derive_camera_info_payload", &derive_camera_info_payload);
    def("_snapshot_camera_controls", &snapshot_camera_controls);

    // Worker-side members, for tests and the dispatch table.
    def("_handle_set_calibration_control",
        [](DepthPipeline& p, SetCalibrationControlCommand& cmd) { handle_set_calibration_control(p, cmd); });
    def("_handle_update_calibration",
        [](DepthPipeline& p, UpdateCalibrationCommand& cmd) { handle_update_calibration(p, cmd); });
    def("_handle_step_replay", [](DepthPipeline& p, StepReplayCommand& cmd) { handle_step_replay(p, cmd); });
    def("_handle_seek", [](DepthPipeline& p, SeekCommand& cmd) { handle_seek(p, cmd); });
    // The drain runs with the GIL released, so other Python threads can go on meanwhile.
    def("_drain_inflight_for_rebuild", [](DepthPipeline& p) { zavo::pyglue::without_gil([&] { p.drain_inflight_for_rebuild(); }); });
    add_property(cls, "_last_pts_us", [](const DepthPipeline& p) { return p.last_pts_us(); },
                 "pts_us of the last frame grabbed, or the last seek's target.");
}

}  // namespace

PYBIND11_MODULE(_depth_pipeline_ext, m) {
    zavo::pyglue::init_module(m);
    m.doc() = "DepthPipeline members for calibration changes, replay navigation, recording and camera controls.";
    // The result is dropped: the import is made for its effect, and a failure shows when this
    // extension loads instead of at a later recording call.
    py::module_::import("zavo_camera_sdk.pipeline.recording_controller");
    m.def("_install", &install, py::arg("cls"), "Adds the members to the DepthPipeline class.");
}
