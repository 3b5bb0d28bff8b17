// zavo_camera_sdk.pipeline.commands: the command records host threads queue for the pipeline
// worker, and the record of one submitted inference.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <type_traits>

#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "common/ndarray.hpp"
#include "engines/_glue/future_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "zavo/pipeline/commands.hpp"
#include "zavo/pipeline/inflight_slot.hpp"

namespace py = pybind11;
using namespace zavo::pipeline;
using zavo::pyglue::control_value_from_python;
using zavo::pyglue::control_value_to_python;
using zavo::pyglue::ControlValueArg;
using zavo::pyglue::OptionalArray;
using zavo::pyglue::pipeline::owned_image;

namespace {

// The Python class of a command record, named from the command table; _SETTER names the public
// pipeline method that queues it.
template <class C>
using CommandClass = py::class_<C, typename C::BaseRecord, std::shared_ptr<C>>;

// Registers C with its BaseRecord as the Python base class. pybind11 needs that base registered
// beforehand, so the module body binds _Command and _ValueCommand before any command goes through
// here.
template <class C>
CommandClass<C> command_class(py::module_& m) {
    CommandClass<C> cls(m, command_names_of<C>.python_class);
    // Set on the class itself, so the setter's name can be read without making a command.
    cls.attr("_SETTER") = command_names_of<C>.setter;
    return cls;
}

// Adds the two read-only fields that the control commands share. The value is converted back from
// the C++ record at each read, so what Python gets is the converted value and not necessarily the
// object passed in.
template <class T>
void value_fields(CommandClass<T>& cls) {
    cls.def_readonly("name", &T::name).def_property_readonly("value", [](const T& c) {
        return ControlValueArg(control_value_to_python(c.value));
    });
}

// A command that sets one named control: Cls(*, name, value).
template <class T>
void bind_control_command(py::module_& m) {
    // Usable for a T whose constructor takes exactly a name and a value. The value is converted
    // while the command is being constructed, so one that cannot be converted raises in the
    // calling thread, before there is a command to queue.
    auto cls = command_class<T>(m);
    cls.def(py::init([](std::string name, const ControlValueArg& value) {
                return std::make_shared<T>(std::move(name), control_value_from_python(value));
            }),
            py::kw_only(), py::arg("name"), py::arg("value"));
    value_fields(cls);
}

// One binding per entry of ZAVO_PIPELINE_COMMANDS: its constructor and fields.
template <class C>
using Tag = std::type_identity<C>;

// Written out by hand because the constructor takes a filter slug before the name; name and value
// are still exposed through value_fields.
void bind_command(py::module_& m, Tag<SetFilterCommand>) {
    auto cls = command_class<SetFilterCommand>(m);
    cls.def(py::init([](std::string filter_slug, std::string name, const ControlValueArg& value) {
                return std::make_shared<SetFilterCommand>(std::move(filter_slug), std::move(name),
                                                          control_value_from_python(value));
            }),
            py::kw_only(), py::arg("filter_slug"), py::arg("name"), py::arg("value"))
        .def_readonly("filter_slug", &SetFilterCommand::filter_slug);
    value_fields(cls);
}

// The Tag parameter carries no data. It selects the overload at compile time, which lets the macro
// in the module body call one function name for each command in the table.
void bind_command(py::module_& m, Tag<SetInferenceControlCommand>) {
    bind_control_command<SetInferenceControlCommand>(m);
}
void bind_command(py::module_& m, Tag<SetCalibrationControlCommand>) {
    bind_control_command<SetCalibrationControlCommand>(m);
}
void bind_command(py::module_& m, Tag<SetPipelineControlCommand>) {
    bind_control_command<SetPipelineControlCommand>(m);
}

// name, enabled and cascade are the request, fixed at construction. applied, reason and
// cascaded_names are the outcome and are asked of the command at each access, so read them after
// wait() has returned True. cascade is False unless given.
void bind_command(py::module_& m, Tag<SetStreamEnabledCommand>) {
    command_class<SetStreamEnabledCommand>(m)
        .def(py::init([](std::string name, bool enabled, bool cascade) {
                 return std::make_shared<SetStreamEnabledCommand>(std::move(name), enabled, cascade);
             }),
             py::kw_only(), py::arg("name"), py::arg("enabled"), py::arg("cascade") = false)
        .def_readonly("name", &SetStreamEnabledCommand::name)
        .def_readonly("enabled", &SetStreamEnabledCommand::enabled)
        .def_readonly("cascade", &SetStreamEnabledCommand::cascade)
        .def_property_readonly("applied", &SetStreamEnabledCommand::applied)
        .def_property_readonly("reason", &SetStreamEnabledCommand::reason)
        .def_property_readonly("cascaded_names", [](const SetStreamEnabledCommand& c) {
            // pybind11 tuples have a fixed size, so the names are gathered in a list first. Their
            // order is kept, and no cascaded streams gives an empty tuple.
            py::list names;
            for (const auto& name : c.cascaded_names()) names.append(name);
            return py::tuple(names);
        });
}

void bind_command(py::module_& m, Tag<UpdateCalibrationCommand>) {
    command_class<UpdateCalibrationCommand>(m)
        .def(py::init([](py::object patch) {
                 // The patch is stored as JSON, not as a Python object. A patch that to_json
                 // refuses raises here, in the caller's thread, and the property builds a Python
                 // value again with from_json.
                 return std::make_shared<UpdateCalibrationCommand>(zavo::pyglue::to_json(patch));
             }),
             py::kw_only(), py::arg("patch"))
        .def_property_readonly("patch", [](const UpdateCalibrationCommand& c) { return zavo::pyglue::from_json(c.patch); });
}

// The binding passes the direction string on as it is and does not check it against a set of
// allowed words.
void bind_command(py::module_& m, Tag<StepReplayCommand>) {
    command_class<StepReplayCommand>(m)
        .def(py::init([](std::string direction) { return std::make_shared<StepReplayCommand>(std::move(direction)); }),
             py::kw_only(), py::arg("direction"))
        .def_readonly("direction", &StepReplayCommand::direction);
}

// Has no fields of its own: its type is the whole request. Completion and error come from the base
// class like those of the other commands.
void bind_command(py::module_& m, Tag<TriggerSnapshotCommand>) {
    command_class<TriggerSnapshotCommand>(m).def(py::init([] { return std::make_shared<TriggerSnapshotCommand>(); }));
}

// The target is a whole number of microseconds, so 1.5 s is 1500000. pybind11 refuses a float for
// an integer argument, and an int outside 64 bits, with a TypeError.
void bind_command(py::module_& m, Tag<SeekCommand>) {
    command_class<SeekCommand>(m)
        .def(py::init([](std::int64_t target_us) { return std::make_shared<SeekCommand>(target_us); }), py::kw_only(),
             py::arg("target_us"))
        .def_readonly("target_us", &SeekCommand::target_us);
}

}  // namespace

ZAVO_MODULE(commands, m) {
    m.doc() = "Command records for the pipeline worker, and the in-flight inference record.";
    // Empty, so a star import brings in nothing. Other modules fetch these classes by name, as the
    // depth_pipeline module does.
    m.attr("__all__") = py::tuple();
    // Loaded ahead of the classes below because _InflightSlot accepts and returns a future from
    // the engines area.
    py::module_::import("zavo_camera_sdk.engines.base");

    // Must come before the classes derived from it. The shared_ptr holder matches that of the
    // derived records and lets Python and C++ own one command together. True from done or wait()
    // says that the command has run, not that it succeeded; error tells which.
    py::class_<Command, std::shared_ptr<Command>>(
        m, "_Command",
        "Base of every command record: the worker runs it between two frames, stores its error (None on "
        "success) and sets its event.")
        .def_property_readonly("error", [](const Command& c) { return zavo::pyglue::exception_object(c.error()); })
        .def_property_readonly("done", &Command::is_done, "True once the worker has run the command.")
        .def(
            "wait",
            [](const Command& c, const zavo::pyglue::TimeoutArg& timeout) {
                // The lambda waits for one step and reports whether the command has finished.
                // wait_sliced is given the whole time-out and works through it in such steps,
                // instead of blocking once for the full time.
                return zavo::pyglue::wait_sliced(zavo::pyglue::timeout_arg(timeout, "timeout"),
                                                 [&](std::chrono::nanoseconds step) { return c.wait(step); });
            },
            py::arg("timeout"),
            "Waits up to `timeout` seconds (None or inf: without limit) for the worker to run the command; True "
            "once it has.");

    // Second base, for commands that report a resulting value. applied_value is separate from the
    // requested value, so the two can be compared after the command has run.
    py::class_<ValueCommand, Command, std::shared_ptr<ValueCommand>>(m, "_ValueCommand")
        .def_property_readonly("applied_value",
                               [](const ValueCommand& c) { return ControlValueArg(control_value_to_python(c.applied_value())); });

// Expands once per table entry: SetFilter becomes bind_command(m, Tag<SetFilterCommand>{}). The
// other two macro parameters are not needed, since command_class reads the names through
// command_names_of. A table entry without a matching overload does not compile.
#define ZAVO_BIND_COMMAND(Name, snake, setter) bind_command(m, Tag<Name##Command>{});
    ZAVO_PIPELINE_COMMANDS(ZAVO_BIND_COMMAND)
#undef ZAVO_BIND_COMMAND

    py::class_<InflightSlot, std::shared_ptr<InflightSlot>>(m, "_InflightSlot", "One submitted inference.")
        .def(py::init([](py::object future, std::int64_t frame_number, const OptionalArray& left,
                         const OptionalArray& right, const OptionalArray& rect_l, const OptionalArray& rect_r,
                         std::int64_t capture_pts_us, std::int64_t submit_ts_ns,
                         std::optional<std::int64_t> source_frame_idx, bool is_snapshot) {
                 // The arguments are keyword-only and have no defaults. The four images and
                 // source_frame_idx may be None, but the caller still has to pass them. If a
                 // conversion throws, the half-filled slot is released with its shared_ptr and
                 // Python gets the exception.
                 auto slot = std::make_shared<InflightSlot>();
                 slot->future = zavo::pyglue::engines::future_from_python(future, "_InflightSlot.future");
                 slot->frame_number = frame_number;
                 slot->left = owned_image(left);
                 slot->right = owned_image(right);
                 slot->rect_l = owned_image(rect_l);
                 slot->rect_r = owned_image(rect_r);
                 slot->capture_pts_us = capture_pts_us;
                 slot->submit_ts_ns = submit_ts_ns;
                 slot->source_frame_idx = source_frame_idx;
                 slot->is_snapshot = is_snapshot;
                 return slot;
             }),
             py::kw_only(), py::arg("future"), py::arg("frame_number"), py::arg("left"), py::arg("right"),
             py::arg("rect_l"), py::arg("rect_r"), py::arg("capture_pts_us"), py::arg("submit_ts_ns"),
             py::arg("source_frame_idx"), py::arg("is_snapshot"))
        .def_readonly("future", &InflightSlot::future)
        .def_readonly("frame_number", &InflightSlot::frame_number)
        .def_property_readonly("left", [](const InflightSlot& s) { return OptionalArray(zavo::pyglue::mat_to_array(s.left)); })
        .def_property_readonly("right", [](const InflightSlot& s) { return OptionalArray(zavo::pyglue::mat_to_array(s.right)); })
        .def_property_readonly("rect_l", [](const InflightSlot& s) { return OptionalArray(zavo::pyglue::mat_to_array(s.rect_l)); })
        .def_property_readonly("rect_r", [](const InflightSlot& s) { return OptionalArray(zavo::pyglue::mat_to_array(s.rect_r)); })
        .def_readonly("capture_pts_us", &InflightSlot::capture_pts_us)
        .def_readonly("submit_ts_ns", &InflightSlot::submit_ts_ns)
        .def_readonly("source_frame_idx", &InflightSlot::source_frame_idx)
        .def_readonly("is_snapshot", &InflightSlot::is_snapshot);
}
