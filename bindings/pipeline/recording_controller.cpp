// zavo_camera_sdk.pipeline.recording_controller: RecordingController, the pipeline's recording
// handle. The recorder class is read from this module's `MkvRecorder` attribute at each start, so
// a host or a test may replace it; the kit's own recorder is fed natively, without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>
#include <memory>
#include <string>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/json_convert.hpp"
#include "common/trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/recorder.hpp"
#include "zavo/pipeline/recording_controller.hpp"

namespace py = pybind11;
using zavo::sources::FrameSource;
using zavo::RawFramePtr;
using zavo::pipeline::RecorderHandle;
using zavo::pipeline::RecordingController;
using zavo::pyglue::OwnedRef;
using zavo::pyglue::sources::frame_from_py;
using zavo::pyglue::sources::frame_to_py;

namespace {

constexpr char kModuleName[] = "zavo_camera_sdk.pipeline.recording_controller";
constexpr char kNativeRecorderCapsule[] = "zavo_camera_sdk.pipeline.recorder.MkvRecorder";

// A Python call made from any thread: the GIL for the call only, Python errors as core errors.
template <class Call>
auto call_python(Call&& call) {
    if (!zavo::pyglue::interpreter_alive()) throw zavo::RuntimeError("the interpreter is shutting down");
    return zavo::pyglue::with_gil(std::forward<Call>(call));
}

// obj.name(arg) with the GIL held. The references it makes are raw, so that a thread ended inside
// the call (interpreter exit) leaks them instead of releasing them without the GIL.
template <class... Args>
py::object call_method(const py::object& obj, const char* name, Args&&... args) {
    PyObject* method = PyObject_GetAttrString(obj.ptr(), name);
    if (!method) throw py::error_already_set();
    try {
        py::object result = zavo::pyglue::call_python(py::handle(method), std::forward<Args>(args)...);
        Py_DECREF(method);
        return result;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        Py_DECREF(method);
        throw;
    }
}

// One recorder object (the module's MkvRecorder, or whatever a host put in its place) as the
// controller drives it. Host-thread calls (start, stop, status) go through
// the Python object; feeding and the state flags use the kit's recorder directly when it is one.
class RecorderObjectHandle final : public RecorderHandle {
public:
    explicit RecorderObjectHandle(py::object recorder) : obj_(recorder) {
        py::object capsule = py::getattr(recorder, "_native_recorder", py::none());
        if (py::isinstance<py::capsule>(capsule) && PyCapsule_IsValid(capsule.ptr(), kNativeRecorderCapsule))
            native_ = *static_cast<std::shared_ptr<zavo::pipeline::MkvRecorder>*>(
                PyCapsule_GetPointer(capsule.ptr(), kNativeRecorderCapsule));
    }

    const py::object& object() const { return obj_.get(); }
    const py::object& result_object() const { return result_.get(); }

    void start() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "start"); });
    }
    void feed(const RawFramePtr& raw) override {
        if (native_) {
            native_->feed(raw);
            return;
        }
        call_python([&] {
            PyObject* frame = frame_to_py(raw).release().ptr();
            call_method(obj_.get(), "feed", py::handle(frame));
            Py_DECREF(frame);
        });
    }
    void write_calibration_update(const zavo::Json& calibration, std::int64_t pts_us) override {
        if (native_) {
            native_->write_calibration_update(calibration, pts_us);
            return;
        }
        call_python([&] {
            PyObject* dict = zavo::pyglue::from_json(calibration).release().ptr();
            call_method(obj_.get(), "write_calibration_update", py::handle(dict), pts_us);
            Py_DECREF(dict);
        });
    }
    void pause() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "pause"); });
    }
    void resume() override {
        zavo::pyglue::with_gil([&] { call_method(obj_.get(), "resume"); });
    }
    bool is_running() const override {
        if (native_) return native_->is_running();
        return call_python([&] { return py::bool_(obj_.get().attr("is_running")).cast<bool>(); });
    }
    bool is_paused() const override {
        if (native_) return native_->is_paused();
        return call_python([&] { return py::bool_(obj_.get().attr("is_paused")).cast<bool>(); });
    }
    zavo::pipeline::RecordingStatus status() const override {
        return zavo::pyglue::with_gil([&] {
            py::object status = call_method(obj_.get(), "status");
            try {
                return status.cast<zavo::pipeline::RecordingStatus>();
            } catch (const py::cast_error&) {
                return native_ ? native_->status() : zavo::pipeline::RecordingStatus{};
            }
        });
    }
    zavo::pipeline::RecordingResult stop() override {
        if (!zavo::pyglue::interpreter_alive()) {  // exit hook after finalization began: no Python
            if (native_) return native_->stop();
            throw zavo::RuntimeError("the interpreter is shutting down");
        }
        return zavo::pyglue::with_gil([&] {
            py::object result = running_with_gil() ? call_method(obj_.get(), "stop") : crash_result();
            result_ = OwnedRef(result);
            try {
                return result.cast<zavo::pipeline::RecordingResult>();
            } catch (const py::cast_error&) {
                return zavo::pipeline::RecordingResult{};
            }
        });
    }

private:
    bool running_with_gil() const {
        if (native_) return native_->is_running();
        return py::bool_(obj_.get().attr("is_running")).cast<bool>();
    }
    // The result of a recording whose writer crashed, from its last status: its error says why.
    py::object crash_result() const {
        const py::object st = call_method(obj_.get(), "status");
        return zavo::pyglue::module_attr("zavo_camera_sdk.pipeline.types", "RecordingResult")(
            py::arg("path") = st.attr("path"), py::arg("frames") = st.attr("frames_written"),
            py::arg("bytes") = st.attr("bytes_written"), py::arg("duration_s") = st.attr("duration_s"),
            py::arg("dropped") = st.attr("dropped"), py::arg("error") = st.attr("error"));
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

    OwnedRef source_obj, info_provider, camera_controls_provider;
};

// A live source and a realtime replay deliver every frame to their fan-out; an every-frame
// replay and a source that keeps the base's no-op add_fanout deliver none.
bool fans_out(const py::object& source) {
    if (py::bool_(py::getattr(source, "is_live", py::bool_(false)))) return true;
    py::object mode = py::getattr(source, "_replay_mode", py::none());
    if (py::isinstance<py::str>(mode)) return mode.cast<std::string>() == "realtime";
    py::object base = zavo::pyglue::module_attr("zavo_camera_sdk.sources.base", "FrameSource").attr("add_fanout");
    py::object own = py::type::handle_of(source).attr("add_fanout");
    return !own.is(base);
}

RecorderObjectHandle* py_handle(const std::shared_ptr<RecorderHandle>& rec) {
    return dynamic_cast<RecorderObjectHandle*>(rec.get());
}

void start(ControllerWithSourceObjects& self, const py::object& path, const py::object& camera_controls,
           const py::object& camera_info_payload) {
    zavo::pyglue::path_arg(path, "path");  // the recorder keeps the object as given
    self.start([&]() -> std::shared_ptr<RecorderHandle> {
        py::object info = self.info_provider.get()();
        if (info.is_none()) throw zavo::RuntimeError("pipeline.start() must be called first");
        const py::object& source = self.source_obj.get();
        py::dict kw;
        kw["path"] = path;
        kw["width"] = info.attr("width");
        kw["height"] = info.attr("height");
        kw["clock_domain"] = info.attr("clock_domain");
        kw["camera_info_payload"] = camera_info_payload;
        kw["camera_controls"] = py::bool_(camera_controls) ? camera_controls : self.camera_controls_provider.get()();
        kw["camera_name"] = info.attr("camera_name");
        kw["camera_serial"] = info.attr("camera_serial");
        kw["camera_controls_provider"] = self.camera_controls_provider.get();
        py::object slug = py::getattr(source, "mode_slug", py::none());
        kw["capture_mode_slug"] = py::bool_(slug) ? slug : py::str("");
        kw["source_fourcc"] = py::str(source.attr("fourcc")).attr("upper")();
        OwnedRef source_ref(source);
        kw["t0_monotonic_ns_provider"] = py::cpp_function([source_ref] { return source_ref.get().attr("t0_monotonic_ns"); });
        // A replay reports the rate it was recorded at; keep it rather than the recorder's default.
        py::object fps = py::getattr(info, "fps", py::none());
        if ((py::isinstance<py::float_>(fps) || py::isinstance<py::int_>(fps)) && !py::isinstance<py::bool_>(fps) &&
            fps.cast<double>() > 0.0)
            kw["fps_target"] = fps;
        py::object recorder = zavo::pyglue::module_attr(kModuleName, "MkvRecorder")(**kw);
        return std::make_shared<RecorderObjectHandle>(recorder);
    });
}

py::object stop(ControllerWithSourceObjects& self) {
    auto rec = self.stop();
    if (auto* h = py_handle(rec)) return h->result_object();
    return py::none();
}

py::object status(ControllerWithSourceObjects& self) {
    auto rec = self.recorder();
    if (!rec) return py::none();
    if (auto* h = py_handle(rec)) return h->object().attr("status")();
    return py::cast(std::make_shared<zavo::pipeline::RecordingStatus>(rec->status()));
}

void write_calibration_update(ControllerWithSourceObjects& self, const py::object& calibration_dict,
                              const py::object& pts_us) {
    if (!self.is_running()) return;
    zavo::Json calibration;
    std::int64_t pts = 0;
    try {
        calibration = zavo::pyglue::to_json(calibration_dict);
        pts = zavo::pyglue::int_arg<std::int64_t>(pts_us, "pts_us");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        zavo::pyglue::module_attr(kModuleName, "_LOGGER").attr("error")(
            "calibration history write failed (non-fatal)", py::arg("exc_info") = e.value());
        return;
    } catch (const zavo::Error&) {  // a value JSON cannot hold
        zavo::pipeline::recording_controller_logger().exception(zavo::log::ERROR, std::current_exception(),
                                                                "calibration history write failed (non-fatal)");
        return;
    }
    self.write_calibration_update(calibration, pts);
}

}  // namespace

PYBIND11_MODULE(recording_controller, m) {
    zavo::pyglue::init_module(m);
    m.doc() = "RecordingController: the pipeline's recording handle.";
    m.attr("__all__") = py::make_tuple("RecordingController");
    py::module_::import("zavo_camera_sdk.sources.base");
    py::module_::import("zavo_camera_sdk.pipeline.types");
    m.attr("MkvRecorder") = zavo::pyglue::module_attr("zavo_camera_sdk.pipeline.recorder", "MkvRecorder");
    m.attr("_LOGGER") = zavo::pyglue::module_attr("logging", "getLogger")(zavo::pipeline::kRecordingControllerLoggerName);

    py::class_<RecordingController, py::smart_holder>(m, "_RecordingControllerCore");
    py::class_<ControllerWithSourceObjects, RecordingController, py::smart_holder>(
        m, "RecordingController",
        "The pipeline's recording handle: one recording at a time, each with a fresh MkvRecorder over the "
        "source. Frames reach the recorder through the source's fan-out (live camera, realtime replay) or, "
        "for a source whose fan-out delivers nothing (every-frame replay), through feed_worker_rate.")
        .def(py::init([](const py::object& source, const py::object& info_provider,
                         const py::object& camera_controls_provider) {
                 auto core = zavo::pyglue::core_ptr<FrameSource>(source);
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
