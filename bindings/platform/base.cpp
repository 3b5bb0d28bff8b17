// zavo_camera_sdk.platform.base: the platform-backend interface the kit calls: PlatformBackend,
// CameraControls, VideoDeviceInfo, CameraSerialMismatch, _FOURCC_TO_FFMPEG, parse_zavo_iproduct.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/args.hpp"
#include "common/base_init.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "platform/_glue/platform_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/platform/backend.hpp"

namespace py = pybind11;
using zavo::pyglue::BytesArg;
using zavo::pyglue::int_arg;
using zavo::pyglue::IntArg;
using zavo::pyglue::module_attr;
using zavo::pyglue::str_arg;
using zavo::pyglue::StrArg;
using zavo::pyglue::type_name;
using namespace zavo::pyglue::platform;
namespace core = zavo::platform;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.platform.base";

// What an opened capture stream reports; detect_fourcc reads `codec_name` and `pix_fmt`.
struct CodecContext {
    std::string codec_name;
    std::string pix_fmt;
    int width = 0;
    int height = 0;
};

// Reads an attribute that may be absent or of another type. Anything but a str, None included,
// becomes an empty string, so an incomplete codec context does not raise in detect_fourcc.
std::string text_attr(const py::handle& obj, const char* name) {
    py::object value = zavo::pyglue::attr_of(obj, name, py::none());
    return py::isinstance<py::str>(value) ? value.cast<std::string>() : std::string();
}

// Builds the record through dataclasses.make_dataclass, so Python code gets a real dataclass with
// equality and repr. Its fields cannot be reassigned and must be passed by name:
// VideoDeviceInfo("a", "b", "c") raises TypeError.
py::object make_video_device_info() {
    py::list fields;
    // make_dataclass takes (name, type) pairs; the type of an empty py::str is the Python type
    // str.
    for (const char* name : {"os_id", "name", "serial"}) fields.append(py::make_tuple(name, py::type::of(py::str())));
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__doc__"] =
        "One recognised camera: os_id (the device identifier every backend call takes; on Linux the "
        "V4L2 node path), name (product name) and serial, both from the USB product string.";
    return zavo::pyglue::call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple("VideoDeviceInfo", fields),
                                          py::dict(py::arg("namespace") = ns, py::arg("frozen") = true,
                                                   py::arg("slots") = true, py::arg("kw_only") = true));
}

}  // namespace

ZAVO_MODULE(base, m) {
    m.doc() = "The platform-backend interface: the backend base, the control-handle base and their records.";
    m.attr("__all__") = py::make_tuple("CameraControls", "CameraSerialMismatch", "CodecContext", "PlatformBackend",
                                       "VideoDeviceInfo", "parse_zavo_iproduct");

    py::class_<CodecContext>(m, "CodecContext",
                             "The decoder parameters of an opened capture stream, as detect_fourcc sees them.")
        .def(py::init([](const StrArg& codec_name, const StrArg& pix_fmt, const IntArg& width, const IntArg& height) {
                 return CodecContext{str_arg(codec_name, "codec_name"), str_arg(pix_fmt, "pix_fmt"),
                                     int_arg<int>(width, "width"), int_arg<int>(height, "height")};
             }),
             py::kw_only(), py::arg("codec_name"), py::arg("pix_fmt") = "", py::arg("width") = 0,
             py::arg("height") = 0)
        .def_readonly("codec_name", &CodecContext::codec_name)
        .def_readonly("pix_fmt", &CodecContext::pix_fmt)
        .def_readonly("width", &CodecContext::width)
        .def_readonly("height", &CodecContext::height)
        .def("__repr__", [](const CodecContext& c) {
            // The two strings go through Python's repr, so quotes inside them are escaped. With
            // only codec_name="mjpeg" given, the text is CodecContext(codec_name='mjpeg',
            // pix_fmt='', width=0, height=0).
            return "CodecContext(codec_name=" + py::repr(py::str(c.codec_name)).cast<std::string>() +
                   ", pix_fmt=" + py::repr(py::str(c.pix_fmt)).cast<std::string>() +
                   ", width=" + std::to_string(c.width) + ", height=" + std::to_string(c.height) + ")";
        });

    // Naming the trampoline here makes pybind11 create it for Python subclasses, so a virtual call
    // from C++ can reach their methods. Together with smart_holder, its self-life support keeps
    // the Python part of such an object alive while C++ owns it.
    py::class_<core::CameraControls, CameraControlsTrampoline, py::smart_holder>(
        m, "CameraControls",
        "Base of camera-control handles: get(name) -> float or None, set(name, value) -> bool, close(). "
        "The base offers no control.",
        zavo::pyglue::guard_base_init())
        .def(py::init<>())
        .def(
            "get",
            [](core::CameraControls& self, const StrArg& name) { return self.get(str_arg(name, "name")); },
            py::arg("name"),
             "The current device value of a canonical control, or None when unavailable.")
        .def(
            "set", [](core::CameraControls& self, const StrArg& name, py::object value) -> py::object {
                // The base takes nothing; subclasses decide how values convert.
                (void)value;
                // The qualified call runs the base version without virtual dispatch, so
                // super().set() in a Python override is not sent back to that override. The 0.0
                // only fills the parameter: the caller's value is never converted, whatever its
                // type, while the name still goes through str_arg.
                return py::bool_(self.core::CameraControls::set(str_arg(name, "name"), 0.0));
            },
            py::arg("name"), py::arg("value"), "Writes a canonical control; True when the device took the value.")
        .def("close", &core::CameraControls::close, "Releases the handle.");

    // A Python backend derives from this class and overrides what it supports. The three methods
    // that need a device raise NotImplementedError here; detect_fourcc and trim_payload need none
    // and can be inherited as they are.
    py::class_<PlatformBackend, py::smart_holder> backend(
        m, "PlatformBackend",
        "Base of platform backends: enumeration, capture arguments, control handles, fourcc detection "
        "and payload trim.");
    backend.def(py::init<>())
        .def("list_cameras",
             [](py::object) -> py::object { throw zavo::NotImplementedError("this backend cannot list cameras"); })
        .def(
            "av_open_args",
            [](py::object, py::object, py::object) -> py::object {
                throw zavo::NotImplementedError("this backend cannot open capture devices");
            },
            py::arg("os_id"), py::arg("mode"))
        .def(
            "open_controls",
            [](py::object, py::object, py::object) -> py::object {
                throw zavo::NotImplementedError("this backend has no camera controls");
            },
            py::arg("os_id"), py::arg("serial") = py::none())
        .def(
            "detect_fourcc",
            [](py::object, const StrArg& requested, py::object codec_context) {
                // The context can be any object with these two text attributes, a CodecContext or
                // a stream's own codec context alike. Only the requested fourcc goes through
                // str_arg.
                return core::detect_fourcc(str_arg(requested, "requested"), text_attr(codec_context, "codec_name"),
                                           text_attr(codec_context, "pix_fmt"));
            },
            py::arg("requested"), py::arg("codec_context"),
            "\"MJPG\" for an mjpeg stream, \"YUYV\" for raw yuyv422, otherwise the requested fourcc.")
        .def(
            "trim_payload",
            [](py::object, const BytesArg& payload, const IntArg& width, const IntArg& height) -> BytesArg {
                // A bytearray or memoryview is refused too. The check has to come before the
                // payload is returned or read as bytes below.
                if (!PyBytes_Check(payload.ptr()))
                    throw py::type_error("payload must be bytes, not '" + type_name(payload) + "'");
                const long long w = int_arg<long long>(width, "width");
                const long long h = int_arg<long long>(height, "height");
                char* data = nullptr;
                Py_ssize_t size = 0;
                // data points into the bytes object without a copy and is valid only while payload
                // is held. Asking for the size as well lets the payload contain zero bytes, which
                // the call would otherwise reject.
                if (PyBytes_AsStringAndSize(payload.ptr(), &data, &size) != 0) throw py::error_already_set();
                // At 640 x 480 the limit is 640 x 480 x 2 = 614400 bytes: a payload of 615000
                // bytes gives 614400, and one of 600000 keeps its own size.
                const auto keep = core::trimmed_payload_size(reinterpret_cast<const std::uint8_t*>(data),
                                                             static_cast<std::size_t>(size), w, h);
                // An untrimmed payload comes back as the same object, so only a real cut pays for
                // a copy.
                if (keep == static_cast<std::size_t>(size)) return payload;
                return BytesArg(py::bytes(data, keep));
            },
            py::arg("payload"), py::arg("width"), py::arg("height"),
            "A raw payload longer than width x height x 2 cut to exactly that; anything else unchanged.");

    m.attr("VideoDeviceInfo") = make_video_device_info();

    // The call returns a new reference, which reinterpret_steal takes over without adding another.
    // As a subclass of RuntimeError, the exception is also caught by handlers for that type.
    py::object mismatch = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "zavo_camera_sdk.platform.base.CameraSerialMismatch",
        "The device at os_id is not the unit with the requested serial.", PyExc_RuntimeError, nullptr));
    m.attr("CameraSerialMismatch") = mismatch;

    py::dict table;
    // The module gets its own Python copy of the core table, so a change to this dict does not
    // reach the C++ side.
    for (const auto& [fourcc, name] : core::fourcc_to_ffmpeg()) table[py::str(fourcc)] = py::str(name);
    m.attr("_FOURCC_TO_FFMPEG") = table;

    m.def(
        "parse_zavo_iproduct",
        [](const StrArg& iproduct) -> py::object {
            // By the rule below, "ZAVO Cam Pro A12-3" gives ("ZAVO Cam Pro", "A12-3"), while "ZAVO
            // A12-3" gives None because no product word is left. A foreign device is therefore an
            // ordinary result and not an error, and the Linux scan relies on that to pass over it.
            auto id = core::parse_zavo_iproduct(str_arg(iproduct, "iproduct"));
            if (!id) return py::none();
            return py::make_tuple(id->name, id->serial);
        },
        py::arg("iproduct"),
        "(product name, serial) when the USB product string names a kit camera, else None.\n\n"
        "The rule: \"ZAVO <product words...> <serial>\", words separated by whitespace, the first word "
        "exactly \"ZAVO\", at least one product word, the serial the last word made of ASCII letters, "
        "digits, '-' and '_'. The name is \"ZAVO\" and the product words joined by single spaces.");
}
