// DepthPipeline: the calibration in force and its changes, and replay navigation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/json_convert.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"


namespace zavo::pyglue::pipeline {

using namespace zavo::pipeline;

namespace {

// The source is used as the Python object the host handed in, so its attributes and methods are
// looked up by name on each use.
py::object source_of(const DepthPipeline& self) { return host_refs(self).source.get(); }

// Shared path of the four calls that change the calibration or the replay position. They build the
// command first and queue it here, so a bad argument raises before the worker sees anything. An
// error the worker stored in the command is raised from here.
void run_slow(DepthPipeline& self, const CommandPtr& cmd) {
    submit_and_wait(self, cmd, command_timeout(kCmdTimeoutSlow));
}

// ---- calibration

ControlValueArg set_calibration_control(DepthPipeline& self, const StrArg& name, const ControlValueArg& value) {
    // Both conversions run on the caller's thread while the command is built, so a bad name or
    // value leaves nothing in the queue.
    auto cmd = std::make_shared<SetCalibrationControlCommand>(str_arg(name, "name"), control_value_from_python(value));
    run_slow(self, cmd);
    // The command is shared with the worker, so after the wait it holds what the worker stored;
    // the argument itself is not echoed.
    return ControlValueArg(control_value_to_python(cmd->applied_value()));
}

void update_calibration(DepthPipeline& self, const JsonDict& patch) {
    // Checked before dict() is called, because dict() would also accept other things, such as a
    // list of pairs. An object with to_dict, such as a calibration itself, gets a message that
    // names the call to make.
    if (!py::isinstance<py::dict>(patch)) {
        const std::string got = type_name(patch);
        throw zavo::TypeError("update_calibration: patch must be a dict of calibration keys (a patch or a to_dict() "
                              "snapshot), got " + got +
                              (has_attr(patch, "to_dict") ? "; pass its dict form, " + got + ".to_dict()" : ""));
    }
    // The shallow copy turns a subclass into a plain dict with a top level of its own. The JSON
    // conversion is finished before queueing, so a patch it refuses changes nothing.
    py::object copy = call_python(module_attr("builtins", "dict"), patch);
    run_slow(self, std::make_shared<UpdateCalibrationCommand>(to_json(copy, "patch")));
}

// ---- replay navigation

// int(value); it may run the value's __int__ / __index__.
py::object as_int(const py::object& value) {
    // A float is cut towards zero: 1500.9 becomes 1500 and -0.5 becomes 0. The result may be of
    // any size. NaN and the infinities have no integer and would raise, which is why the callers
    // sort them out first.
    return parking([&] { return py::int_(value); });
}

// A source without is_seekable cannot seek.
void require_seekable(const py::object& source) {
    // The default makes a missing attribute read as False, so both cases end in the one message
    // below.
    if (truth_of(attr_of(source, "is_seekable", py::bool_(false)))) return;
    throw zavo::RuntimeError("source is not seekable: " + type_name(source) +
                             ".is_seekable is False or missing; seek() and step_replay() need a source that can "
                             "seek, such as a recording replayed by MkvSource(path)");
}

void step_replay(DepthPipeline& self, const StrArg& direction) {
    // == and repr() may run the object's own Python.
    const bool forward = parking([&] { return direction.equal(py::str("forward")); });
    // Tried only when the first comparison failed. Both come before the check of the source, so a
    // wrong word is reported even for a source that cannot seek.
    if (!forward && !parking([&] { return direction.equal(py::str("backward")); }))
        throw zavo::ValueError("direction must be 'forward' or 'backward', got " +
                               repr_of(direction));
    require_seekable(source_of(self));
    // The worker gets one of two literals and never the caller's object, which may bring its own
    // Python code.
    run_slow(self, std::make_shared<StepReplayCommand>(forward ? "forward" : "backward"));
}

// float(value) for a number that is not an int; nullopt for an int, and for a value float() refuses
// (its own conversion then says what is wrong).
std::optional<double> float_of(const py::object& value) {
    // An int can be neither NaN nor infinite, and a very large one would overflow a double, so it
    // stays out of this path and keeps its exact value. A bool is an int here too.
    if (PyLong_Check(value.ptr())) return std::nullopt;
    return parking([&]() -> std::optional<double> {
        const double d = PyFloat_AsDouble(value.ptr());
        // -1.0 is both a valid result and the error mark, so only a pending Python error tells the
        // two apart.
        if (d == -1.0 && PyErr_Occurred()) {
            // Errors of other kinds, such as one raised by the value's own __float__, belong to
            // the caller and are passed on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw py::error_already_set();
            // The refused conversion must be cleared: an error left pending would surface in a
            // later, unrelated Python call.
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    });
}

// NaN names no point of the recording.
void refuse_nan(const py::object& value, const char* name, const char* give) {
    // A value without a double passes this check: an int is fine, and something that is no number
    // fails in the conversion that follows.
    if (const auto d = float_of(value); d && std::isnan(*d))
        throw zavo::ValueError(std::string("seek: ") + name + " is NaN; give " + give);
}

// int(target) in microseconds, saturated at the 64-bit range (infinities too): the source takes a
// target before the start or past the end to the first or the last frame.
std::int64_t saturated_target(const py::object& target) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // Infinities are settled before as_int, since int() of an infinity raises OverflowError.
    if (const auto d = float_of(target); d && std::isinf(*d)) return *d > 0 ? hi : lo;
    const py::object number = as_int(target);
    int overflow = 0;
    // For a number out of range Python returns -1, sets overflow to 1 or -1 and raises nothing;
    // for a real failure it returns -1 with an error pending. A plain -1 has neither and is
    // returned as it is.
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The sign of overflow picks the bound: 10**30 gives the largest 64-bit value and -10**30 the
    // smallest.
    if (overflow != 0) return overflow > 0 ? hi : lo;
    return v;
}

// Microseconds from the source's anchor for an absolute time in nanoseconds. name and give word
// the NaN error; anchor is the attribute to read and missing the text when it is None.
std::int64_t anchored_target(const py::object& source, const py::object& ns, const char* name, const char* give,
                             const char* anchor, const char* missing) {
    refuse_nan(ns, name, give);
    py::object t0 = attr_of(source, anchor);
    // Checked before the infinity below, so a source without an anchor is reported even for an
    // infinite time.
    if (t0.is_none()) throw zavo::RuntimeError(missing);
    // An infinity must skip the arithmetic: in Python, inf // 1000 is NaN, which would no longer
    // tell the start from the end.
    if (const auto d = float_of(ns); d && std::isinf(*d)) return saturated_target(ns);
    // Python integers do not wrap, so a huge difference stays exact until saturated_target bounds
    // it.
    py::object delta = call_python(module_attr("operator", "sub"), ns, t0);
    // Floor division rounds towards the earlier time, also before the anchor: with t0 = 7000000,
    // ns = 7002500 gives 2500 // 1000 = 2, and ns = 6999500 gives -500 // 1000 = -1, where cutting
    // towards zero would give 0.
    return saturated_target(call_python(module_attr("operator", "floordiv"), delta, 1000));
}

// Finds one target in microseconds on the caller's thread and queues it as a single command. The
// source is checked first, so a source that cannot seek is reported even when no target is given.
// The branches test for None, so 0 is a valid target, and arguments after the first one given are
// not checked at all.
void seek(DepthPipeline& self, const OptionalInt& monotonic_ns, const OptionalInt& utc_ns, const OptionalInt& relative_us,
          const OptionalFloat& fraction) {
    py::object source = source_of(self);
    require_seekable(source);
    std::int64_t target = 0;
    if (!relative_us.is_none()) {
        // int() would refuse NaN as well, but without saying which argument was wrong.
        refuse_nan(relative_us, "relative_us", "microseconds from the recording's first frame");
        target = saturated_target(relative_us);
    } else if (!monotonic_ns.is_none()) {
        target = anchored_target(source, monotonic_ns, "monotonic_ns", "a CLOCK_MONOTONIC time in nanoseconds",
                                 "t0_monotonic_ns", "source has no monotonic anchor");
    } else if (!utc_ns.is_none()) {
        target = anchored_target(source, utc_ns, "utc_ns", "a UTC time in nanoseconds since the Unix epoch",
                                 "t0_utc_ns", "source has no UTC anchor");
    } else if (!fraction.is_none()) {
        // NaN has to be refused before the bounds below: it fails the comparison with 1.0, so it
        // would be taken as 1.0 and move the replay to the end.
        refuse_nan(fraction, "fraction", "a fraction of the recording from 0.0 to 1.0");
        py::object duration = attr_of(source, "duration_us");
        // A duration that is None or zero counts as 0, so a fraction then gives target 0.
        if (duration.is_none() || !truth_of(duration)) duration = py::int_(0);
        py::object f = fraction;
        // A failed comparison picks the bound, which also covers the infinities. With a duration
        // of 8000000, 0.25 gives 2000000, 1.5 becomes 1.0 and gives 8000000, and -0.5 passes here,
        // becomes 0.0 in the next step and gives 0.
        if (!truth_of(call_python(module_attr("operator", "lt"), f, 1.0))) f = py::float_(1.0);
        if (!truth_of(call_python(module_attr("operator", "gt"), f, 0.0))) f = py::float_(0.0);
        // The product is usually a float and is cut to whole microseconds: 0.25 of 1000001 is
        // 250000.25 and becomes 250000.
        target = saturated_target(call_python(module_attr("operator", "mul"), f, duration));
    } else {
        throw zavo::ValueError("seek requires one of monotonic_ns/utc_ns/relative_us/fraction");
    }
    // By now the target is a plain 64-bit number, so the worker needs no Python conversion for it.
    run_slow(self, std::make_shared<SeekCommand>(target));
}

}  // namespace

void bind_calibration(PipelineClass& cls) {
    // The texts below join this setting into temporary strings; pybind11 copies a docstring while
    // the member is defined, so passing c_str() of a temporary is enough.
    const std::string slow = setting_text(kCmdTimeoutSlow);
    // canvas_fit_mode takes the Python object, unlike the three calibration properties, which take
    // the C++ pipeline. It reads active_calibration through that object, so a subclass's override
    // of it counts.
    cls.def_property_readonly(
           "active_calibration",
           [](const DepthPipeline& self) { return CalibrationObject(sources::calibration_to_py(self.active_calibration())); },
           "The calibration in force: the override when one exists, else the base calibration.")
        .def_property_readonly(
            "base_calibration",
            [](const DepthPipeline& self) { return CalibrationObject(sources::calibration_to_py(self.base_calibration())); },
            "The pipeline's own clone of the source's calibration.")
        .def_property_readonly(
            "calibration_override",
            [](const DepthPipeline& self) { return OptionalCalibration(sources::calibration_to_py(self.calibration_override())); },
            "The calibration changed through the pipeline, or None before the first change.")
        .def_property_readonly(
            "canvas_fit_mode",
            [](const PipelineObject& self) { return StrArg(attr_of(attr_of(self, "active_calibration"), "canvas_fit_mode")); },
            "The canvas fit mode of the active calibration.")
        .def("set_calibration_control", &set_calibration_control, py::arg("name"), py::arg("value"),
             ("Changes one control of the pipeline's calibration through the worker, waiting up to " + slow + " for it; "
             "returns the value applied. "
             "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in "
             "a full output queue under output_drop_policy=\"block\") returns the initial value None and the change stays queued: the "
             "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
             "or the source) it raises RuntimeError at once.").c_str())
        .def("update_calibration", &update_calibration, py::arg("patch"),
             ("Applies a calibration patch (a dict, as Calibration.to_dict() gives it) through the worker, waiting up to " + slow + " for it; a running recording gets the calibration in force. "
             "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in "
             "a full output queue under output_drop_policy=\"block\") returns None and the change stays queued: the "
             "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
             "or the source) it raises RuntimeError at once.").c_str())
        .def("_drain_inflight_for_rebuild", releasing_gil(&DepthPipeline::drain_inflight_for_rebuild));
}

void bind_navigation(PipelineClass& cls) {
    const std::string slow = setting_text(kCmdTimeoutSlow);
    // Pass-throughs to the source, on the caller's thread.
    for (const char* name : {"is_pausable", "is_paused"})
        cls.def_property_readonly(
            name, [name](const DepthPipeline& self) { return BoolArg(attr_of(source_of(self), name)); },
            "The source's value of the same name.");
    // Kept apart from the loop above because of the result type: an anchor may be None, while the
    // two flags are bools. The getters capture the pointer to a literal, which outlives the loop.
    for (const char* name : {"t0_monotonic_ns", "t0_utc_ns"})
        cls.def_property_readonly(
            name, [name](const DepthPipeline& self) { return OptionalInt(attr_of(source_of(self), name)); },
            "The source's value of the same name.");
    // pause and resume do not go through run_slow, so they neither queue a command nor wait for
    // the worker.
    cls.def("pause", [](const DepthPipeline& self) { call_method(source_of(self), "pause"); }, "Pauses the source.")
        .def("resume", [](const DepthPipeline& self) { call_method(source_of(self), "resume"); }, "Resumes the source.");
    const std::pair<const char*, const char*> pts_conversions[] = {
        {"pts_to_monotonic_ns",
         "The source's CLOCK_MONOTONIC time in nanoseconds of a packet's pts_us (t0_monotonic_ns + pts_us * 1000); "
         "None when the source has no anchor yet."},
        {"pts_to_utc_ns",
         "The UTC time in nanoseconds of a packet's pts_us (t0_utc_ns + pts_us * 1000); None when the source has no "
         "UTC anchor (a live camera)."},
    };
    // C++17 does not let a lambda capture a structured binding directly, hence name = name. The
    // copied pointer refers to a literal and stays valid after the array is gone.
    for (const auto& [name, doc] : pts_conversions)
        cls.def(
            name,
            [name = name](const DepthPipeline& self, const IntArg& pts_us) {
                // The source does the conversion; its result is handed on as it is, None included.
                return OptionalInt(call_method(source_of(self), name, pts_us));
            },
            py::arg("pts_us"), doc);
    cls.def("step_replay", &step_replay, py::arg("direction") = "forward",
             ("Moves the replay one frame \"forward\" or \"backward\" through the worker, waiting up to " + slow + " for it. "
             "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full "
             "output queue under output_drop_policy=\"block\") returns None and the change stays queued: the "
             "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
             "or the source) it raises RuntimeError at once.").c_str())
        .def("seek", &seek, py::kw_only(), py::arg("monotonic_ns") = py::none(), py::arg("utc_ns") = py::none(),
             py::arg("relative_us") = py::none(), py::arg("fraction") = py::none(),
             ("Moves the replay to a point given by one target (first given of relative_us, monotonic_ns, utc_ns, "
             "fraction) through the worker, waiting up to " + slow + " for it: queued packets are dropped, filters reset, "
             "numbering restarts at 0, and steps go on from the new position. A target before the start or past "
             "the end (any size, infinities too) goes to the first or the last frame; NaN is a ValueError. "
             "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in "
             "a full output queue under output_drop_policy=\"block\") returns None and the change stays queued: the "
             "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
             "or the source) it raises RuntimeError at once.").c_str())
        .def_property_readonly(
            "_last_pts_us", &DepthPipeline::last_pts_us, "pts_us of the last frame grabbed, or the last seek's target.");
}

}  // namespace zavo::pyglue::pipeline
