// DepthPipeline: the setters that go through the worker, the dispatch through _COMMAND_HANDLERS and
// the handlers, the stream gates, and the pipeline's controls and read-outs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::pipeline {

using namespace zavo::pipeline;

namespace {

// Runs `command` through the table of `self`, found by the command's exact class. GIL held.
void dispatch(const py::object& self, const py::object& command) {
    py::handle type = py::type::handle_of(command);
    // The table is read as an attribute of the pipeline object, so a Python subclass that defines
    // its own _COMMAND_HANDLERS changes what runs here. The None default turns a missing class
    // into the ValueError below instead of a bare lookup failure.
    py::object entry = call_method(attr_of(self, "_COMMAND_HANDLERS"), "get", type, py::none());
    if (entry.is_none())
        throw zavo::ValueError("unknown command type: " + type_name(command));
    // An entry comes out of a dict and is therefore not bound to the pipeline, which has to be
    // passed as its first argument.
    call_python(entry, self, command);
}

// Queues the command, waits for the worker and reads the outcome off the command object itself.
// The command is shared because the queue may still hold it after a wait that ran out; the value
// returned is then the one the command started with.
template <class Cmd>
ControlValueArg set_value(DepthPipeline& self, std::shared_ptr<Cmd> cmd, const zavo::ModuleSetting& timeout) {
    // `cmd` must not be moved into this call: the next line still reads applied_value() from it.
    submit_and_wait(self, cmd, command_timeout(timeout));
    return ControlValueArg(control_value_to_python(cmd->applied_value()));
}

// The kind of a value (number, flag, text) is checked at the call against the control it names,
// also before start() when the command only queues; the rest (an unknown name, range, step) is
// the target's to answer when the worker applies it.
void check_value_kind(py::handle owner, const std::string& name, const ControlValue& value) {
    // None means there is no owner to check against; the command is queued all the same and the
    // refusal is left to the worker.
    if (owner.is_none()) return;
    const auto& controls = owner.cast<const zavo::ControlOwner&>();
    // coerce() serves purely as a check here. Its result is dropped and the command keeps the
    // caller's value, so conversion and clamping happen when the worker applies it.
    if (const zavo::ControlSpec* spec = controls.find_control(name)) zavo::ControlOwner::coerce(*spec, value);
}

// Works on any Python object whose controls() gives items with a to_dict(), which is why the
// pipeline, the backend and the filters can share it.
py::list descriptors_to_dicts(py::handle owner) {
    py::list out;
    // py::list accepts any iterable: a list is taken as it is, a tuple or a generator is converted
    // first.
    for (py::handle control : parking([&] { return py::list(call_method(owner, "controls")); }))
        out.append(call_method(control, "to_dict"));
    return out;
}

}  // namespace

// Installed by construct() as the pipeline's dispatcher. A command taken by the worker runs from
// here through dispatch(), the class table, the entry found there and the handler method of that
// name, and ends in apply_handler(). Python code can step in at the table or at the method.
void dispatch_on_worker(DepthPipeline& pipeline, const CommandPtr& cmd) {
    with_gil([&] {
        // The existing Python object is preferred because it may belong to a subclass with its own
        // handlers. A fresh wrapper is made when there is none, from shared_from_this() so that it
        // shares ownership with the core.
        py::handle existing = python_self<DepthPipeline>(&pipeline);
        py::object self = existing ? py::reinterpret_borrow<py::object>(existing) : py::cast(pipeline.shared_from_this());
        // dispatch() looks the handler up by the Python type of this object, so the cast has to
        // yield the concrete command class and not its base.
        dispatch(self, py::cast(cmd));
    });
}

// Binds both ends of the command path: the setters that queue a command from the caller's thread,
// and the handler methods with their table that the worker side runs.
void bind_commands(PipelineClass& cls) {
    // Lets the help texts quote the setting itself. The strings built from it may be temporaries,
    // since pybind11 keeps its own copy of names and docs.
    const std::string fast = setting_text(kCmdTimeoutFast);
    cls.def(
           "set_filter_control",
           [](DepthPipeline& self, const StrArg& filter_slug, const StrArg& name, const ControlValueArg& value) {
               // The arguments are converted before anything is queued, so one that cannot be
               // converted raises in the caller and leaves no command behind.
               auto cmd = std::make_shared<SetFilterCommand>(str_arg(filter_slug, "filter_slug"), str_arg(name, "name"),
                                                             control_value_from_python(value));
               // filters_by_slug maps SLUG to the filter objects chosen in construct(). An unknown
               // slug gives None, which skips the kind check.
               check_value_kind(call_method(host_refs(self).filters_by_slug.get(), "get", cmd->filter_slug, py::none()),
                                cmd->name, cmd->value);
               return set_value(self, std::move(cmd), kCmdTimeoutFast);
           },
           py::arg("filter_slug"), py::arg("name"), py::arg("value"),
           ("Changes one control of the filter with SLUG filter_slug (see list_filters() for the filters and their "
           "controls) through the worker, waiting up to " + fast + " for it; returns the value stored, converted to the "
           "control's type and clamped to its range. "
           "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full "
           "output queue under output_drop_policy=\"block\") returns the initial value None and the change stays queued: the "
           "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
           "or the source) it raises RuntimeError at once.").c_str())
        .def(
            "set_inference_control",
            [](DepthPipeline& self, const StrArg& name, const ControlValueArg& value) {
                auto cmd = std::make_shared<SetInferenceControlCommand>(str_arg(name, "name"),
                                                                        control_value_from_python(value));
                // The owner is the backend itself, so a value of the wrong kind for a control it
                // knows is refused before the command is queued.
                check_value_kind(host_refs(self).inference.get(), cmd->name, cmd->value);
                return set_value(self, std::move(cmd), kCmdTimeoutFast);
            },
            py::arg("name"), py::arg("value"),
            ("Changes one control of the depth backend (see inference_info() for its controls) through the worker, "
            "waiting up to " + fast + " for it; returns the value stored, converted to the control's type and clamped to its "
            "range where the backend allows; a value the backend refuses (off the control's step, or one it cannot match "
            "with) raises ValueError saying what it takes. "
            "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full "
            "output queue under output_drop_policy=\"block\") returns the initial value None and the change stays queued: the "
            "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
            "or the source) it raises RuntimeError at once.").c_str())
        .def("trigger_snapshot", &DepthPipeline::trigger_snapshot, "Arms one inference for the next frame in photo mode; its packet has is_snapshot True (see get_snapshot).")
        .def(
            "_exec_command", [](py::object self, py::object cmd) { dispatch(self, cmd); }, py::arg("cmd"),
            "Runs one command through _COMMAND_HANDLERS (worker side).");

    // One handler method per entry of the core's table, and the table of the class built from it:
    // each entry looks its method up by name on the pipeline at the call.
    py::dict handlers;
    // The method bound below captures `handler` by reference, so command_handlers() has to return
    // a table that outlives the class and not a temporary.
    for (const CommandHandler& handler : command_handlers()) {
        cls.def(
            handler.method_name,
            [&handler](DepthPipeline& self, const CommandPtr& cmd) {
                // pybind11 passes None as a null shared_ptr; without this test it would be
                // dereferenced on the next line.
                if (!cmd) throw zavo::TypeError(std::string(handler.method_name) + " takes a " + handler.command_name);
                // The core applies the command with the GIL released, so whatever it reaches that
                // touches Python has to take the GIL again.
                without_gil([&] { self.apply_handler(handler, *cmd); });
            },
            py::arg("cmd"));
        const std::string method = handler.method_name;
        // The key must be the very class object that dispatch() gets from the command, so it is
        // fetched from the Python module that publishes it. Going back through the method name,
        // and not straight to the core, lets a subclass override one handler without touching the
        // table.
        handlers[module_attr("zavo_camera_sdk.pipeline.commands", handler.command_name)] = py::cpp_function(
            [method](py::object pipeline, py::object cmd) { call_method(pipeline, method.c_str(), cmd); },
            py::name(handler.method_name), py::arg("pipeline"), py::arg("cmd"),
            ("Calls pipeline." + method + "(cmd).").c_str());
    }
    // One dict on the class serves all pipelines that do not shadow it, so replacing an entry
    // affects the next command of each of them.
    cls.attr("_COMMAND_HANDLERS") = handlers;
}

// Binds the gates' read-out and their switch. The switch has two routes, direct or through the
// worker, and both leave their answer in the same command object.
void bind_stream_gates(PipelineClass& cls) {
    const std::string fast = setting_text(kCmdTimeoutFast);
    cls.def_property_readonly("streams_enabled",
                              [](const DepthPipeline& self) {
                                  py::dict d;
                                  // The gates are copied once, so the dict is filled from a single
                                  // reading.
                                  const GateValues gates = self.streams_enabled();
                                  // stream_names() and the gates are matched by index, so their
                                  // order must agree: raw, rectified, disparity, depth, cloud, as
                                  // construct() fills config.gates.
                                  for (std::size_t i = 0; i < kStreamCount; ++i)
                                      d[py::str(stream_names()[i])] = gates[i];
                                  return d;
                              },
                              "A new dict of the five stream gates, name to bool: \"raw\" (FramePacket.left, right), "
                              "\"rectified\" (rectified_left, rectified_right), \"disparity\", \"depth\" and "
                              "\"cloud\" (point_cloud).")
        .def(
            "set_stream_enabled",
            [](DepthPipeline& self, const StrArg& name, const BoolArg& enabled, const BoolArg& cascade) {
                // Names are compared exactly; anything but one of the five names is refused alike.
                if (!py::isinstance<py::str>(name)) throw unknown_stream(repr_of(name));
                auto cmd = std::make_shared<SetStreamEnabledCommand>(str_arg(name, "name"), bool_arg(enabled, "enabled"),
                                                                     bool_arg(cascade, "cascade"));
                // Without a running worker nothing would take the command from the queue, so the
                // switch is made on the calling thread and its answer is final on return.
                if (!self.is_running())
                    self.apply_stream_enabled(*cmd);
                else
                    submit_and_wait(self, cmd, command_timeout(kCmdTimeoutFast));
                // After a wait that ran out these are still the command's initial values, the
                // (False, '') of the help text.
                return py::make_tuple(cmd->applied(), cmd->reason());
            },
            py::arg("name"), py::arg("enabled"), py::kw_only(), py::arg("cascade") = false,
            ("Switches one output stream on or off: \"raw\", \"rectified\", \"disparity\", \"depth\" (needs "
            "disparity) or \"cloud\" (needs disparity and depth). Switching on also switches on what it needs; "
            "switching off is refused while an enabled stream needs it, unless cascade=True switches those off too. "
            "Returns (applied, reason); the reason says why a switch was refused. While the worker runs the switch "
            "goes through it, waiting up to " + fast + ": a call it does not answer in time (while it waits for room in a full "
            "output queue under output_drop_policy=\"block\") returns (False, '') and the switch is applied later; "
            "called on the worker itself it raises RuntimeError at once.").c_str())
        .def("_apply_stream_enabled",
             [](DepthPipeline& self, SetStreamEnabledCommand& cmd) { self.apply_stream_enabled(cmd); });
}

// Binds the pipeline's own controls and the read-outs. The descriptions are gathered by calling
// Python methods on the objects, so a backend or filter written in Python reports its own
// controls.
void bind_introspection(PipelineClass& cls) {
    const std::string fast = setting_text(kCmdTimeoutFast);
    cls.def(
           "set_pipeline_control",
           [](DepthPipeline& self, const StrArg& name_arg, const ControlValueArg& value) {
               const std::string name = str_arg(name_arg, "name");
               // Coerced before the route is chosen, so both routes store the same converted
               // value. The filter and backend setters differ here: they queue the value as the
               // caller gave it.
               const auto coerced = ControlOwner::coerce(self.resolve_control(name), control_value_from_python(value));
               // With no worker running the value is stored on this thread and the result comes
               // from control_set(), so no time-out is involved.
               if (!self.is_running()) return ControlValueArg(control_value_to_python(self.control_set(name, coerced)));
               return set_value(self, std::make_shared<SetPipelineControlCommand>(name, coerced), kCmdTimeoutFast);
           },
           py::arg("name"), py::arg("value"),
           ("Sets photo_mode (bool), output_drop_policy (\"drop_oldest\" or \"block\") or replay_calibration_mode "
           "(\"all\", \"exclude_controls\" or \"none\"), through the worker while it runs (waiting up to " + fast + "), at once "
           "otherwise; returns the value stored. "
           "A call the worker does not answer in time (before start(), after stop(), or while it waits for room in "
           "a full output queue under output_drop_policy=\"block\") returns the initial value None and the change stays queued: the "
           "worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend "
           "or the source) it raises RuntimeError at once.").c_str())
        .def_property_readonly(
            "metrics",
            [](DepthPipeline& self) { return std::const_pointer_cast<PipelineMetrics>(self.metrics()); },
            "A PipelineMetrics record of rates, drops and stage latencies (microseconds) now; readable from any "
            "thread in every state. While the source is paused, the record taken when it paused.")
        .def("pipeline_info",
             [](const PipelineObject& self) {
                 // `self` is taken as the Python object and not as the C++ class, so a subclass's
                 // own controls() and controls_to_dict() are the ones called.
                 py::dict d;
                 d["controls"] = descriptors_to_dicts(self);
                 d["state"] = call_method(self, "controls_to_dict");
                 return d;
             },
             "{\"controls\": the pipeline's control descriptors as dicts, \"state\": their values now}.")
        .def("inference_info",
             [](const DepthPipeline& self) {
                 py::object backend = host_refs(self).inference.get();
                 py::dict d;
                 // SLUG is read from the class, so an instance attribute of the same name has no
                 // effect; the label below is read from the instance and may differ between two
                 // backends of one class.
                 d["slug"] = attr_of(py::type::handle_of(backend), "SLUG");
                 d["label"] = attr_of(backend, "label");
                 // Any iterable will do as input_size; the caller gets a list.
                 d["input_size"] = parking([&] { return py::list(attr_of(backend, "input_size")); });
                 d["controls"] = descriptors_to_dicts(backend);
                 d["state"] = call_method(backend, "controls_to_dict");
                 return d;
             },
             "The depth backend: {\"slug\", \"label\", \"input_size\" ([height, width] of the model canvas in "
             "pixels), \"controls\" (descriptor dicts), \"state\" (values now)}.")
        .def("list_filters", [](const DepthPipeline& self) {
            py::list out;
            for (py::handle f : host_refs(self).filters.get()) {
                py::dict d;
                d["slug"] = attr_of(f, "SLUG");
                py::object label = attr_of(f, "LABEL", py::none());
                // A LABEL that is missing, None or empty falls back to the slug: a filter with
                // SLUG "x" and LABEL "" is listed with the label "x".
                d["label"] = (label.is_none() || !truth_of(label)) ? attr_of(f, "SLUG") : label;
                // OPERATES_ON is optional as well; a filter without it is listed with None.
                d["operates_on"] = attr_of(f, "OPERATES_ON", py::none());
                d["controls"] = descriptors_to_dicts(f);
                d["state"] = call_method(f, "controls_to_dict");
                out.append(d);
            }
            return out;
        },
        "One dict per filter of the chain, in order: {\"slug\", \"label\", \"operates_on\", \"controls\", "
        "\"state\"}; change a control with set_filter_control(slug, name, value).");
}

}  // namespace zavo::pyglue::pipeline
