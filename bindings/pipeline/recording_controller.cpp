// zavo_camera_sdk.pipeline.recording_controller: RecordingController, the pipeline's recording
// handle. The recorder class is read from this module's `MkvRecorder` attribute at each start, so
// a host or a test may replace it; the kit's own recorder is fed natively, without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/json_convert.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/recorder.hpp"
#include "zavo/pipeline/recording_controller.hpp"

namespace py = pybind11;
using zavo::sources::FrameSource;
using zavo::RawFramePtr;
using zavo::pipeline::RecorderHandle;
using zavo::pipeline::RecordingController;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_method;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::from_python;
using zavo::pyglue::OwnedRef;
using zavo::pyglue::truth_of;
using zavo::pyglue::sources::frame_from_py;
using zavo::pyglue::sources::frame_to_py;

// Lets the native recording controller drive a recorder that is a Python object. The bound start()
// hands the core a factory that builds the recorder and wraps it in an adapter implementing the
// core's recorder interface; the core then works through that adapter. Frames, calibration updates
// and state flags skip Python when the recorder carries a native one in a capsule, while start,
// pause, resume, status and stop call the Python object. The adapter's stop() stores the Python
// result, which the bound stop() reads from the handle the core returns, so the core must stop
// first.
ZAVO_TYPED_OBJECT(FrameSourceArg, "zavo_camera_sdk.sources.base.FrameSource")

namespace {

constexpr char kModuleName[] = "zavo_camera_sdk.pipeline.recording_controller";
// PyCapsule_IsValid compares this text with the name stored in the capsule, so both ends must
// spell it the same. On a mismatch native_ stays empty and frames take the Python road.
constexpr char kNativeRecorderCapsule[] = "zavo_camera_sdk.pipeline.recorder.MkvRecorder";

// Python reached from any thread: the GIL for the call only, Python errors as core errors.
template <class Call>
auto with_live_gil(Call&& call) {
    // Checked before asking for the GIL, because a thread that requests it during finalization may
    // hang or be ended by Python. The core error gives the caller something it can catch.
    if (!zavo::pyglue::interpreter_alive()) throw zavo::RuntimeError("the interpreter is shutting down");
    return zavo::pyglue::with_gil(std::forward<Call>(call));
}

// One recorder object (the module's MkvRecorder, or whatever a host put in its place) as the
// controller drives it. Host-thread calls (start, stop, status) go through
// the Python object; feeding and the state flags use the kit's recorder directly when it is one.
class RecorderObjectHandle final : public RecorderHandle {
public:
    // Needs the GIL, since it reads an attribute of the recorder. An object without
    // _native_recorder is accepted and driven through Python alone.
    explicit RecorderObjectHandle(py::object recorder) : obj_(recorder) {
        py::object capsule = attr_of(recorder, "_native_recorder", py::none());
        // The capsule holds an untyped pointer, and its name is the evidence that it leads to a
        // shared_ptr of MkvRecorder. The shared_ptr is copied, so this handle holds its own share
        // and does not depend on the capsule's lifetime.
        if (py::isinstance<py::capsule>(capsule) && PyCapsule_IsValid(capsule.ptr(), kNativeRecorderCapsule))
            native_ = *static_cast<std::shared_ptr<zavo::pipeline::MkvRecorder>*>(
                PyCapsule_GetPointer(capsule.ptr(), kNativeRecorderCapsule));
    }

    const py::object& object() const { return obj_.get(); }
    // Filled by stop() on its Python road, so read it after the core has stopped the recorder.
    const py::object& result_object() const { return result_.get(); }

    void start() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "start"); });
    }
    void feed(const RawFramePtr& raw) override {
        // The native road takes no GIL and makes no Python object, so busy Python code does not
        // delay a frame here. A replaced recorder gets a Python frame object made for each call.
        if (native_) {
            native_->feed(raw);
            return;
        }
        with_live_gil([&] { call_method(obj_.get(), "feed", frame_to_py(raw)); });
    }
    void write_calibration_update(const zavo::Json& calibration, std::int64_t pts_us) override {
        if (native_) {
            native_->write_calibration_update(calibration, pts_us);
            return;
        }
        // The JSON conversion sits inside the lambda because building Python objects needs the GIL
        // too.
        with_live_gil([&] { call_method(obj_.get(), "write_calibration_update", zavo::pyglue::from_json(calibration), pts_us); });
    }
    void pause() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "pause"); });
    }
    void resume() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "resume"); });
    }
    bool is_running() const override {
        // With a native recorder, an is_running overridden in Python is not consulted.
        if (native_) return native_->is_running();
        return with_live_gil([&] { return truth_of(attr_of(obj_.get(), "is_running")); });
    }
    bool is_paused() const override {
        if (native_) return native_->is_paused();
        return with_live_gil([&] { return truth_of(attr_of(obj_.get(), "is_paused")); });
    }
    zavo::pipeline::RecordingStatus status() const override {
        // A replaced recorder may return a status type of its own. The failed cast then falls back
        // to the native status, or to a default record when there is no native recorder, so the
        // core gets a RecordingStatus either way.
        return zavo::pyglue::with_gil([&] {
            py::object status = call_method(obj_.get(), "status");
            try {
                return from_python<zavo::pipeline::RecordingStatus>(status);
            } catch (const py::cast_error&) {
                return native_ ? native_->status() : zavo::pipeline::RecordingStatus{};
            }
        });
    }
    zavo::pipeline::RecordingResult stop() override {
        // On this road result_ is left untouched, as storing a Python object is no longer
        // possible; the core gets the native result directly.
        if (!zavo::pyglue::interpreter_alive()) {  // exit hook after finalization began: no Python
            if (native_) return native_->stop();
            throw zavo::RuntimeError("the interpreter is shutting down");
        }
        return zavo::pyglue::with_gil([&] {
            // A recorder that is no longer running when stop() arrives ended by itself. Its stop()
            // is then not called, and the result is assembled from its last status.
            py::object result = running_with_gil() ? call_method(obj_.get(), "stop") : crash_result();
            // Stored before the conversion: if the cast below refuses the type, the Python caller
            // still receives the recorder's own object while the core gets an empty
            // RecordingResult.
            result_ = OwnedRef(result);
            try {
                return from_python<zavo::pipeline::RecordingResult>(result);
            } catch (const py::cast_error&) {
                return zavo::pipeline::RecordingResult{};
            }
        });
    }

private:
    // Expects the caller to hold the GIL already, unlike is_running(), which takes it when it has
    // to ask Python.
    bool running_with_gil() const {
        if (native_) return native_->is_running();
        return truth_of(attr_of(obj_.get(), "is_running"));
    }
    // The result of a recording whose writer crashed, from its last status: its error says why.
    py::object crash_result() const {
        // Two counters change name on the way: a status with frames_written=120 and error="disk
        // full" becomes a result with frames=120 and the same error. RecordingResult takes
        // keywords only, hence the empty tuple.
        const py::object st = call_method(obj_.get(), "status");
        py::dict kw;
        kw["path"] = attr_of(st, "path");
        kw["frames"] = attr_of(st, "frames_written");
        kw["bytes"] = attr_of(st, "bytes_written");
        kw["duration_s"] = attr_of(st, "duration_s");
        kw["dropped"] = attr_of(st, "dropped");
        kw["error"] = attr_of(st, "error");
        return call_python_with(zavo::pyglue::module_attr("zavo_camera_sdk.pipeline.types", "RecordingResult"),
                                py::tuple(), kw);
    }

    OwnedRef obj_;
    OwnedRef result_;
    std::shared_ptr<zavo::pipeline::MkvRecorder> native_;
};

// The controller core with the Python objects it was given (source, info and camera-state providers).
class ControllerWithSourceObjects final : public RecordingController {
public:
    ControllerWithSourceObjects(std::shared_ptr<FrameSource> source, bool fans_out, py::object source_obj,
                          py::object info_provider, py::object camera_controls_provider)
        : RecordingController(std::move(source), fans_out), source_obj(source_obj), info_provider(info_provider),
          camera_controls_provider(camera_controls_provider) {}

    // Set once by the constructor. source_obj is the Python side of the source the base class
    // holds, kept so that start() can read its Python attributes.
    OwnedRef source_obj, info_provider, camera_controls_provider;
};

// A live source and a realtime replay deliver every frame to their fan-out; an every-frame
// replay and a source that keeps the base's no-op add_fanout deliver none.
bool fans_out(const py::object& source) {
    // Decided in order: live, then replay mode, then an overridden add_fanout. A string mode
    // settles it, so a replay in a mode other than "realtime" gives false even if its class
    // overrides add_fanout.
    if (truth_of(attr_of(source, "is_live", py::bool_(false)))) return true;
    py::object mode = attr_of(source, "_replay_mode", py::none());
    if (py::isinstance<py::str>(mode)) return mode.cast<std::string>() == "realtime";
    py::object base = attr_of(zavo::pyglue::module_attr("zavo_camera_sdk.sources.base", "FrameSource"), "add_fanout");
    py::object own = attr_of(py::type::handle_of(source), "add_fanout");
    // Both attributes are read from the types, not from the instance: bound methods are new
    // objects at each access and would not compare as identical. An inherited add_fanout is the
    // same object as the base's and gives false.
    return !own.is(base);
}

// Gives null for an empty pointer as well as for another kind of handle, so callers need one test
// only.
RecorderObjectHandle* py_handle(const std::shared_ptr<RecorderHandle>& rec) {
    return dynamic_cast<RecorderObjectHandle*>(rec.get());
}

void start(ControllerWithSourceObjects& self, const py::object& path, const py::object& camera_controls,
           const py::object& camera_info_payload) {
    zavo::pyglue::path_arg(path, "path");  // the recorder keeps the object as given
    zavo::pyglue::pipeline::check_camera_controls(camera_controls, "camera_controls");
    // The lambda captures the arguments by reference, so the core has to run it before start()
    // returns, with the GIL held. The info provider is asked at each start, so size and clock come
    // from the source as it is now.
    self.start([&]() -> std::shared_ptr<RecorderHandle> {
        py::object info = call_python(self.info_provider.get());
        if (info.is_none()) throw zavo::RuntimeError("pipeline.start() must be called first");
        const py::object& source = self.source_obj.get();
        py::dict kw;
        kw["path"] = path;
        kw["width"] = attr_of(info, "width");
        kw["height"] = attr_of(info, "height");
        kw["clock_domain"] = attr_of(info, "clock_domain");
        kw["camera_info_payload"] = camera_info_payload;
        // An empty dict is falsy like None, so camera_controls={} also falls back to the
        // provider's current values.
        kw["camera_controls"] = truth_of(camera_controls) ? camera_controls : call_python(self.camera_controls_provider.get());
        kw["camera_name"] = attr_of(info, "camera_name");
        kw["camera_serial"] = attr_of(info, "camera_serial");
        kw["camera_controls_provider"] = self.camera_controls_provider.get();
        py::object slug = attr_of(source, "mode_slug", py::none());
        kw["capture_mode_slug"] = truth_of(slug) ? slug : py::str("");
        kw["source_fourcc"] = call_method(py::str(zavo::pyglue::str_of(attr_of(source, "fourcc"))), "upper");
        // The callable can outlive this lambda, so it captures its own reference to the source by
        // value. It reads t0_monotonic_ns when called, not at start, so a value set later is still
        // seen.
        OwnedRef source_ref(source);
        kw["t0_monotonic_ns_provider"] = py::cpp_function([source_ref] { return attr_of(source_ref.get(), "t0_monotonic_ns"); });
        // A replay reports the rate it was recorded at; keep it rather than the recorder's default.
        py::object fps = attr_of(info, "fps", py::none());
        // bool is a subclass of int in Python, so True would pass as 1.0 without the last test. An
        // fps of 30 is passed on; None, 0 or NaN leaves fps_target out and the recorder's default
        // applies.
        if ((py::isinstance<py::float_>(fps) || py::isinstance<py::int_>(fps)) && !py::isinstance<py::bool_>(fps) &&
            from_python<double>(fps) > 0.0)
            kw["fps_target"] = fps;
        py::object recorder = call_python_with(zavo::pyglue::module_attr(kModuleName, "MkvRecorder"), py::tuple(), kw);
        return std::make_shared<RecorderObjectHandle>(recorder);
    });
}

py::object stop(ControllerWithSourceObjects& self) {
    // The local shared_ptr keeps the handle alive until the result reference has been copied out
    // of it.
    auto rec = self.stop();
    if (auto* h = py_handle(rec)) return h->result_object();
    return py::none();
}

py::object status(ControllerWithSourceObjects& self) {
    auto rec = self.recorder();
    if (!rec) return py::none();
    // Returns the recorder's own status object without a round trip through the C++ record, so a
    // replaced recorder's extra attributes survive.
    if (auto* h = py_handle(rec)) return call_method(h->object(), "status");
    return py::cast(std::make_shared<zavo::pipeline::RecordingStatus>(rec->status()));
}

void write_calibration_update(ControllerWithSourceObjects& self, const py::object& calibration_dict,
                              const py::object& pts_us) {
    // Without a running recording the arguments are not even checked, so a malformed dict passes
    // silently here.
    if (!self.is_running()) return;
    zavo::Json calibration;
    std::int64_t pts = 0;
    try {
        calibration = zavo::pyglue::to_json(calibration_dict);
        pts = zavo::pyglue::int_arg<std::int64_t>(pts_us, "pts_us");
    } catch (py::error_already_set& e) {
        // Exceptions that is_ordinary_exception does not accept go on to the caller; the others
        // are logged with their traceback and the update is dropped while the recording continues.
        if (!zavo::pyglue::is_ordinary_exception(e)) throw;
        py::dict kw;
        kw["exc_info"] = zavo::pyglue::logging_exc_info(e);
        call_python_with(attr_of(zavo::pyglue::module_attr(kModuleName, "_LOGGER"), "error"),
                         py::make_tuple("calibration history write failed (non-fatal)"), kw);
        return;
    } catch (const zavo::Error&) {  // a value JSON cannot hold
        // A core error has no Python exception to pass as exc_info, so it goes to the core's
        // logger. std::current_exception() has to be taken here, inside the handler.
        zavo::pipeline::recording_controller_logger().exception(zavo::log::ERROR, std::current_exception(),
                                                                "calibration history write failed (non-fatal)");
        return;
    }
    self.write_calibration_update(calibration, pts);
}

}  // namespace

ZAVO_MODULE(recording_controller, m) {
    m.doc() = "RecordingController: the pipeline's recording handle.";
    m.attr("__all__") = py::make_tuple("RecordingController");
    // Imported for their type registrations: pybind11 can convert RecordingStatus and
    // RecordingResult in the adapter only after the types module has registered them.
    py::module_::import("zavo_camera_sdk.sources.base");
    py::module_::import("zavo_camera_sdk.pipeline.types");
    m.attr("MkvRecorder") = zavo::pyglue::module_attr("zavo_camera_sdk.pipeline.recorder", "MkvRecorder");
    m.attr("_LOGGER") = call_python(zavo::pyglue::module_attr("logging", "getLogger"), zavo::pipeline::kRecordingControllerLoggerName);

    // pybind11 needs a base class registered before a class that names it as base, and with the
    // same kind of holder. This entry serves that purpose and stays out of __all__.
    py::class_<RecordingController, py::smart_holder>(m, "_RecordingControllerCore");
    py::class_<ControllerWithSourceObjects, RecordingController, py::smart_holder>(
        m, "RecordingController",
        "The pipeline's recording handle: one recording at a time, each with a fresh MkvRecorder over the "
        "source. Frames reach the recorder through the source's fan-out (live camera, realtime replay) or, "
        "for a source whose fan-out delivers nothing (every-frame replay), through feed_worker_rate.")
        .def(py::init([](const zavo::pyglue::FrameSourceArg& source, const py::object& info_provider,
                         const py::object& camera_controls_provider) {
                 // Runs before core_ptr, so a wrong object gives a TypeError that names its type.
                 if (!py::isinstance(source, zavo::pyglue::module_attr("zavo_camera_sdk.sources.base", "FrameSource")))
                     throw py::type_error("RecordingController: source must be a FrameSource (the pipeline's source); "
                                          "got '" + zavo::pyglue::type_name(source) + "'");
                 auto core = zavo::pyglue::core_ptr<FrameSource>(source);
                 // fans_out is evaluated once, here. Changing the source's _replay_mode later does
                 // not alter the value this controller was built with.
                 return std::make_shared<ControllerWithSourceObjects>(std::move(core), fans_out(source), source,
                                                                info_provider, camera_controls_provider);
             }),
             py::kw_only(), py::arg("source"), py::arg("info_provider"), py::arg("camera_controls_provider"))
        .def("start", &start, py::arg("path"), py::kw_only(), py::arg("camera_controls") = py::none(),
             py::arg("camera_info_payload"),
             "Starts a new recording at path. RuntimeError while one runs or before the pipeline opened its "
             "source.")
        .def("stop", &stop, "Stops the recording and returns its RecordingResult. RuntimeError \"not recording\".")
        .def("pause", [](ControllerWithSourceObjects& self) { self.pause(); })
        .def("resume", [](ControllerWithSourceObjects& self) { self.resume(); })
        .def("status", &status, "The recorder's RecordingStatus, or None without a recorder.")
        .def_property_readonly("is_running", [](ControllerWithSourceObjects& self) { return self.is_running(); })
        .def_property_readonly("is_paused", [](ControllerWithSourceObjects& self) { return self.is_paused(); })
        .def(
            "feed_worker_rate",
            [](ControllerWithSourceObjects& self, const py::object& raw) { self.feed_worker_rate(frame_from_py(raw)); },
            py::arg("raw"), "The worker's road: feeds only a source whose fan-out delivers no frames.")
        .def("write_calibration_update", &write_calibration_update, py::arg("calibration_dict"), py::arg("pts_us"),
             "Adds the calibration in force to the recording's calibration track at the source time pts_us.")
        .def(
            "_on_pump_frame",
            [](ControllerWithSourceObjects& self, const py::object& raw) { self.on_pump_frame(frame_from_py(raw)); },
            py::arg("raw"), "The fan-out callback.")
        .def_property_readonly("_source", [](ControllerWithSourceObjects& self) { return self.source_obj.get(); })
        .def_property_readonly("_info_provider", [](ControllerWithSourceObjects& self) { return self.info_provider.get(); })
        .def_property_readonly("_camera_controls_provider",
                               [](ControllerWithSourceObjects& self) { return self.camera_controls_provider.get(); })
        .def_property_readonly("_recorder",
                               [](ControllerWithSourceObjects& self) -> py::object {
                                   auto* h = py_handle(self.recorder());
                                   return h ? h->object() : py::object(py::none());
                               })
        .def_property_readonly("_source_fans_out", &RecordingController::source_fans_out);
}
