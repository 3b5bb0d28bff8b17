// zavo_camera_sdk.pipeline.depth_pipeline: DepthPipeline and the constants the pipeline shares.
// The worker loop, the harvest, the queues and the gates live in the core; this module adapts
// arguments, exceptions and waits (GIL released in slices of at most 0.1 s).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "sources/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/filters.hpp"
#include "zavo/pipeline/depth_pipeline.hpp"

namespace py = pybind11;
using namespace zavo::pipeline;
using zavo::ControlOwner;
using zavo::pyglue::control_value_from_python;
using zavo::pyglue::control_value_to_python;
using zavo::pyglue::int_arg;
using zavo::pyglue::wait_sliced;
using zavo::pyglue::without_gil;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.pipeline.depth_pipeline";

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }
double module_seconds(const char* name) { return module_attr(name).cast<double>(); }

void load_timings(DepthPipeline& p) {
    p.timings().worker_stop_grace_s = module_seconds("_WORKER_STOP_GRACE_S");
    p.timings().eof_poll_interval_s = module_seconds("_EOF_POLL_INTERVAL_S");
    p.timings().inflight_drain_budget_s = module_seconds("_INFLIGHT_DRAIN_BUDGET_S");
}

py::object type_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }

// Python-side references of one pipeline: the objects the host handed in, as they were given.
struct HostRefs {
    zavo::pyglue::OwnedRef source;
    zavo::pyglue::OwnedRef inference;
    zavo::pyglue::OwnedRef filters;  // list, chain order
    zavo::pyglue::OwnedRef filters_by_slug;
    zavo::pyglue::OwnedRef recording;  // RecordingController
};

const HostRefs& refs_of(const DepthPipeline& self) { return *std::static_pointer_cast<HostRefs>(self.host_data()); }

std::shared_ptr<DepthPipeline> construct(py::object source, py::object inference, py::object enable_raw,
                                         py::object enable_rectified, py::object enable_disparity,
                                         py::object enable_depth, py::object enable_cloud, py::object max_output_queue,
                                         py::object pipeline_depth, py::object output_drop_policy,
                                         py::object photo_mode, HostRefs& refs) {
    py::object resolved = module_attr("_resolve_source_arg")(source);
    // A source without the member has no calibration; one whose property raises reports why.
    py::object source_cal = zavo::pyglue::pipeline::attr_or_none(resolved, "active_calibration");

    if (inference.is_none()) inference = module_attr("DepthPipeline").attr("DEFAULT_INFERENCE");
    if (py::isinstance<py::tuple>(inference)) {
        py::tuple pair = inference;
        inference = py::module_::import("zavo_camera_sdk.inference").attr("build_inference")(pair[0], pair[1]);
    }
    std::shared_ptr<zavo::inference::DepthInferenceBase> backend;
    try {
        backend = zavo::pyglue::core_ptr<zavo::inference::DepthInferenceBase>(inference);
    } catch (const py::cast_error&) {
        throw zavo::TypeError("inference must be a depth backend, a (slug, variant) tuple or None; got " +
                              type_name(inference).cast<std::string>());
    }
    auto frame_source = zavo::pyglue::core_ptr<zavo::sources::FrameSource>(resolved);

    PipelineConfig config;
    config.max_output_queue = int_arg<std::int64_t>(max_output_queue, "max_output_queue");
    config.pipeline_depth = int_arg<std::int64_t>(pipeline_depth, "pipeline_depth");
    config.output_drop_policy = py::str(output_drop_policy).cast<std::string>();
    config.photo_mode = py::bool_(photo_mode);
    config.gates = {py::bool_(enable_raw), py::bool_(enable_rectified), py::bool_(enable_disparity),
                    py::bool_(enable_depth), py::bool_(enable_cloud)};
    config.rectify_only = py::isinstance(inference, module_attr("RectifyOnlyInference"));
    config.is_mono = py::bool_(py::getattr(resolved, "is_mono", py::bool_(false)));
    config.source_class_name = type_name(resolved).cast<std::string>();
    if (config.pipeline_depth < 1)
        throw zavo::ValueError("pipeline_depth must be at least 1; got " + std::to_string(config.pipeline_depth));
    if (source_cal.is_none()) {
        // A replay that could not read its file says why (the file and the cause), not only that it
        // has no calibration.
        py::object cause = zavo::pyglue::pipeline::attr_or_none(resolved, "_preload_error");
        if (!cause.is_none() && PyExceptionInstance_Check(cause.ptr())) {
            py::set_error(py::type::handle_of(cause), cause);
            throw py::error_already_set();
        }
    }
    if (source_cal.is_none())
        throw zavo::ValueError(config.source_class_name +
                               " has no calibration in effect (active_calibration is None) — a pipeline needs one "
                               "to rectify its frames");

    py::object calibration_cls = module_attr("Calibration");
    auto base = zavo::pyglue::sources::calibration_from_py(calibration_cls.attr("from_dict")(source_cal.attr("to_dict")()));

    py::list filters = py::list(module_attr("default_filter_chain")());
    FilterChain chain;
    py::dict by_slug;
    for (py::handle f : filters) {
        chain.push_back(zavo::pyglue::core_ptr<Filter>(f));
        by_slug[f.attr("SLUG")] = f;
    }
    refs.source = zavo::pyglue::OwnedRef(resolved);
    refs.inference = zavo::pyglue::OwnedRef(inference);
    refs.filters = zavo::pyglue::OwnedRef(filters);
    refs.filters_by_slug = zavo::pyglue::OwnedRef(by_slug);

    auto pipeline = std::make_shared<DepthPipeline>(frame_source, backend, base, std::move(chain), std::move(config));
    pipeline->set_calibration_builder(zavo::pyglue::sources::lazy_calibration_builder());

    // The recording controller reads the pipeline through weak references: it lives inside it.
    std::weak_ptr<DepthPipeline> weak = pipeline;
    py::cpp_function info_provider([weak]() -> py::object {
        auto p = weak.lock();
        return p ? zavo::pyglue::sources::info_to_py(p->camera_info()) : py::none();
    });
    py::cpp_function controls_provider([weak]() -> py::object {
        auto p = weak.lock();
        if (!p) return py::dict();
        py::object self = py::cast(p);
        py::object snapshot = py::getattr(self, "_snapshot_camera_controls", py::none());
        return snapshot.is_none() ? py::object(py::dict()) : snapshot();
    });
    py::object recording = module_attr("RecordingController")(py::arg("source") = resolved,
                                                              py::arg("info_provider") = info_provider,
                                                              py::arg("camera_controls_provider") = controls_provider);
    pipeline->set_recording(recording.cast<std::shared_ptr<RecordingController>>());
    refs.recording = zavo::pyglue::OwnedRef(recording);
    return pipeline;
}

double timeout_seconds(const py::object& timeout) {
    const double t = py::float_(timeout).cast<double>();
    if (std::isnan(t) || t < 0) throw zavo::ValueError("'timeout' must be a non-negative number");
    return t;
}

py::object packet_or_none(const FramePacketPtr& packet) {
    if (!packet) return py::none();
    return py::cast(packet);
}

// get(timeout): None waits while the pipeline runs and returns None once it has stopped or
// crashed with nothing left in the queue.
py::object get_packet(DepthPipeline& self, const py::object& timeout) {
    FramePacketPtr packet;
    auto take = [&](std::chrono::nanoseconds step) {
        packet = self.get(step);
        return packet != nullptr;
    };
    if (timeout.is_none()) {
        while (true) {
            if (wait_sliced(0.1, take)) return packet_or_none(packet);
            if (!self.is_running()) {
                packet = self.get(std::chrono::nanoseconds::zero());
                return packet_or_none(packet);
            }
        }
    }
    wait_sliced(timeout_seconds(timeout), take);
    return packet_or_none(packet);
}

py::object get_snapshot(DepthPipeline& self, const py::object& timeout) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (!timeout.is_none())
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(py::float_(timeout).cast<double>()));
    while (true) {
        py::object remaining = py::none();
        if (deadline) {
            const double left = std::max(0.0, std::chrono::duration<double>(*deadline - clock::now()).count());
            if (left == 0.0) return py::none();
            remaining = py::float_(left);
        }
        py::object packet = get_packet(self, remaining);
        if (packet.is_none()) return packet;
        if (packet.attr("is_snapshot").cast<bool>()) return packet;
    }
}

// Raises a pending Ctrl-C between the slices of a wait made without the GIL.
void check_signals() {
    zavo::pyglue::with_gil([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

void start(py::object self_obj) {
    auto& self = self_obj.cast<DepthPipeline&>();
    load_timings(self);
    without_gil([&] { self.start(&check_signals); });
}

void stop(py::object self_obj) {
    auto& self = self_obj.cast<DepthPipeline&>();
    load_timings(self);
    without_gil([&] { self.stop(&check_signals); });
}

template <class Cmd>
void run_command(DepthPipeline& self, const std::shared_ptr<Cmd>& cmd, const char* timeout_name) {
    zavo::pyglue::pipeline::submit_and_wait(cmd, module_seconds(timeout_name),
                                            [&](const CommandPtr& c) { self.enqueue(c); });
}

// Iteration: starts an idle pipeline at the first packet asked for and stops it on the way out.
class PacketIterator {
public:
    explicit PacketIterator(py::object pipeline) : pipeline_(std::move(pipeline)) {}
    PacketIterator(PacketIterator&& other) noexcept
        : pipeline_(std::move(other.pipeline_)), begun_(other.begun_), started_here_(other.started_here_),
          finished_(other.finished_) {
        other.started_here_ = false;
    }
    // An iteration left early (break, an exception in the loop body) stops what it started when
    // Python drops the iterator, as it would close a generator. Never once the interpreter is
    // finalizing: the exit hook has stopped every pipeline by then.
    ~PacketIterator() {
        if (!started_here_ || !zavo::pyglue::interpreter_alive()) return;
        try {
            close();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("stopping a pipeline at the end of its iteration");
        } catch (const std::exception&) {
        }
    }

    py::object next() {
        if (finished_) throw py::stop_iteration();
        auto& self = pipeline_.cast<DepthPipeline&>();
        if (!begun_) {
            begun_ = true;
            started_here_ = !self.is_running();
            if (started_here_) {
                try {
                    start(pipeline_);
                } catch (...) {
                    started_here_ = false;
                    finished_ = true;
                    throw;
                }
            }
        }
        try {
            while (self.is_running()) {
                py::object packet = get_packet(self, py::float_(0.5));
                if (!packet.is_none()) return packet;
            }
        } catch (...) {
            close();
            throw;
        }
        close();
        throw py::stop_iteration();
    }

    void close() {
        finished_ = true;
        if (started_here_) {
            started_here_ = false;
            stop(pipeline_);
        }
    }

private:
    py::object pipeline_;
    bool begun_ = false;
    bool started_here_ = false;
    bool finished_ = false;
};

py::list descriptors_to_dicts(py::handle owner) {
    py::list out;
    for (py::handle control : owner.attr("controls")()) out.append(control.attr("to_dict")());
    return out;
}

py::dict controls_info(py::handle owner) {
    py::dict d;
    d["controls"] = descriptors_to_dicts(owner);
    d["state"] = owner.attr("controls_to_dict")();
    return d;
}

}  // namespace

PYBIND11_MODULE(depth_pipeline, m) {
    zavo::pyglue::init_module(m);
    m.doc() = "DepthPipeline: a frame source and a depth backend joined by a worker thread.";

    py::module_ commands = py::module_::import("zavo_camera_sdk.pipeline.commands");
    for (const char* name : {"_Command", "_InflightSlot", "_SeekCommand", "_SetCalibrationControlCommand",
                             "_SetFilterCommand", "_SetInferenceControlCommand", "_SetPipelineControlCommand",
                             "_SetStreamEnabledCommand", "_StepReplayCommand", "_TriggerSnapshotCommand",
                             "_UpdateCalibrationCommand"})
        m.attr(name) = commands.attr(name);
    py::module_ sources = py::module_::import("zavo_camera_sdk.sources");
    m.attr("_resolve_source_arg") = sources.attr("resolve_source_arg");
    m.attr("FrameSource") = sources.attr("FrameSource");
    py::module_ controls = py::module_::import("zavo_camera_sdk._controls");
    for (const char* name : {"BoolControl", "Control", "ControlOwner", "StrControl"}) m.attr(name) = controls.attr(name);
    py::module_ log_util = py::module_::import("zavo_camera_sdk._log_util");
    m.attr("THROTTLE") = log_util.attr("THROTTLE");
    m.attr("log_step") = log_util.attr("log_step");
    m.attr("Calibration") = py::module_::import("zavo_camera_sdk.calibration").attr("Calibration");
    py::module_ inference = py::module_::import("zavo_camera_sdk.inference");
    m.attr("RectifyOnlyInference") = inference.attr("RectifyOnlyInference");
    m.attr("DepthInferenceBase") = inference.attr("DepthInferenceBase");
    m.attr("Postprocessor") = py::module_::import("zavo_camera_sdk.pipeline.postprocessor").attr("Postprocessor");
    py::module_ source_types = py::module_::import("zavo_camera_sdk.sources.types");
    m.attr("CameraInfo") = source_types.attr("CameraInfo");
    m.attr("RawFrame") = source_types.attr("RawFrame");
    py::module_ types = py::module_::import("zavo_camera_sdk.pipeline.types");
    for (const char* name : {"PipelineMetrics", "RecordingResult", "RecordingStatus", "FramePacket"})
        m.attr(name) = types.attr(name);
    py::module_ filters = py::module_::import("zavo_camera_sdk.filters");
    m.attr("Filter") = filters.attr("Filter");
    m.attr("default_filter_chain") = filters.attr("default_filter_chain");
    m.attr("MetricsCollector") = py::module_::import("zavo_camera_sdk.pipeline.metrics").attr("MetricsCollector");
    m.attr("RecordingController") =
        py::module_::import("zavo_camera_sdk.pipeline.recording_controller").attr("RecordingController");

    m.attr("_CMD_TIMEOUT_FAST_S") = 2.0;
    m.attr("_CMD_TIMEOUT_SLOW_S") = 10.0;
    m.attr("_WORKER_STOP_GRACE_S") = 5.0;
    m.attr("_INFLIGHT_DRAIN_BUDGET_S") = 2.0;
    m.attr("_EOF_POLL_INTERVAL_S") = 0.05;
    py::dict deps;
    py::list names;
    for (std::size_t i = 0; i < kStreamCount; ++i) {
        py::list upstream;
        for (Stream s : stream_deps()[i]) upstream.append(stream_names()[s]);
        deps[py::str(stream_names()[i])] = py::tuple(upstream);
        names.append(stream_names()[i]);
    }
    m.attr("_STREAM_DEPS") = deps;
    m.attr("_STREAM_NAMES") = py::tuple(names);
    m.attr("_LOGGER") = py::module_::import("logging").attr("getLogger")("zavo_camera_sdk.pipeline");

    py::class_<PacketIterator>(m, "_PacketIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PacketIterator::next)
        .def("close", &PacketIterator::close, "Ends the iteration; stops the pipeline when the iteration started it.");

    py::class_<DepthPipeline, ControlOwner, py::smart_holder> cls(
        m, "DepthPipeline",
        "A frame source and a depth backend joined by a worker thread that emits FramePackets. Built light (no "
        "device open, model load or thread); start() warms the backend up, opens the source and starts the worker "
        "\"zavo-pipeline-worker\"; stop() ends it. Single-shot: a new source means a new pipeline.");
    zavo::pyglue::expose_controls(cls, DepthPipeline::specs());
    cls.attr("DEFAULT_INFERENCE") = py::make_tuple("lightstereo", "s-sceneflow-opt-256x512");

    cls.def(py::init([](py::object source, py::object inference, py::object enable_raw, py::object enable_rectified,
                        py::object enable_disparity, py::object enable_depth, py::object enable_cloud,
                        py::object max_output_queue, py::object pipeline_depth, py::object output_drop_policy,
                        py::object photo_mode) {
                auto refs = std::make_shared<HostRefs>();
                auto p = construct(source, inference, enable_raw, enable_rectified, enable_disparity, enable_depth,
                                   enable_cloud, max_output_queue, pipeline_depth, output_drop_policy, photo_mode, *refs);
                p->set_host_data(refs);
                return p;
            }),
            py::arg("source") = py::none(), py::kw_only(), py::arg("inference") = py::none(),
            py::arg("enable_raw") = false, py::arg("enable_rectified") = false, py::arg("enable_disparity") = false,
            py::arg("enable_depth") = true, py::arg("enable_cloud") = false, py::arg("max_output_queue") = 4,
            py::arg("pipeline_depth") = 2, py::arg("output_drop_policy") = "drop_oldest",
            py::arg("photo_mode") = false);

    cls.def("start", &start, "Warms the backend up, opens the source, rebuilds the geometry and starts the worker; "
                             "RuntimeError \"pipeline already running\" while it runs.")
        .def("stop", &stop, "Stops the worker, aborts and shuts the backend down, closes the source and stops a running "
                            "recording; each failing step is logged and the next still runs.")
        .def("reset_camera_source",
             [](DepthPipeline& self) { return without_gil([&] { return self.reset_camera_source(); }); },
             "Closes and reopens a live camera in place; False (and nothing done) for any other source.")
        .def("__enter__", [](py::object self) {
            start(self);
            return self;
        })
        .def("__exit__", [](py::object self, py::object, py::object, py::object) { stop(self); })
        .def("__iter__", [](py::object self) { return PacketIterator(self); })
        .def("get", &get_packet, py::arg("timeout") = py::none(),
             "The oldest packet, waiting up to `timeout` seconds (None: while the pipeline runs); None when none "
             "came.")
        .def("get_snapshot", &get_snapshot, py::arg("timeout") = py::none(),
             "The first packet whose is_snapshot is true, dropping the others, within `timeout` seconds; or None.")
        .def_property_readonly("is_running", &DepthPipeline::is_running)
        .def_property_readonly("last_error",
                               [](const DepthPipeline& self) -> py::object {
                                   auto error = self.last_error();
                                   if (!error) return py::none();
                                   py::dict d;
                                   d["message"] = error->message;
                                   d["traceback"] = error->traceback;
                                   return d;
                               })
        .def_property_readonly("camera_info",
                               [](const DepthPipeline& self) {
                                   return zavo::pyglue::sources::info_to_py(self.camera_info());
                               })
        .def_property_readonly("streams_enabled",
                               [](const DepthPipeline& self) {
                                   py::dict d;
                                   const GateValues gates = self.streams_enabled();
                                   for (std::size_t i = 0; i < kStreamCount; ++i) d[py::str(stream_names()[i])] = gates[i];
                                   return d;
                               })
        .def(
            "set_stream_enabled",
            [](DepthPipeline& self, const py::object& name, const py::object& enabled, const py::object& cascade) {
                // Names are compared exactly; anything but one of the five names is refused alike.
                if (!py::isinstance<py::str>(name))
                    throw zavo::ValueError("unknown stream: " + py::repr(name).cast<std::string>());
                auto cmd = std::make_shared<SetStreamEnabledCommand>(name.cast<std::string>(), py::bool_(enabled),
                                                                     py::bool_(cascade));
                if (!self.is_running())
                    apply_stream_enabled(*self.gates(), *cmd);
                else
                    run_command(self, cmd, "_CMD_TIMEOUT_FAST_S");
                return py::make_tuple(cmd->applied(), cmd->reason());
            },
            py::arg("name"), py::arg("enabled"), py::kw_only(), py::arg("cascade") = false,
            "Switches one output stream on (with what it needs) or off (refused while an enabled stream needs it, "
            "unless cascade); returns (applied, reason).")
        .def(
            "set_filter_control",
            [](DepthPipeline& self, std::string filter_slug, std::string name, py::object value) {
                auto cmd = std::make_shared<SetFilterCommand>(std::move(filter_slug), std::move(name),
                                                              control_value_from_python(value));
                run_command(self, cmd, "_CMD_TIMEOUT_FAST_S");
                return control_value_to_python(cmd->applied_value());
            },
            py::arg("filter_slug"), py::arg("name"), py::arg("value"))
        .def(
            "set_inference_control",
            [](DepthPipeline& self, std::string name, py::object value) {
                auto cmd = std::make_shared<SetInferenceControlCommand>(std::move(name), control_value_from_python(value));
                run_command(self, cmd, "_CMD_TIMEOUT_FAST_S");
                return control_value_to_python(cmd->applied_value());
            },
            py::arg("name"), py::arg("value"))
        .def(
            "set_pipeline_control",
            [](DepthPipeline& self, std::string name, py::object value) {
                const auto coerced = ControlOwner::coerce(self.resolve_control(name), control_value_from_python(value));
                if (!self.is_running()) return control_value_to_python(self.control_set(name, coerced));
                auto cmd = std::make_shared<SetPipelineControlCommand>(name, coerced);
                run_command(self, cmd, "_CMD_TIMEOUT_FAST_S");
                return control_value_to_python(cmd->applied_value());
            },
            py::arg("name"), py::arg("value"))
        .def("trigger_snapshot", &DepthPipeline::trigger_snapshot, "Arms one inference for the next frame in photo mode.")
        .def_property_readonly("metrics",
                               [](DepthPipeline& self) {
                                   return py::cast(std::const_pointer_cast<zavo::pipeline::PipelineMetrics>(self.metrics()));
                               })
        .def("pipeline_info", [](py::object self) { return controls_info(self); })
        .def("inference_info",
             [](const DepthPipeline& self) {
                 py::object backend = refs_of(self).inference.get();
                 py::dict d;
                 d["slug"] = py::type::handle_of(backend).attr("SLUG");
                 d["label"] = backend.attr("label");
                 d["input_size"] = py::list(backend.attr("input_size"));
                 d["controls"] = descriptors_to_dicts(backend);
                 d["state"] = backend.attr("controls_to_dict")();
                 return d;
             })
        .def("list_filters",
             [](const DepthPipeline& self) {
                 py::list out;
                 for (py::handle f : refs_of(self).filters.get()) {
                     py::dict d;
                     d["slug"] = f.attr("SLUG");
                     py::object label = py::getattr(f, "LABEL", py::none());
                     d["label"] = (label.is_none() || !py::bool_(label)) ? f.attr("SLUG") : label;
                     d["operates_on"] = py::getattr(f, "OPERATES_ON", py::none());
                     d["controls"] = descriptors_to_dicts(f);
                     d["state"] = f.attr("controls_to_dict")();
                     out.append(d);
                 }
                 return out;
             })
        .def_property_readonly("active_calibration",
                               [](const DepthPipeline& self) {
                                   return zavo::pyglue::sources::calibration_to_py(self.active_calibration());
                               })
        .def_property_readonly("base_calibration",
                               [](const DepthPipeline& self) {
                                   return zavo::pyglue::sources::calibration_to_py(self.base_calibration());
                               })
        .def_property_readonly("calibration_override",
                               [](const DepthPipeline& self) {
                                   return zavo::pyglue::sources::calibration_to_py(self.calibration_override());
                               })
        .def_property_readonly("_source", [](const DepthPipeline& self) { return refs_of(self).source.get(); })
        .def_property_readonly("_inference", [](const DepthPipeline& self) { return refs_of(self).inference.get(); })
        .def_property_readonly("_filters", [](const DepthPipeline& self) { return refs_of(self).filters.get(); })
        .def_property_readonly("_recording", [](const DepthPipeline& self) { return refs_of(self).recording.get(); })
        .def_property_readonly("_filters_by_slug",
                               [](const DepthPipeline& self) { return refs_of(self).filters_by_slug.get(); })
        .def_property_readonly("_pipeline_depth", &DepthPipeline::pipeline_depth)
        .def_property_readonly("_rectify_only", &DepthPipeline::rectify_only)
        .def_property_readonly("_is_mono", &DepthPipeline::is_mono)
        .def_property_readonly("_snapshot_pending", &DepthPipeline::snapshot_pending)
        .def_property_readonly("_frame_number", &DepthPipeline::frame_number)
        .def_property_readonly("_inflight_count", &DepthPipeline::inflight_count)
        .def_property_readonly("_output_queue_size", [](DepthPipeline& self) { return self.output_queue().size(); })
        .def("_exec_command", [](DepthPipeline& self, const std::shared_ptr<Command>& cmd) { self.exec_command(*cmd); });

    // Handler methods and the dispatch table, each entry looking its handler up by name at the call.
    cls.def("_handle_set_filter", [](DepthPipeline& self, SetFilterCommand& cmd) { self.handle_set_filter(cmd); })
        .def("_handle_set_inference_control",
             [](DepthPipeline& self, SetInferenceControlCommand& cmd) { self.handle_set_inference_control(cmd); })
        .def("_handle_set_stream_enabled",
             [](DepthPipeline& self, SetStreamEnabledCommand& cmd) { self.handle_set_stream_enabled(cmd); })
        .def("_handle_set_pipeline_control",
             [](DepthPipeline& self, SetPipelineControlCommand& cmd) { self.handle_set_pipeline_control(cmd); })
        .def("_handle_trigger_snapshot",
             [](DepthPipeline& self, TriggerSnapshotCommand& cmd) { self.handle_trigger_snapshot(cmd); })
        .def("_apply_stream_enabled",
             [](DepthPipeline& self, SetStreamEnabledCommand& cmd) { apply_stream_enabled(*self.gates(), cmd); });
    py::dict handlers;
    const std::pair<const char*, const char*> table[] = {
        {"_SetFilterCommand", "_handle_set_filter"},
        {"_SetInferenceControlCommand", "_handle_set_inference_control"},
        {"_SetStreamEnabledCommand", "_handle_set_stream_enabled"},
        {"_SetCalibrationControlCommand", "_handle_set_calibration_control"},
        {"_UpdateCalibrationCommand", "_handle_update_calibration"},
        {"_StepReplayCommand", "_handle_step_replay"},
        {"_SetPipelineControlCommand", "_handle_set_pipeline_control"},
        {"_TriggerSnapshotCommand", "_handle_trigger_snapshot"},
        {"_SeekCommand", "_handle_seek"}};
    for (const auto& [command, handler] : table) {
        std::string method = handler;
        handlers[commands.attr(command)] = py::cpp_function(
            [method](py::object pipeline, py::object cmd) { pipeline.attr(method.c_str())(cmd); }, py::arg("pipeline"),
            py::arg("cmd"));
    }
    cls.attr("_COMMAND_HANDLERS") = handlers;
    // Calibration changes, replay navigation, recording and camera controls.
    py::module_::import("zavo_camera_sdk.pipeline._depth_pipeline_ext").attr("_install")(cls);
}
