// DepthPipeline: construction and the state it creates, start and stop, and the consumer side
// (get, get_snapshot, iteration).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/base_init.hpp"
#include "common/controls_glue.hpp"
#include "common/int_arg.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "sources/_glue/frame_source_trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/filters.hpp"

ZAVO_TYPED_OBJECT(ErrorRecord, "dict[str, str] | None")  // last_error
ZAVO_TYPED_OBJECT(SelfResult, "typing.Self")  // __enter__, the iterator's __iter__
ZAVO_TYPED_OBJECT(ExcTypeArg, "type[BaseException] | None")
ZAVO_TYPED_OBJECT(ExcValueArg, "BaseException | None")
ZAVO_TYPED_OBJECT(TracebackArg, "types.TracebackType | None")

namespace zavo::pyglue::pipeline {

using namespace zavo::pipeline;

namespace {

// Reads the setting from the Python module at the call, so a value assigned to the module
// attribute counts from the next start() or stop().
double module_seconds(const zavo::ModuleSetting& setting) {
    return from_python<double>(module_attr(kPipelineModule, setting.name));
}

// Copies the Python-side settings into plain numbers of the core. It needs the GIL, so start() and
// stop() call it before they release it.
void load_timings(DepthPipeline& p) {
    p.timings().worker_stop_grace_s = module_seconds(kWorkerStopGrace);
    p.timings().eof_poll_interval_s = module_seconds(kEofPollInterval);
    p.timings().inflight_drain_budget_s = module_seconds(kInflightDrainBudget);
}

// ---- construction

constexpr const char* kInferenceAccepted = "inference must be a depth backend, a (slug, variant) tuple or None";

// The backend of the constructor's `inference`: a (slug, variant) tuple is built, anything else is
// the backend itself.
py::object resolve_backend(py::object inference) {
    // A tuple is the one form that gets built. A list such as ["sgbm", "360x640"] passes through
    // unchanged and is refused by the cast in construct().
    if (!py::isinstance<py::tuple>(inference)) return inference;
    py::tuple pair = inference;
    // Any other length: the registry's error saying what a pair takes.
    if (pair.size() != 2)
        return call_python(module_attr("zavo_camera_sdk.inference.registry", "_build_inference_pair"), pair, "inference");
    // ("sgbm", "360x640") becomes build_inference("sgbm", "360x640"). The function is looked up at
    // the call, so one replaced in the module is used.
    return call_python(module_attr("zavo_camera_sdk.inference", "build_inference"), pair[0], pair[1]);
}

// Builds the pipeline in an order that lets bad input fail early: source, backend, options,
// calibration, filters. An error in any of these leaves before the DepthPipeline exists. After
// that come the hooks, the recording controller and finally the Python references that the
// properties read.
std::shared_ptr<DepthPipeline> construct(py::object source, py::object inference, py::object enable_raw,
                                         py::object enable_rectified, py::object enable_disparity,
                                         py::object enable_depth, py::object enable_cloud, py::object max_output_queue,
                                         py::object pipeline_depth, py::object output_drop_policy,
                                         py::object photo_mode) {
    auto refs = std::make_shared<HostRefs>();
    // `source` may be a path or None, so everything below has to work on `resolved`.
    py::object resolved = call_python(module_attr(kPipelineModule, "_resolve_source_arg"), source);
    // A source without the member has no calibration; one whose property raises reports why.
    py::object source_cal = attr_of(resolved, "active_calibration", py::none());

    inference = resolve_backend(std::move(inference));
    std::shared_ptr<zavo::inference::DepthInferenceBase> backend;
    try {
        backend = core_ptr<zavo::inference::DepthInferenceBase>(inference);
    } catch (const py::cast_error&) {
        // Replaces the bare cast error with one that lists the accepted forms and ends in the type
        // that was passed.
        throw zavo::TypeError(std::string(kInferenceAccepted) + "; got " + type_name(inference));
    }
    auto frame_source = core_ptr<zavo::sources::FrameSource>(resolved);

    PipelineConfig config;
    // No lower bound is applied here: zero and negative values go to the core as given, since for
    // this option they mean a queue without a bound.
    config.max_output_queue = int_arg<std::int64_t>(max_output_queue, "max_output_queue");
    config.pipeline_depth = int_arg<std::int64_t>(pipeline_depth, "pipeline_depth");
    config.output_drop_policy = str_arg(output_drop_policy, "output_drop_policy");
    config.photo_mode = bool_arg(photo_mode, "photo_mode");
    // The order is that of stream_names(), by which set_stream_enabled() and streams_enabled name
    // the gates; swapping two entries would switch the wrong streams.
    config.gates = {bool_arg(enable_raw, "enable_raw"), bool_arg(enable_rectified, "enable_rectified"),
                    bool_arg(enable_disparity, "enable_disparity"), bool_arg(enable_depth, "enable_depth"),
                    bool_arg(enable_cloud, "enable_cloud")};
    // This is an isinstance test, so subclasses of RectifyOnlyInference count too.
    config.rectify_only = py::isinstance(inference, module_attr(kPipelineModule, "RectifyOnlyInference"));
    // A source without an is_mono member counts as a stereo source.
    config.is_mono = truth_of(attr_of(resolved, "is_mono", py::bool_(false)));
    config.source_class_name = type_name(resolved);
    // True when the C++ object behind the source is the trampoline, the class that forwards the
    // virtual calls to a Python subclass; false for the sources implemented in C++.
    config.ends_run_without_usable_frame = dynamic_cast<sources::FrameSourceTrampoline*>(frame_source.get()) != nullptr;
    if (source_cal.is_none()) {
        // A replay that could not read its file says why (the file and the cause), not only that it
        // has no calibration.
        py::object cause = attr_of(resolved, "_preload_error", py::none());
        // Raising needs a real exception instance. Anything else stored under that name falls
        // through to the general ValueError below.
        if (!cause.is_none() && PyExceptionInstance_Check(cause.ptr())) {
            // The stored exception is made the current one and thrown as it is, so the caller sees
            // its original type and text and not a wrapper.
            py::set_error(py::type::handle_of(cause), cause);
            throw py::error_already_set();
        }
    }
    if (source_cal.is_none())
        throw zavo::ValueError(config.source_class_name +
                               " has no calibration in effect (active_calibration is None) — a pipeline needs one "
                               "to rectify its frames");

    // The result is dropped on purpose: this call checks the source's object under a name the user
    // recognises, before the round trip below.
    sources::calibration_from_py(source_cal, config.source_class_name + ".active_calibration");
    py::object calibration_cls = module_attr(kPipelineModule, "Calibration");
    // Going through to_dict() and from_dict() builds a separate Calibration, so `base` comes from
    // a new object and not from the one the source holds.
    auto base = sources::calibration_from_py(call_method(calibration_cls, "from_dict", call_method(source_cal, "to_dict")));

    // The chain comes from a Python function looked up at the call; the order of its list becomes
    // the order of the core's chain and of list_filters().
    py::list filters = parking([&] { return py::list(call_python(module_attr(kPipelineModule, "default_filter_chain"))); });
    FilterChain chain;
    py::dict by_slug;
    for (py::handle f : filters) {
        chain.push_back(core_ptr<Filter>(f));
        // The dict holds the same objects as the chain. If two filters share a SLUG, both stay in
        // the chain but the later one takes the dict entry, so it is the one whose control kinds
        // set_filter_control() checks.
        by_slug[attr_of(f, "SLUG")] = f;
    }
    // These must be the same objects whose core pointers were taken above: the setters check
    // against them and the read-outs describe them, while the core runs the pointers.
    refs->source = OwnedRef(resolved);
    refs->inference = OwnedRef(inference);
    refs->filters = OwnedRef(filters);
    refs->filters_by_slug = OwnedRef(by_slug);

    // `chain` and `config` are moved from here on and must not be read below this line.
    auto pipeline = std::make_shared<DepthPipeline>(frame_source, backend, base, std::move(chain), std::move(config));
    pipeline->set_calibration_builder(sources::lazy_calibration_builder());
    // Sends the commands taken by the worker through Python, so that overridden handlers and a
    // replaced table are respected.
    pipeline->set_dispatcher(&dispatch_on_worker);

    // The recording controller reads the pipeline through weak references: it lives inside it.
    std::weak_ptr<DepthPipeline> weak = pipeline;
    // When the pipeline is already gone, lock() gives null and the provider answers None instead
    // of failing.
    py::cpp_function info_provider([weak]() -> py::object {
        auto p = weak.lock();
        return p ? sources::info_to_py(p->camera_info()) : py::none();
    });
    py::cpp_function controls_provider([weak]() -> py::object {
        auto p = weak.lock();
        if (!p) return py::dict();
        // The cast gives the Python object of the pipeline, so the attribute lookup below also
        // sees what a Python subclass defines.
        py::object self = py::cast(p);
        // The hook is optional and looked up at each call; without it the recording gets an empty
        // dict of camera controls.
        py::object snapshot = attr_of(self, "_snapshot_camera_controls", py::none());
        return snapshot.is_none() ? py::object(py::dict()) : call_python(snapshot);
    });
    // The class is taken from the Python module by name, so one replaced there is used; the
    // arguments go by keyword and must keep these names.
    py::object recording = call_python_with(module_attr(kPipelineModule, "RecordingController"), py::tuple(),
                                            py::dict(py::arg("source") = resolved, py::arg("info_provider") = info_provider,
                                                     py::arg("camera_controls_provider") = controls_provider));
    // The core shares ownership of the controller. A strong reference back from the two providers
    // would close a cycle, and neither object would be freed.
    pipeline->set_recording(recording.cast<std::shared_ptr<RecordingController>>());
    refs->recording = OwnedRef(recording);
    // Handed over after the recording has been filled in. Whatever uses host_refs() depends on
    // this call, so the properties and setters work from here on.
    pipeline->set_host_data(refs);
    return pipeline;
}

// ---- lifecycle

void start(const PipelineObject& self_obj) {
    // Shared by the bound start(), __enter__ and the iterator, so that each of these routes loads
    // the timings and releases the GIL in the same way.
    auto& self = self_obj.cast<DepthPipeline&>();
    load_timings(self);
    // The GIL must be free during the start, because code on other threads, such as
    // dispatch_on_worker(), needs it to make progress. The callback lets a pending signal such as
    // Ctrl-C be noticed meanwhile.
    without_gil([&] { self.start(&check_signals_without_gil); });
}

void stop(const PipelineObject& self_obj) {
    auto& self = self_obj.cast<DepthPipeline&>();
    // Loaded again and not kept from start(), so a grace period changed while the pipeline ran
    // applies to this stop.
    load_timings(self);
    // The worker may be inside a Python filter or waiting for the GIL in dispatch_on_worker().
    // Waiting for its end with the GIL held would block both threads.
    without_gil([&] { self.stop(&check_signals_without_gil); });
}

// ---- consumer

OptionalFramePacket packet_or_none(const FramePacketPtr& packet) {
    // A null packet, the core's way of saying that nothing came, becomes None; otherwise Python
    // shares the packet and no copy is made.
    if (!packet) return OptionalFramePacket(py::none());
    return OptionalFramePacket(py::cast(packet));
}

// What a wait for packets takes: every packet (get), or only the snapshots (get_snapshot).
enum class Wanted { Any, Snapshot };

// The oldest wanted packet within `timeout` (the others are dropped), through the one wait for the
// worker (so `call` is refused on the worker thread). It waits only while packets may still come
// (a start() under way, a running worker): on a pipeline that is idle, stopped or crashed it takes
// what is queued and returns null at once, whatever the limit. `give_up()`, asked before each slice
// with the GIL released, ends the wait with null.
template <class GiveUp>
FramePacketPtr wait_for_packet(DepthPipeline& self, const std::string& call,
                               std::optional<std::chrono::nanoseconds> timeout, Wanted wanted, GiveUp&& give_up) {
    using clock = std::chrono::steady_clock;
    FramePacketPtr found;
    // Decides on one packet and consumes it either way: a wanted one moves into `found`, another
    // is released when the parameter goes out of scope. This is how get_snapshot() drops ordinary
    // frames.
    auto keep = [&](FramePacketPtr packet) {
        if (wanted == Wanted::Snapshot && !packet->is_snapshot) return false;
        found = std::move(packet);
        return true;
    };
    // The callback runs once per slice, and returning true ends the wait. True alone does not mean
    // success: it also covers giving up and a pipeline that can deliver no more, so the result is
    // read from `found`, which stays null in those cases.
    wait_for_worker(self, call, timeout.value_or(zavo::kForever), [&](std::chrono::milliseconds step) {
        if (give_up()) return true;
        if (!self.may_deliver()) {
            // A zero time-out takes what is already queued and does not wait. With an ordinary,
            // another ordinary and a snapshot packet queued, get() returns the first, while
            // get_snapshot() drops two and returns the third.
            while (FramePacketPtr packet = self.get(std::chrono::nanoseconds::zero()))
                if (keep(std::move(packet))) return true;
            return true;
        }
        // Packets that keep coming end the slice at its time, so signals are still checked.
        const auto slice_end = clock::now() + step;
        while (true) {
            // The time left shrinks with each unwanted packet: in a slice of 100 ms, one that
            // arrives after 30 ms leaves about 70 ms for the next. The lower bound of zero is
            // needed because the clock can pass the end of the slice before this call; the queue
            // is then still polled once.
            FramePacketPtr packet =
                self.get(std::max<std::chrono::nanoseconds>(slice_end - clock::now(), std::chrono::nanoseconds::zero()));
            // Null means that the rest of the slice passed without a packet.
            if (!packet) break;
            if (keep(std::move(packet))) return true;
            if (clock::now() >= slice_end) break;
        }
        // False asks for another slice. give_up() and may_deliver() are tested again at its start,
        // so a pipeline that stops during a long wait is noticed there.
        return false;
    });
    return found;
}

// The plain wait behind get() and the iterator: the first packet of either kind ends it, and it
// does not give up early.
FramePacketPtr take_packet(DepthPipeline& self, const std::string& call, std::optional<std::chrono::nanoseconds> timeout) {
    return wait_for_packet(self, call, timeout, Wanted::Any, [] { return false; });
}

// None, inf and values beyond the clock's range: no limit (nullopt).
std::optional<std::chrono::nanoseconds> limit_of(std::chrono::nanoseconds timeout) {
    // An empty optional lets get_snapshot() test for "no limit" directly; wait_for_packet() turns
    // it back into kForever.
    if (timeout == kForever) return std::nullopt;
    return timeout;
}

OptionalFramePacket get_packet(DepthPipeline& self, const TimeoutArg& timeout) {
    // Converted first, so the sign test below meets a value that has passed this conversion. That
    // test uses the Python number and not `t`, so even -1e-12, which is less than a nanosecond
    // below zero, counts as negative.
    const auto t = timeout_arg(timeout, "timeout");
    // As a queue's get: a negative time-out is refused.
    if (!timeout.is_none() && parking([&] { return PyObject_RichCompareBool(timeout.ptr(), py::int_(0).ptr(), Py_LT); }) == 1)
        throw zavo::ValueError("'timeout' must be a non-negative number");
    return packet_or_none(take_packet(self, "get()", limit_of(t)));
}

constexpr const char* kNoPhotoMode =
    "get_snapshot() without a time-out would wait for ever: photo mode is off, so no packet is a snapshot; turn it "
    "on with set_pipeline_control(\"photo_mode\", True) (or photo_mode=True when building the pipeline), then "
    "call trigger_snapshot()";

OptionalFramePacket get_snapshot(DepthPipeline& self, const TimeoutArg& timeout) {
    // A negative time-out is no error here, unlike in get(): it is treated as a deadline that has
    // already passed.
    const auto limit = limit_of(timeout_arg(timeout, "timeout"));
    // A deadline of 0 or below takes nothing from the queue.
    if (limit && *limit <= std::chrono::nanoseconds::zero()) return OptionalFramePacket(py::none());
    // Without a limit and outside photo mode no packet could ever end the wait: refused before the
    // first slice, or at the next one when photo mode is turned off during the wait.
    bool gave_up = false;
    FramePacketPtr packet = wait_for_packet(self, "get_snapshot()", limit, Wanted::Snapshot, [&] {
        // Asked before may_deliver(), so a call without a limit and with photo mode off raises
        // even on an idle pipeline, where it would otherwise return None. With a limit this stays
        // false and the deadline ends the wait.
        gave_up = !limit && !self.control_bool("photo_mode");
        return gave_up;
    });
    // The callback can merely end the wait; the flag tells this ending from the one where no
    // packet was left, and the error is raised once the wait has returned.
    if (gave_up) throw zavo::RuntimeError(kNoPhotoMode);
    return packet_or_none(packet);
}

// How long one wait of an iteration lasts before it looks whether the pipeline still runs.
constexpr auto kIterationPollSlice = std::chrono::milliseconds(500);

// Iteration: starts an idle pipeline at the first packet asked for and stops it on the way out.
class PacketIterator {
public:
    // Keeps the pipeline alive for as long as the iterator exists. Nothing is started here; that
    // is left to the first next().
    explicit PacketIterator(py::object pipeline) : pipeline_(std::move(pipeline)) {}
    // __iter__ returns the iterator by value and pybind11 moves it into the Python object, so a
    // moved-from temporary is destroyed along the way.
    PacketIterator(PacketIterator&& other) noexcept
        : pipeline_(std::move(other.pipeline_)), begun_(other.begun_), started_here_(other.started_here_),
          finished_(other.finished_) {
        // The duty to stop moves with the object. Otherwise the destructor of the moved-from one
        // would try to stop a pipeline it no longer refers to.
        other.started_here_ = false;
    }
    // An iteration left early (break, an exception in the loop body) stops what it started when
    // Python drops the iterator, as it would close a generator. Never once the interpreter is
    // finalizing: the exit hook has stopped every pipeline by then.
    ~PacketIterator() {
        // An iterator that joined a pipeline already running, or that has been closed, has nothing
        // to stop.
        if (!started_here_ || !interpreter_alive()) return;
        try {
            close();
        } catch (py::error_already_set& e) {
            // A destructor must not let an exception out, as that would end the process; a Python
            // error is reported as unraisable instead.
            e.discard_as_unraisable("stopping a pipeline at the end of its iteration");
        } catch (const std::exception&) {  // stop() logs its own failures; an interrupt cannot leave a destructor
        }
    }

    FramePacketResult next() {
        // A finished iterator stays finished: if the pipeline is started again later, a new
        // iterator is needed.
        if (finished_) throw py::stop_iteration();
        auto& self = pipeline_.cast<DepthPipeline&>();
        if (!begun_) {
            begun_ = true;
            // Ownership is settled once, at the first packet asked for: a pipeline that is already
            // running at this point is left running when the loop ends.
            started_here_ = !self.is_running();
            if (started_here_) {
                try {
                    start(pipeline_);
                } catch (...) {
                    // The start failed, so neither close() nor the destructor may stop anything;
                    // with finished_ set, a further next() raises StopIteration and does not try
                    // the start again.
                    started_here_ = false;
                    finished_ = true;
                    throw;
                }
            }
        }
        try {
            // A slice without a packet just leads to the next look at is_running(): a frame that
            // takes 1.2 s is returned in the third slice of 500 ms. Once the pipeline is seen
            // stopped the loop is left, and packets still queued then are not handed out here.
            while (self.is_running()) {
                FramePacketPtr packet = take_packet(self, "next() on the pipeline's iterator", kIterationPollSlice);
                if (packet) return FramePacketResult(packet_or_none(packet));
            }
        } catch (...) {
            // An interrupt or a refused wait first ends the iteration, which stops the pipeline if
            // it was started here, and then goes on to the caller.
            close();
            throw;
        }
        // Reached when the pipeline stopped by itself or from another thread. stop() still runs
        // for a pipeline started here, so a worker that ended with an error gets its shutdown too.
        close();
        throw py::stop_iteration();
    }

    // May be called repeatedly. The flags change before stop() runs, so if that throws, neither a
    // second close() nor the destructor tries again.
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
    // True from the moment next() decides to start the pipeline until the start fails, close()
    // runs or the iterator is moved from; while it is true, this object owes the stop.
    bool started_here_ = false;
    bool finished_ = false;
};

}  // namespace

void bind_construction(PipelineClass& cls) {
    expose_controls(cls, DepthPipeline::specs());
    // A tuple is built afresh by resolve_backend() for each pipeline. A ready backend object put
    // here instead would be shared by all the pipelines that fall back on it.
    cls.attr("DEFAULT_INFERENCE") = py::make_tuple("lightstereo", "s-sceneflow-opt-256x512");

    // `inference=None` reads DEFAULT_INFERENCE from the instance, so a subclass's (or an instance's)
    // value wins.
    def_init_for_self<SourceArg, PipelineInferenceArg, BoolArg, BoolArg, BoolArg, BoolArg, BoolArg, IntArg, IntArg,
                      StrArg, BoolArg>(
        cls,
        [](py::handle self, SourceArg source, PipelineInferenceArg inference, BoolArg enable_raw,
           BoolArg enable_rectified, BoolArg enable_disparity, BoolArg enable_depth, BoolArg enable_cloud,
           IntArg max_output_queue, IntArg pipeline_depth, StrArg output_drop_policy, BoolArg photo_mode) {
            // The default takes the same way as an argument, so a subclass may set a (slug,
            // variant) tuple or a ready backend.
            py::object backend = inference.is_none() ? attr_of(self, "DEFAULT_INFERENCE") : std::move(inference);
            return construct(std::move(source), std::move(backend), std::move(enable_raw), std::move(enable_rectified),
                             std::move(enable_disparity), std::move(enable_depth), std::move(enable_cloud),
                             std::move(max_output_queue), std::move(pipeline_depth), std::move(output_drop_policy),
                             std::move(photo_mode));
        },
        [](py::handle) {}, py::arg("source") = py::none(), py::kw_only(),
        py::arg("inference") = py::none(), py::arg("enable_raw") = false, py::arg("enable_rectified") = false,
        py::arg("enable_disparity") = false, py::arg("enable_depth") = true, py::arg("enable_cloud") = false,
        py::arg("max_output_queue") = 4, py::arg("pipeline_depth") = 2, py::arg("output_drop_policy") = "drop_oldest",
        py::arg("photo_mode") = false,
        "Resolves the source (a frame source, a recording's path, or None for the first camera) and takes or "
        "builds the backend (a depth backend, a (slug, variant) tuple such as (\"sgbm\", \"360x640\"), or None "
        "for DEFAULT_INFERENCE). max_output_queue 0 or less: no bound; output_drop_policy \"drop_oldest\" or "
        "\"block\" (see the class help). Opens nothing and starts no thread.");

    cls.def_property_readonly("is_running", &DepthPipeline::is_running,
                              "True from start() until stop(), or until an error ended the worker (see last_error). "
                              "It stays True at the end of a replay: the worker waits for more frames.")
        .def_property_readonly("last_error",
                               [](const DepthPipeline& self) {
                                   auto error = self.last_error();
                                   if (!error) return ErrorRecord(py::none());
                                   // A new dict is made at each read, so a caller may change it
                                   // without touching the pipeline's own record.
                                   py::dict d;
                                   d["message"] = error->message;
                                   d["traceback"] = error->traceback;
                                   return ErrorRecord(d);
                               },
                               "None, or the error that ended the worker as {\"message\": \"TypeName: text\", "
                               "\"traceback\": formatted traceback}; is_running is then False. start() clears it.")
        .def_property_readonly("camera_info",
                               [](const DepthPipeline& self) {
                                   return OptionalCameraInfo(sources::info_to_py(self.camera_info()));
                               },
                               "The CameraInfo that the source's open() returned at the last start(); None before the "
                               "first start.")
        .def_property_readonly("_source", [](const DepthPipeline& self) { return host_refs(self).source.get(); })
        .def_property_readonly("_inference", [](const DepthPipeline& self) { return host_refs(self).inference.get(); })
        .def_property_readonly("_filters", [](const DepthPipeline& self) { return host_refs(self).filters.get(); })
        .def_property_readonly("_recording", [](const DepthPipeline& self) { return host_refs(self).recording.get(); })
        .def_property_readonly("_filters_by_slug",
                               [](const DepthPipeline& self) { return host_refs(self).filters_by_slug.get(); })
        .def_property_readonly("_pipeline_depth", &DepthPipeline::pipeline_depth)
        .def_property_readonly("_rectify_only", &DepthPipeline::rectify_only)
        .def_property_readonly("_is_mono", &DepthPipeline::is_mono)
        .def_property_readonly("_snapshot_pending", &DepthPipeline::snapshot_pending)
        .def_property_readonly("_frame_number", &DepthPipeline::frame_number)
        .def_property_readonly("_output_queue_size", &DepthPipeline::queued_packets);
}

void bind_lifecycle(py::module_& m, PipelineClass& cls) {
    // Registered before __iter__ is bound below, so that the signature pybind11 writes for it can
    // name the class. No constructor is bound, so Python code gets an iterator through __iter__.
    py::class_<PacketIterator>(m, "_PacketIterator")
        .def("__iter__", [](py::object self) { return SelfResult(self); })
        .def("__next__", &PacketIterator::next)
        .def("close", &PacketIterator::close, "Ends the iteration; stops the pipeline when the iteration started it.");

    // Binds the free functions above and not the core's methods, because the timings must be
    // loaded and the GIL released around both calls.
    cls.def("start", &start, "Warms the backend up, opens the source, rebuilds the geometry and starts the worker; "
                             "RuntimeError \"pipeline already running\" while it runs or another start() is under "
                             "way. A stop() from another thread during the start wins: start() raises RuntimeError "
                             "with the pipeline stopped.")
        .def("stop", &stop, ("Stops the worker, aborts and shuts the backend down, closes the source and stops a running "
                            "recording; each failing step is logged and the next still runs. While another thread's "
                            "start() or stop() is under way it cancels that start or waits for that stop, and returns "
                            "once the pipeline has stopped (within " + setting_text(kWorkerStopGrace) + ").").c_str())
        .def("reset_camera_source",
             [](DepthPipeline& self) { return without_gil([&] { return self.reset_camera_source(); }); },
             "Closes and reopens a live camera in place; False (and nothing done) for any other source.")
        .def(
            "__enter__",
            [](const PipelineObject& self) {
                // Python does not call __exit__ when __enter__ raises, so after a failed start the
                // with statement itself performs no stop.
                start(self);
                // Returns the same Python object, so `as` gives a subclass instance with its own
                // attributes intact.
                return SelfResult(self);
            },
            "Starts the pipeline and returns it.")
        .def(
            "__exit__", [](const PipelineObject& self, ExcTypeArg, ExcValueArg, TracebackArg) { stop(self); },
            "Stops the pipeline; an exception of the with block goes on.")
        .def(
            "__iter__", [](const PipelineObject& self) { return PacketIterator(self); },
            "Iterates the packets while the pipeline runs. A pipeline that is not running is started at the first "
            "packet asked for and stopped when the loop ends, breaks or raises. The loop ends only when the pipeline "
            "stops (stop() from another thread, or an error): over a replay it waits for ever after the last frame, "
            "so break at the recording's last frame (see the class help).")
        .def("get", &get_packet, py::arg("timeout") = py::none(),
             "The oldest packet of the output queue (a FramePacket), waiting up to `timeout` seconds; None once the "
             "time-out has passed without one. The end of a replay is not signalled: get() then returns None after "
             "its time-out. None or inf: waits while the pipeline runs. A pipeline that is not running (before "
             "start(), after stop() or a crash) is not waited for: get() returns a packet still queued, else None at "
             "once; call start() first, or use `with DepthPipeline(...) as pipe:`. RuntimeError on the pipeline's worker thread (a filter, the backend or the "
             "source), which cannot wait for its own packets; the same holds for get_snapshot() and iteration.")
        .def("get_snapshot", &get_snapshot, py::arg("timeout") = py::none(),
             "The first packet whose is_snapshot is true, dropping the others, within `timeout` seconds (an overall "
             "deadline; None: no limit); None when none came. Without a limit outside photo mode (or once it is "
             "turned off) RuntimeError, since no packet would ever come.");
}

}  // namespace zavo::pyglue::pipeline
