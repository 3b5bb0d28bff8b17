// zavo_camera_sdk.sources.camera_source: CameraSource, the frame source over an attached camera.
// The platform backend, the control handle and the caller's settings stay Python objects; the
// core reaches them through the port below, taking the GIL only for those calls.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/trampoline.hpp"
#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/gil.hpp"
#include "common/int_arg.hpp"
#include "common/ndarray.hpp"
#include "sources/_glue/frame_source_trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/platform/backend.hpp"
#include "zavo/sources/camera_source.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;
namespace glue = zavo::pyglue::sources;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_method;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::from_python;
using zavo::pyglue::is_ordinary_exception;
using zavo::pyglue::logging_exc_info;
using zavo::pyglue::parking;
using zavo::pyglue::str_of;
using zavo::pyglue::OwnedRef;
using zavo::pyglue::with_gil;
using zavo::pyglue::without_gil;

// These types only describe the arguments in signatures and stubs. The values are checked in
// make_source: the camera record by isinstance, the eye size by eye_size, and the control values
// by a truth test followed by dict().
ZAVO_TYPED_OBJECT(ZavoCameraInfoRecord, "zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo")
ZAVO_TYPED_OBJECT(OptionalCaptureMode, "zavo_camera_sdk.cameras.camera_spec.CaptureMode | None")
ZAVO_TYPED_OBJECT(OptionalControlValues, "collections.abc.Mapping[str, float] | None")
ZAVO_TYPED_OBJECT(OptionalEyeSize, "tuple[int, int] | None")  // (width, height) per eye
ZAVO_TYPED_OBJECT(OptionalCameraControls, "zavo_camera_sdk.platform.base.CameraControls | None")

namespace {

using zavo::pyglue::FanoutCallbackArg;
using zavo::pyglue::RawFrameArg;

// This module's own import name. The logger, current_backend and the join time are looked up
// through it at the time of use, so an attribute replaced on the Python module takes effect
// without rebuilding the source.
constexpr const char* kModule = "zavo_camera_sdk.sources.camera_source";

// Conversions go through Python's own float, list, dict and bytes, so they accept what those
// accept and raise the same exceptions.
py::object builtin(const char* name) { return zavo::pyglue::module_attr("builtins", name); }

// `a, b, ... = value` with exactly n items.
py::list unpack(const py::handle& value, std::size_t n) {
    // Any iterable will do, since list() drains it before the count is compared. Two items where
    // three are expected give "not enough values to unpack (expected 3, got 2)", the wording of
    // Python's own unpacking.
    py::list items = call_python(builtin("list"), value);
    if (items.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (items.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

// The delivered eye size that `output_eye` asks for: None, or two numbers that int() takes to
// positive integers, such as (640, 360).
std::optional<std::pair<int, int>> eye_size(const py::handle& output_eye) {
    // None means that the caller asks for no particular size, which is different from a size that
    // is refused.
    if (output_eye.is_none()) return std::nullopt;
    const std::string accepted = "output_eye must be None or a (width, height) pair of positive integers per eye, "
                                 "such as (640, 360); got ";
    // Taken once up front, so every refusal below shows the same text for the value as a whole,
    // even when only one of its two items is wrong.
    const std::string shown = zavo::pyglue::repr_of(output_eye);
    // Strings and bytes are sequences too, so they are excluded by name: a bytes object of length
    // 2 would otherwise pass as two small integers. The length is asked for last, and only of
    // something that is a sequence.
    if (py::isinstance<py::str>(output_eye) || py::isinstance<py::bytes>(output_eye) ||
        !PySequence_Check(output_eye.ptr()) || parking([&] { return PySequence_Size(output_eye.ptr()); }) != 2) {
        // PySequence_Size reports failure as -1 with a Python exception set. That exception is
        // cleared so that it is not still pending when the TypeError below is raised.
        if (PyErr_Occurred()) PyErr_Clear();
        throw py::type_error(accepted + shown);
    }
    int size[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // Indexing can run a Python __getitem__, so it goes through parking, as the length query
        // does.
        py::object item = parking([&]() -> py::object { return py::reinterpret_borrow<py::sequence>(output_eye)[i]; });
        try {
            size[i] = zavo::pyglue::int_arg<int>(item, "output_eye");
        } catch (py::error_already_set& e) {
            // The two expected kinds of failure keep their type but get the text that names the
            // accepted form; anything else, such as an exception from the item's own conversion
            // code, passes on unchanged.
            if (e.matches(PyExc_TypeError)) throw py::type_error(accepted + shown);
            if (e.matches(PyExc_ValueError)) throw py::value_error(accepted + shown);
            throw;
        }
        // Zero is refused along with negative numbers, so (640, 0) is a ValueError.
        if (size[i] <= 0) throw py::value_error(accepted + shown);
    }
    return std::make_pair(size[0], size[1]);
}

// The source's port onto the Python platform backend, its control handle and the caller's
// settings; each call takes the GIL by a plain call for the Python part only.
class PythonPlatformPort final : public zavo::sources::CameraSourcePort {
public:
    // Runs with the GIL held, as make_source calls it from Python. os_id and serial are read from
    // the record once, so each later open uses the values of this moment.
    PythonPlatformPort(py::object camera_info, py::object mode, py::object backend, py::dict initial, py::object output_eye)
        : camera_info_(camera_info), mode_(mode), backend_(backend), initial_(initial), output_eye_(output_eye) {
        os_id_obj_ = OwnedRef(attr_of(camera_info, "os_id"));
        serial_obj_ = OwnedRef(attr_of(camera_info, "serial"));
        // The base class's trim runs in C++ on the pump thread; an override is called with the GIL.
        py::object base_trim = attr_of(module_attr("zavo_camera_sdk.platform.base", "PlatformBackend"), "trim_payload");
        // Looked up on the type, not on the instance: an instance gives a new bound method at each
        // access, while the class gives the plain function, which can be compared by identity with
        // the base's.
        py::object own_trim = attr_of(py::type::handle_of(backend), "trim_payload", py::none());
        native_trim_ = own_trim.is(base_trim);
        controls_ = OwnedRef(py::none());
    }

    zavo::sources::CaptureOpenArgs open_args() override {
        return with_gil([&] { return open_args_locked(); });
    }

    // Describes the opened stream to the backend as a CodecContext and lets it answer with the
    // fourcc really delivered, given the requested one. The answer becomes a std::string while the
    // GIL is still held.
    std::string detect_fourcc(const std::string& requested, const zavo::sources::CaptureStreamParams& s) override {
        return with_gil([&] {
            py::object ctx = call_python_with(module_attr("zavo_camera_sdk.platform.base", "CodecContext"), py::tuple(),
                                              py::dict(py::arg("codec_name") = s.codec_name, py::arg("pix_fmt") = s.pix_fmt,
                                                       py::arg("width") = s.width, py::arg("height") = s.height));
            return str_of(call_method(backend_.get(), "detect_fourcc", requested, ctx));
        });
    }

    // Decides whether the source has controls: true with a handle, false when the backend gives
    // None or fails in an ordinary way. It must run before apply_initial_controls, which does
    // nothing until has_controls_ is set.
    bool open_controls() override {
        return with_gil([&] {
            try {
                py::object handle = call_method(backend_.get(), "open_controls", os_id_obj_.get(), serial_obj_.get());
                controls_ = OwnedRef(handle);
                has_controls_ = !handle.is_none();
            } catch (py::error_already_set& e) {
                py::object mismatch = zavo::pyglue::module_attr("zavo_camera_sdk.platform.base", "CameraSerialMismatch");
                // A serial mismatch means that another camera answers at this os_id, so it must
                // stop the open and not pass for missing controls. Exceptions that do not count as
                // ordinary go through as well.
                if (e.matches(mismatch) || !is_ordinary_exception(e)) throw;
                // Any other failure costs only the controls: it is logged with its traceback and
                // the frames can still be captured.
                call_python_with(attr_of(module_attr(kModule, "_LOGGER"), "warning"),
                                 py::make_tuple("camera-controls open failed for %s — exposure/gain/etc. sliders will be "
                                                "unavailable",
                                                os_id_obj_.get()),
                                 py::dict(py::arg("exc_info") = logging_exc_info(e)));
                controls_ = OwnedRef(py::none());
                has_controls_ = false;
            }
            return has_controls_.load();
        });
    }

    void apply_initial_controls() override {
        with_gil([&] {
            // Without a handle there is nothing to set the values on, so they are skipped
            // silently; open_controls has already logged a failed open.
            if (!has_controls_ || py::len(initial_.get()) == 0) return;
            py::object as_float = builtin("float");
            for (auto item : py::dict(initial_.get())) {
                try {
                    // The conversion sits inside the try, so a value that float() refuses, such as
                    // "abc", is logged for its own control and the loop goes on with the next one.
                    py::object value = call_python(as_float, item.second);
                    call_method(controls_.get(), "set", item.first, value);
                } catch (py::error_already_set& e) {
                    if (!is_ordinary_exception(e)) throw;
                    call_method(module_attr(kModule, "_LOGGER"), "warning", "initial control %r=%r failed (non-fatal)",
                                item.first, item.second);
                }
            }
        });
    }

    bool has_controls() const override { return has_controls_; }

    void close_controls() override {
        // Tested before with_gil, because the GIL cannot be taken once the interpreter is gone.
        // The handle is then left as it is.
        if (!zavo::pyglue::interpreter_alive()) return;
        with_gil([&] {
            // The local reference keeps the handle alive through its own close call. A second call
            // finds None here and returns, so closing twice does no harm.
            py::object handle = controls_.get();
            if (handle.is_none()) return;
            try {
                call_method(handle, "close");
            } catch (py::error_already_set& e) {
                if (!is_ordinary_exception(e)) throw;
                call_python_with(attr_of(module_attr(kModule, "_LOGGER"), "debug"), py::make_tuple("controls close raised"),
                                 py::dict(py::arg("exc_info") = logging_exc_info(e)));
            }
            // Reached after an ordinary failure of close too, so a handle that raised is given up
            // and not closed again. The flag follows the handle, as in open_controls.
            controls_ = OwnedRef(py::none());
            has_controls_ = false;
        });
    }

    std::string clock_domain() override {
        return with_gil([&] { return str_of(attr_of(backend_.get(), "clock_domain")); });
    }

    // Parses the object again at each call. make_source has already refused bad values, but a list
    // passed as the pair may have changed since and is read as it is now.
    std::optional<std::pair<int, int>> output_eye() override {
        return with_gil([&]() -> std::optional<std::pair<int, int>> {
            return eye_size(output_eye_.get());
        });
    }

    // Tells the core whether it may trim in C++; when false, each trim goes through trim_payload
    // below and takes the GIL.
    bool native_trim() const override { return native_trim_; }

    // The override of a Python backend gets its own bytes copy of the payload, so it may keep the
    // object after `data` has become invalid.
    zavo::Payload trim_payload(const std::uint8_t* data, std::size_t size, int width, int height) override {
        // A payload has to be returned, so unlike close_controls this cannot simply do nothing and
        // throws instead.
        if (!zavo::pyglue::interpreter_alive()) throw zavo::RuntimeError("the interpreter is shutting down");
        return with_gil([&] {
            py::object out = call_method(backend_.get(), "trim_payload",
                                         py::bytes(reinterpret_cast<const char*>(data), size), width, height);
            // Lets the override return a bytearray or memoryview as well as bytes.
            py::bytes bytes = call_python(builtin("bytes"), out);
            char* buf = nullptr;
            Py_ssize_t n = 0;
            // Asking for the length lets the payload contain zero bytes; without a length pointer
            // Python would refuse them. `buf` points into `bytes`, so the buffer has to be built
            // while that object is alive.
            if (PyBytes_AsStringAndSize(bytes.ptr(), &buf, &n) != 0) throw py::error_already_set();
            return std::make_shared<const zavo::ByteBuffer>(reinterpret_cast<const std::uint8_t*>(buf),
                                                            static_cast<std::size_t>(n));
        });
    }

    // Read from the module at each call, so a changed setting counts from the next close on. The
    // built-in default stands in when the interpreter is gone and the module can no longer be
    // read.
    double pump_join_s() override {
        if (!zavo::pyglue::interpreter_alive()) return zavo::sources::kCameraPumpJoin.default_s;
        return with_gil([] { return from_python<double>(module_attr(kModule, zavo::sources::kCameraPumpJoin.name)); });
    }

    void check_interrupt() override { zavo::pyglue::check_signals_without_gil(); }

    // Call these accessors with the GIL held: each hands out a Python reference, and the control
    // handle is replaced under the GIL.
    py::object camera_info() const { return camera_info_.get(); }
    py::object mode() const { return mode_.get(); }
    py::object backend() const { return backend_.get(); }
    py::object initial() const { return initial_.get(); }
    py::object output_eye_obj() const { return output_eye_.get(); }
    py::object controls() const { return controls_.get(); }

private:
    // The caller holds the GIL. The backend's av_open_args must give exactly three items: URL,
    // format and options.
    zavo::sources::CaptureOpenArgs open_args_locked() {
        py::list items = unpack(call_method(backend_.get(), "av_open_args", os_id_obj_.get(), mode_.get()), 3);
        zavo::sources::CaptureOpenArgs args;
        args.url = zavo::pyglue::path_arg(items[0], "capture URL");  // a NUL would open another input
        // A format of None becomes the empty string, as CaptureOpenArgs has no separate value for
        // "not given".
        args.format = items[1].is_none() ? std::string() : str_of(items[1]);
        if (!items[2].is_none()) {
            // dict() takes a mapping or a sequence of pairs. Keys and values both end up as
            // strings, in the order of the dict; None leaves the options empty.
            py::dict options = call_python(builtin("dict"), items[2]);
            for (auto item : options) args.options.emplace_back(str_of(item.first), str_of(item.second));
        }
        return args;
    }

    // Set in the constructor and kept for the life of the port, so opening the source again works
    // on the same record, mode and backend.
    OwnedRef camera_info_, mode_, backend_, initial_, output_eye_, os_id_obj_, serial_obj_;
    OwnedRef controls_;  // replaced with the GIL held
    bool native_trim_ = false;
    // Atomic because has_controls() reads it without the GIL, possibly while another thread opens
    // or closes the handle.
    std::atomic<bool> has_controls_{false};
};

// The CameraSource that Python creates. Dropping it closes it as close() does: the pump is stopped
// and joined with the GIL released within _PUMP_JOIN_S, and abandoned (its container leaked) if it
// does not end; dropped on the pump itself, it does not wait.
class CameraSourceClosingOnDrop : public zavo::sources::CameraSource {
public:
    using CameraSource::CameraSource;
    // Catches everything: an exception that left a destructor would end the process. Reading the
    // join time is inside the try as well, since it runs Python code and can fail.
    ~CameraSourceClosingOnDrop() override {
        try {
            const double join_s = port()->pump_join_s();
            // The GIL must be free during the join: the pump takes it to call Python fan-out
            // callbacks, so a join that held it would wait for a thread that is itself waiting.
            without_gil([&] { close(join_s); });
        } catch (...) {
            zavo::sources::camera_source_logger().exception(zavo::log::ERROR, std::current_exception(),
                                                            "CameraSource: close on drop failed");
        }
    }
};

// A CameraSource under a Python subclass: the pipeline calls the subclass's overrides.
using CameraSourceTrampoline = glue::BuiltinSourceTrampoline<CameraSourceClosingOnDrop, zavo::sources::CameraSource>;

// Sources built by this module always hold a PythonPlatformPort.
PythonPlatformPort& port_of(const zavo::sources::CameraSource& s) { return static_cast<PythonPlatformPort&>(*s.port()); }

// A None attribute becomes an empty string, so in the CameraIdentity an unknown serial or SKU
// cannot be told from an empty one.
std::string text_attr(const py::handle& obj, const char* name) {
    py::object value = attr_of(obj, name);
    return value.is_none() ? std::string() : str_of(value);
}

// The source of the exact class (Made = CameraSourceClosingOnDrop) or of a Python subclass
// (Made = CameraSourceTrampoline).
template <class Made>
Made* make_source(const zavo::pyglue::ZavoCameraInfoRecord& camera_info, zavo::pyglue::OptionalCaptureMode mode,
                  const zavo::pyglue::OptionalControlValues& initial_controls,
                  const zavo::pyglue::OptionalEyeSize& output_eye) {
    // The record's type is checked before any of its attributes is read, so a caller who passes a
    // bare serial or path gets told how to resolve the camera and not an AttributeError.
    py::object record = zavo::pyglue::module_attr("zavo_camera_sdk.cameras", "ZavoCameraInfo");
    if (!py::isinstance(camera_info, record))
        throw zavo::TypeError("CameraSource expects a ZavoCameraInfo, got " +
                              zavo::pyglue::type_name(camera_info) +
                              ". Resolve the camera via list_connected_zavo_cameras() / "
                              "get_connected_zavo_camera_by_serial(serial) first.");
    // Resolved before the port is built, so the port and the `mode` property hold the actual
    // default mode and never None.
    if (mode.is_none()) mode = zavo::pyglue::OptionalCaptureMode(attr_of(attr_of(camera_info, "spec"), "default_mode"));
    // A replacement of this module's current_backend wins; otherwise the platform package's, as it is now.
    py::object select = module_attr(kModule, "current_backend");
    // The comparison is by identity with the function in _select: while the module still holds
    // that one, the lookup moves to the platform package, so a replacement made there is honoured
    // too.
    if (select.is(zavo::pyglue::module_attr("zavo_camera_sdk.platform._select", "current_backend")))
        select = zavo::pyglue::module_attr("zavo_camera_sdk.platform", "current_backend");
    // Called once per source; the backend stays the same over later opens.
    py::object backend = call_python(select);
    // dict() copies, so changes the caller makes to the mapping afterwards do not reach the
    // source. None and an empty mapping both give an empty dict.
    py::dict initial = zavo::pyglue::truth_of(initial_controls) ? py::dict(call_python(builtin("dict"), initial_controls)) : py::dict();

    zavo::sources::CameraIdentity identity;
    identity.os_id = zavo::pyglue::path_arg(attr_of(camera_info, "os_id"), "camera_info.os_id");
    identity.model_name = text_attr(camera_info, "model_name");
    identity.serial = text_attr(camera_info, "serial");
    identity.sku = text_attr(camera_info, "sku");
    try {
        identity.base_calibration = glue::calibration_from_py(attr_of(camera_info, "base_calibration"));
    } catch (py::cast_error&) {
        identity.base_calibration = nullptr;  // not a kit calibration: Python callers still see the object
    }

    eye_size(output_eye);  // refused here rather than at the first open()

    zavo::sources::CaptureModeInfo info;
    info.width = from_python<int>(attr_of(mode, "width"));
    info.height = from_python<int>(attr_of(mode, "height"));
    // Passed through float() first, so a frame rate given as an integer or a fraction is accepted.
    info.fps = from_python<double>(call_python(builtin("float"), attr_of(mode, "fps")));
    info.fourcc = str_of(attr_of(mode, "fourcc"));
    info.stereo = zavo::pyglue::truth_of(attr_of(mode, "stereo"));
    info.slug = str_of(attr_of(mode, "slug"));

    // The port keeps the Python objects, while identity and info give the core plain C++ values
    // that it can read without the GIL. pybind11 takes ownership of the pointer returned below.
    auto port = std::make_shared<PythonPlatformPort>(camera_info, mode, backend, initial, output_eye);
    return new Made(std::move(identity), std::move(info), std::move(port));
}

// Turns the core's refusal into a Python RuntimeError that carries the system error as its cause,
// so callers can read errno from __cause__.
zavo::pyglue::CameraInfoResult open_source(zavo::sources::CameraSource& s) {
    std::optional<zavo::sources::CameraInfo> info;
    try {
        // Opening may take several attempts, so it runs without the GIL; the port takes it back
        // for each Python call in between.
        info = without_gil([&] { return s.open(); });
    } catch (const zavo::sources::CameraOpenRefused& e) {
        // Called with number, text and file name, OSError picks its own subclass: on Linux error
        // number 2 gives a FileNotFoundError and 13 a PermissionError.
        py::object cause = call_python(PyExc_OSError, e.error_number, e.error_text, e.error_filename);
        py::object error = call_python(PyExc_RuntimeError, e.what());
        // Has the effect of `raise error from cause`. The error is then set as the pending
        // exception, which error_already_set picks up when it is constructed.
        error.attr("__cause__") = cause;
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        throw py::error_already_set();
    }
    return zavo::pyglue::CameraInfoResult(glue::info_to_py(info));
}

zavo::pyglue::OptionalRawFrame grab(zavo::sources::CameraSource& s, const zavo::pyglue::TimeoutArg& timeout) {
    // Parsed before the GIL is released, since it reads a Python object.
    const auto wait = zavo::pyglue::timeout_arg(timeout, "timeout");
    // Waits without the GIL, so Python fan-out callbacks can run on the pump meanwhile. The signal
    // check handed to grab lets a Ctrl+C interrupt a long wait.
    zavo::RawFramePtr frame = without_gil([&] {
        return s.grab(wait, zavo::pyglue::check_signals_without_gil);
    });
    return zavo::pyglue::OptionalRawFrame(glue::frame_to_py(frame));
}

zavo::pyglue::OptionalArray decode_to_bgr(zavo::sources::CameraSource& s, const RawFrameArg& raw) {
    // None converts to a null frame and is refused on the next line, whereas the base's
    // decode_to_bgr answers None with None. The shared pointer keeps the frame alive while the GIL
    // is released.
    auto frame = glue::frame_from_py(raw);
    if (!frame) throw zavo::TypeError("decode_to_bgr expects a RawFrame");
    cv::Mat image = without_gil([&] { return s.decode_to_bgr(*frame); });
    if (image.empty()) return zavo::pyglue::OptionalArray(py::none());
    return zavo::pyglue::OptionalArray(zavo::pyglue::mat_to_array(image));
}

zavo::pyglue::CameraControlList list_camera_controls(zavo::sources::CameraSource& s) {
    auto& port = port_of(s);
    // A copy of what the last open reported. Both this and a control handle are needed, so the
    // list is empty before the first open and whenever the camera has no controls.
    const auto info = s.last_info();
    if (port.controls().is_none() || !info) return zavo::pyglue::CameraControlList(py::list());
    // The values the control handle reads now; a control it cannot read has none.
    return zavo::pyglue::CameraControlList(glue::controls_with_values(info->sku, [&](py::handle control) -> py::object {
        // Guarded for each control, so one that cannot be read gets None as its value and the
        // others still show theirs.
        try {
            return call_method(port.controls(), "get", attr_of(control, "name"));
        } catch (py::error_already_set& e) {
            if (!is_ordinary_exception(e)) throw;
            return py::none();
        }
    }));
}

// The calibration of the camera_info record; a live source's calibration does not change.
zavo::pyglue::OptionalCalibration base_calibration(zavo::sources::CameraSource& s) {
    // Taken from the Python record and not from the core's identity, so callers get the very
    // object that the record holds, even where the core has none. It serves active_calibration as
    // well.
    return zavo::pyglue::OptionalCalibration(attr_of(port_of(s).camera_info(), "base_calibration"));
}

}  // namespace

ZAVO_MODULE(camera_source, m) {
    // Creates the `_LOGGER` that the port looks up by name when it reports control failures.
    glue::init_source_module(m, zavo::sources::camera_source_logger());
    // Defines the join time as a module attribute, which is where pump_join_s reads it.
    zavo::pyglue::define_settings(
        m, "CameraSource: a frame source over an attached camera (capture through libav on a pump thread).",
        std::array{&zavo::sources::kCameraPumpJoin});
    m.attr("__all__") = py::make_tuple("CameraSource");
    // Puts current_backend into this module's namespace, where make_source looks for it first and
    // where a caller can replace it.
    zavo::pyglue::reexport(m, "zavo_camera_sdk.platform", {"CameraControls", "current_backend"});
    zavo::pyglue::reexport(m, "zavo_camera_sdk.platform.base", {"CameraSerialMismatch"});
    zavo::pyglue::reexport(m, "zavo_camera_sdk.cameras.camera_spec", {"CameraControl", "CaptureMode"});

    // The bound type is the core's CameraSource, but the two constructor factories make other
    // classes: CameraSourceClosingOnDrop for the exact Python class and the trampoline for a
    // Python subclass. Either one closes itself when dropped.
    py::class_<zavo::sources::CameraSource, zavo::sources::FrameSource, CameraSourceTrampoline, py::smart_holder>(
        m, "CameraSource", "A frame source over one attached camera, resolved by discovery into a ZavoCameraInfo.")
        .def(py::init(&make_source<CameraSourceClosingOnDrop>, &make_source<CameraSourceTrampoline>), py::arg("camera_info"), py::arg("mode") = py::none(),
             py::arg("initial_controls") = py::none(), py::arg("output_eye") = py::none())
        .def_property_readonly("os_id", [](zavo::sources::CameraSource& s) { return zavo::pyglue::path_str(s.identity().os_id); })
        .def_property_readonly("mode", [](zavo::sources::CameraSource& s) { return zavo::pyglue::CaptureModeResult(port_of(s).mode()); })
        .def_property_readonly("mode_slug", [](zavo::sources::CameraSource& s) { return s.mode().slug; })
        .def_property_readonly("camera_controls",
                               [](zavo::sources::CameraSource& s) { return zavo::pyglue::OptionalCameraControls(port_of(s).controls()); })
        .def_property_readonly("camera_info",
                               [](zavo::sources::CameraSource& s) { return zavo::pyglue::ZavoCameraInfoRecord(port_of(s).camera_info()); })
        .def_property_readonly("base_calibration", &base_calibration)
        .def_property_readonly("active_calibration", &base_calibration)
        .def("list_camera_controls", &list_camera_controls,
             "The spec's platform controls of this unit, each with its current value read from the control handle.")
        .def_property_readonly("is_live", [](zavo::sources::CameraSource&) { return true; })
        .def_property_readonly("is_seekable", [](zavo::sources::CameraSource&) { return false; })
        .def_property_readonly("is_mono", &zavo::sources::CameraSource::is_mono, "True for a capture mode that is not stereo.")
        // The camera's own values (qualified calls): a subclass's override reaches the core through the
        // trampoline, and its super() reads these.
        .def_property_readonly("t0_monotonic_ns", [](zavo::sources::CameraSource& s) { return s.CameraSource::t0_monotonic_ns(); })
        .def_property_readonly("duration_us", [](zavo::sources::CameraSource&) { return py::none(); },
                               "None: a live source has no length.")
        .def_property_readonly("fourcc", [](zavo::sources::CameraSource& s) { return s.CameraSource::fourcc(); })
        .def("open", &open_source,
             "Opens the device (three attempts), the control handle and the pump thread; returns the CameraInfo.")
        .def("add_fanout",
             [](zavo::sources::CameraSource& s, const FanoutCallbackArg& cb) {
                 // Each registration gets a new wrapper, so the wrapper's address says nothing
                 // about which callable it holds.
                 s.add_fanout(std::make_shared<glue::PythonFanoutCallback>(cb));
             },
             py::arg("cb"))
        .def("remove_fanout",
             [](zavo::sources::CameraSource& s, const FanoutCallbackArg& cb) {
                 // The registration is therefore searched by Python equality, which also finds a
                 // bound method that was created anew for this call. An unknown callable is
                 // ignored without an error.
                 if (auto registered = glue::find_fanout(s.fanout_callbacks(), cb)) s.remove_fanout(registered);
             },
             py::arg("cb"))
        .def("decode_to_bgr", &decode_to_bgr, py::arg("raw"),
             "The frame as a BGR image at the delivered size; None when a JPEG cannot be decoded.")
        .def("grab", &grab, py::arg("timeout") = 1.0,
             "The newest frame, waiting up to `timeout` seconds (None or math.inf: no limit; 0 or less: no wait); "
             "None on time-out.")
        .def("get_pump_stats",
             [](zavo::sources::CameraSource& s) {
                 // Both numbers come from one call, so they belong to the same reading.
                 const auto stats = s.get_pump_stats();
                 return py::make_tuple(stats.grabbed, stats.dropped);
             })
        .def("close",
             [](zavo::sources::CameraSource& s) {
                 // Fetched before the GIL is released, as it is read from the Python module. The
                 // close itself runs without the GIL, for the same reason as in the destructor,
                 // but here signals are checked and exceptions reach the caller.
                 const double join_s = s.port()->pump_join_s();
                 without_gil([&] { s.close(join_s, zavo::pyglue::check_signals_without_gil); });
             },
             ("Stops the pump (joined for at most " + zavo::pyglue::setting_text(zavo::sources::kCameraPumpJoin) +
              "), releases the device and the control handle.")
                 .c_str())
        // Internal state, read by tests.
        .def_property_readonly("_os_id", [](zavo::sources::CameraSource& s) { return zavo::pyglue::path_str(s.identity().os_id); })
        .def_property_readonly("_backend", [](zavo::sources::CameraSource& s) { return port_of(s).backend(); })
        .def_property_readonly("_initial_controls", [](zavo::sources::CameraSource& s) { return port_of(s).initial(); })
        .def_property_readonly("_output_eye", [](zavo::sources::CameraSource& s) { return port_of(s).output_eye_obj(); })
        .def_property_readonly("_info",
                               [](zavo::sources::CameraSource& s) { return zavo::pyglue::OptionalCameraInfo(glue::info_to_py(s.last_info())); })
        .def_property_readonly("_sequence", &zavo::sources::CameraSource::sequence)
        .def_property_readonly("_was_opened", &zavo::sources::CameraSource::was_opened)
        .def_property_readonly("_is_open", &zavo::sources::CameraSource::is_open)
        .def_property_readonly("_pump_alive", &zavo::sources::CameraSource::pump_alive)
        .def_property_readonly("_capture_w", [](zavo::sources::CameraSource& s) { return s.capture_size().first; })
        .def_property_readonly("_capture_h", [](zavo::sources::CameraSource& s) { return s.capture_size().second; })
        .def_property_readonly("_output_size", [](zavo::sources::CameraSource& s) -> py::object {
            // Without an output size the property is None; otherwise it is a (width, height)
            // tuple.
            auto size = s.output_size();
            if (!size) return py::none();
            return py::make_tuple(size->first, size->second);
        });
}
