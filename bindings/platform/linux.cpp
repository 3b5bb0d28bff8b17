// zavo_camera_sdk.platform.linux: the Linux backend: V4L2 ioctl layer, enumeration by USB product
// string, capture open arguments, the V4L2 control handle and the CUDA library preload.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/gil.hpp"
#include "platform/_glue/platform_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/platform/camera_controls.hpp"
#include "zavo/platform/enumeration.hpp"
#include "zavo/platform/v4l2.hpp"

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_method;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::from_python;
using zavo::pyglue::is_ordinary_exception;
using zavo::pyglue::item_of;
using zavo::pyglue::logging_exc_info;
using zavo::pyglue::module_attr;
using zavo::pyglue::parking;
using zavo::pyglue::reexport;
using zavo::pyglue::repr_of;
using zavo::pyglue::str_of;
using zavo::pyglue::truth_of;
using namespace zavo::pyglue::platform;
using zavo::pyglue::type_name;
namespace core = zavo::platform;

namespace {

// Several helpers below look up their collaborators under this name when they run, so an attribute
// replaced on the module takes effect in them.
constexpr const char* kModule = "zavo_camera_sdk.platform.linux";


// _IOC on Python integers, so a value wider than its field spills over instead of raising.
py::object ioc(const py::object& direction, const py::object& type_, const py::object& nr, const py::object& size) {
    py::object code;
    if (py::isinstance<py::str>(type_)) {
        if (PyUnicode_GetLength(type_.ptr()) != 1)
            throw zavo::ValueError("type_ must be one character; got a string of length " +
                                   std::to_string(PyUnicode_GetLength(type_.ptr())));
        // ord gives the full code point, so a character above 255 reaches past the eight bits of
        // its field.
        code = call_python(module_attr("builtins", "ord"), type_);
    } else if (py::isinstance<py::bytes>(type_) || PyByteArray_Check(type_.ptr())) {
        const auto n = py::len(type_);
        if (n != 1) throw zavo::TypeError("type_ must be one byte; got " + std::to_string(n) + " bytes");
        // Indexing bytes or a bytearray already gives an integer, so ord is not needed here.
        code = item_of(type_, 0);
    } else {
        throw zavo::TypeError("type_ must be a one-character str or one byte, not " +
                              type_name(type_));
    }
    py::object thirty = py::int_(30), sixteen = py::int_(16), eight = py::int_(8);
    // These are Python operators on Python integers, with no fixed width. Direction 2, type "V"
    // (0x56), nr 0 and size 104 (0x68) give 0x80000000 | 0x680000 | 0x5600 = 0x80685600. An nr of
    // 256 would set the lowest bit of the type field.
    return (direction << thirty) | (size << sixteen) | (code << eight) | nr;
}

py::tuple querycap(int fd) {
    // The device layer is fetched for each call, so one installed through set_device_io is used
    // from the next call on.
    auto cap = core::querycap(*core::device_io(), fd);
    return py::make_tuple(cap.driver, cap.card, cap.capabilities);
}

// parse_zavo_iproduct as the module holds it now, unpacked as `name, serial = result`.
core::ProductParser module_parser() {
    return [](const std::string& iproduct) -> std::optional<std::pair<std::string, std::string>> {
        py::object result = call_python(module_attr(kModule, "parse_zavo_iproduct"), iproduct);
        if (result.is_none()) return std::nullopt;
        // list() takes any iterable, so a replaced parser may return a tuple, a list or a
        // generator. The two size checks then raise ValueError as Python's own unpacking would.
        py::list items = call_python(module_attr("builtins", "list"), result);
        if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
        if (items.size() < 2)
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
        return std::make_pair(from_python<std::string>(items[0]), from_python<std::string>(items[1]));
    };
}

py::list list_cameras(py::object) {
    // The scan keeps the GIL, unlike the control calls further down, because the parser it calls
    // back runs Python code.
    auto devices = core::list_cameras(*core::device_io(), module_parser());
    // The record class is looked up on the module as well. Its fields are passed by name because
    // VideoDeviceInfo accepts keywords only.
    py::object record = module_attr(kModule, "VideoDeviceInfo");
    py::list out;
    for (const auto& d : devices)
        out.append(call_python_with(record, py::tuple(),
                                    py::dict(py::arg("os_id") = zavo::pyglue::path_str(d.os_id), py::arg("name") = d.name,
                                             py::arg("serial") = d.serial)));
    return out;
}

// Turns a capture mode into the arguments for opening the device. A mode with fourcc "mjpg", width
// 1280, height 720 and fps 30 gives the table entry for "MJPG", "1280x720" and "30"; os_id is
// handed back untouched.
py::tuple av_open_args(py::object, const py::object& os_id, const py::object& mode) {
    py::object fourcc = attr_of(mode, "fourcc");
    py::object key = call_method(fourcc, "upper");
    py::dict table = module_attr(kModule, "_FOURCC_TO_FFMPEG");
    if (!table.contains(key)) {
        // Sorting a dict yields its keys, so the message lists the supported codes in a stable
        // order. It shows the rejected fourcc as the caller wrote it, not in upper case.
        py::object keys = call_python(module_attr("builtins", "sorted"), table);
        throw zavo::ValueError("unsupported fourcc " + repr_of(fourcc) + "; supported: " + str_of(keys));
    }
    py::dict options;
    options["input_format"] = table[key];
    options["video_size"] = py::str(str_of(attr_of(mode, "width")) + "x" + str_of(attr_of(mode, "height")));
    // The option values are text, so a fractional rate keeps its Python spelling, such as "29.97".
    options["framerate"] = py::str(str_of(attr_of(mode, "fps")));
    return py::make_tuple(os_id, "v4l2", options);
}

// The wire value of a control write: int(value) into a signed 32-bit field.
std::int32_t control_wire_value(const py::object& value) {
    // PyNumber_Long would parse text such as "5", so a str is refused by name, even a subclass
    // that has number methods. A complex number passes this check but fails in the conversion
    // below.
    if (!PyNumber_Check(value.ptr()) || py::isinstance<py::str>(value))
        throw py::type_error("control value must be a number, not " +
                             type_name(value));
    // The conversion cuts toward zero, so 2.9 becomes 2 and -2.9 becomes -2. It can run an
    // object's own __int__ and can fail, as it does for NaN and infinity; a null result means a
    // Python error is set.
    py::object whole = py::reinterpret_steal<py::object>(parking([&] { return PyNumber_Long(value.ptr()); }));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    // A value too big for long long sets overflow and returns -1 without raising. The flag has to
    // be tested because -1 is also a valid control value. 2147483647 passes and 2147483648 does
    // not.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        // struct.error is the type that struct.pack raises for a number outside its "i" format.
        py::object struct_error = module_attr("struct", "error");
        PyErr_SetString(struct_error.ptr(), "'i' format requires -2147483648 <= number <= 2147483647");
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(v);
}

zavo::log::Arg shown_value(const py::object& value) {
    // bool must be tested before int, since Python's bool is a subclass of int. Integers are
    // logged as text, which has no size limit. The log keeps the caller's value, so a write of 2.9
    // shows 2.9 although 2 is sent.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    if (py::isinstance<py::int_>(value)) return str_of(value);
    if (py::isinstance<py::float_>(value)) return from_python<double>(value);
    return str_of(value);
}

// Gathers the nvidia folder of each site-packages directory and of the user's own, and stops at
// the first that contains cudnn/lib. That folder only decides whether to preload; its path is not
// passed on. Errors during this search reach the caller, because the try block starts later.
void setup_cuda_linux_preload() {
    py::object path_type = module_attr("pathlib", "Path");
    py::list roots;
    const py::object site_dirs = call_python(module_attr("site", "getsitepackages"));
    for (auto dir : parking([&] { return py::list(site_dirs); }))
        roots.append(call_method(call_python(path_type, dir), "joinpath", "nvidia"));
    py::object user = call_python(module_attr("site", "getusersitepackages"));
    if (truth_of(user)) roots.append(call_method(call_python(path_type, user), "joinpath", "nvidia"));
    bool found = false;
    for (auto root : roots) {
        py::object lib = call_method(call_method(root, "joinpath", "cudnn"), "joinpath", "lib");
        if (truth_of(call_method(lib, "is_dir"))) {
            found = true;
            break;
        }
    }
    if (!found) return;
    // The import of onnxruntime happens inside the try block, so a missing package ends in the
    // warning as well.
    try {
        call_python_with(module_attr("onnxruntime", "preload_dlls"), py::tuple(),
                         py::dict(py::arg("cuda") = true, py::arg("cudnn") = true));
        call_python(module_attr(kModule, "log_step"), module_attr(kModule, "_LOGGER"), "cuda-preload",
                    "onnxruntime preload_dlls ok");
    } catch (py::error_already_set& e) {
        // Errors that the helper does not class as ordinary are passed on and not reduced to a log
        // line.
        if (!is_ordinary_exception(e)) throw;
        call_python_with(attr_of(module_attr(kModule, "_LOGGER"), "warning"),
                         py::make_tuple("CUDA preload failed — onnx-cuda may fall back to CPU"),
                         py::dict(py::arg("exc_info") = logging_exc_info(e)));
    }
}

}  // namespace

ZAVO_MODULE(linux, m) {
    m.doc() = "The Linux platform backend: V4L2 enumeration, capture arguments, camera controls, CUDA preload.";
    m.attr("__all__") = py::make_tuple("LinuxBackend", "V4L2_CAP_VIDEO_CAPTURE", "VIDIOC_G_CTRL", "VIDIOC_QUERYCAP",
                                       "VIDIOC_S_CTRL");
    py::options options;
    // The setting lasts as long as this object, whose destructor restores the previous one, so it
    // must stay a named local until the last definition.
    options.disable_function_signatures();  // docstrings read as written

    reexport(m, "zavo_camera_sdk._log_util", {"THROTTLE", "log_once", "log_step"});
    // Importing the base module registers CameraControls and PlatformBackend with pybind11. The
    // class definitions below name them as base classes and would fail at import without it, so
    // this must come first. The copied names are also what the helpers above find under kModule.
    reexport(m, "zavo_camera_sdk.platform.base",
             {"_FOURCC_TO_FFMPEG", "CameraControls", "PlatformBackend", "VideoDeviceInfo", "parse_zavo_iproduct"});

    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), kModule);

    m.def("_setup_cuda_linux_preload", &setup_cuda_linux_preload,
          "Has ONNX Runtime preload the CUDA and cuDNN libraries when a site-packages folder nvidia/cudnn/lib "
          "exists; a failure is logged as a warning.");

    m.def("_IOC", &ioc, py::arg("direction"), py::arg("type_"), py::arg("nr"), py::arg("size"),
          "Linux ioctl request number: direction << 30 | size << 16 | ord(type_) << 8 | nr, unmasked.");
    m.attr("_IOC_NONE") = core::IOC_NONE;
    m.attr("_IOC_WRITE") = core::IOC_WRITE;
    m.attr("_IOC_READ") = core::IOC_READ;
    m.attr("_SIZE_QUERYCAP") = core::SIZE_QUERYCAP;
    m.attr("_SIZE_CONTROL") = core::SIZE_CONTROL;
    m.attr("VIDIOC_QUERYCAP") = ioc(py::int_(core::IOC_READ), py::str("V"), py::int_(0), py::int_(core::SIZE_QUERYCAP));
    // Both direction bits are set because the kernel reads the control id from the struct and
    // writes the value back into it.
    m.attr("VIDIOC_G_CTRL") =
        ioc(py::int_(core::IOC_READ | core::IOC_WRITE), py::str("V"), py::int_(27), py::int_(core::SIZE_CONTROL));
    m.attr("VIDIOC_S_CTRL") =
        ioc(py::int_(core::IOC_READ | core::IOC_WRITE), py::str("V"), py::int_(28), py::int_(core::SIZE_CONTROL));
    m.attr("V4L2_CAP_VIDEO_CAPTURE") = core::V4L2_CAP_VIDEO_CAPTURE;

    py::dict ids;
    for (const auto& [name, id] : core::canonical_to_v4l2_id()) ids[py::str(name)] = py::int_(id);
    // The proxy is a read-only view, so assigning to an entry from Python raises TypeError.
    m.attr("_CANONICAL_TO_V4L2_ID") = call_python(module_attr("types", "MappingProxyType"), ids);


    // Python calls a module's __getattr__ only after normal lookup has failed. _LAST_SCAN_SERIALS
    // must therefore never be set as a real attribute, or that fixed value would hide the live
    // one.
    m.def("__getattr__", [](const std::string& name) -> py::object {
        // _LAST_SCAN_SERIALS: the serial list of the last scan that changed it (None before any scan).
        if (name == "_LAST_SCAN_SERIALS") {
            auto serials = core::last_scan_serials();
            if (!serials) return py::none();
            // The cast builds a new Python object for each access, so changing it does not alter
            // the serials held by the core.
            return py::cast(*serials);
        }
        // It has to be AttributeError, because hasattr and getattr with a default treat only that
        // type as a missing name.
        throw py::attribute_error("module " + py::repr(py::str(kModule)).cast<std::string>() +
                                  " has no attribute " + py::repr(py::str(name)).cast<std::string>());
    });

    m.def("_querycap", &querycap, py::arg("fd"), "Return (driver, card, capabilities).");
    m.def(
        "_read_usb_iproduct",
        [](const py::object& dev_path) {
            return core::read_usb_iproduct(*core::device_io(), zavo::pyglue::path_arg(dev_path, "dev_path"));
        },
        py::arg("dev_path"),
        "Read the USB iProduct descriptor for a /dev/videoN device.\n\n"
        "Returns the raw product string (stripped), or None when the device is not on a USB bus or sysfs is "
        "unavailable. Telling the kit's devices from others is the caller's job.");

    py::class_<core::V4l2CameraControls, core::CameraControls, py::smart_holder>(
        m, "_LinuxCameraControls", "V4L2 ioctl-based control handle on a parallel fd.")
        .def(py::init([](const py::object& os_id) {
                 return std::make_shared<core::V4l2CameraControls>(zavo::pyglue::path_arg(os_id, "os_id"));
             }),
             py::arg("os_id"))
        .def_property_readonly("_os_id", [](core::V4l2CameraControls& self) { return zavo::pyglue::path_str(self.os_id()); })
        .def_property_readonly("_fd", &core::V4l2CameraControls::fd)
        // A control transfer to a wedged device can take seconds: the ioctls run without the GIL.
        .def(
            "get",
            [](core::V4l2CameraControls& self, const std::string& name) {
                // The lambda uses only C++ objects while the GIL is released; the result becomes a
                // Python value after the GIL is held again.
                return zavo::pyglue::without_gil([&] { return self.get(name); });
            },
            py::arg("name"))
        .def(
            "set",
            [](core::V4l2CameraControls& self, const std::string& name, const py::object& value) {
                // An unknown name returns False before the value is looked at, so a text value
                // gives False there but raises TypeError for a known control.
                if (!core::v4l2_control_id(name)) return false;
                // Both conversions touch Python objects and must be finished before the GIL is
                // released for the ioctl.
                const std::int32_t wire = control_wire_value(value);
                const zavo::log::Arg shown = shown_value(value);
                return zavo::pyglue::without_gil([&] { return self.set_wire(name, wire, shown); });
            },
            py::arg("name"), py::arg("value"))
        .def("close", [](core::V4l2CameraControls& self) { zavo::pyglue::without_gil([&] { self.close(); }); });

    // detect_fourcc and trim_payload are inherited from PlatformBackend; only the methods that
    // need a device are replaced.
    py::class_<LinuxBackend, PlatformBackend, py::smart_holder> backend(
        m, "LinuxBackend", "The platform backend of Linux: V4L2 capture nodes found by USB product string.");
    backend.def(py::init<>())
        .def("av_open_args", &av_open_args, py::arg("os_id"), py::arg("mode"),
             "(os_id, \"v4l2\", {input_format, video_size, framerate}) for libav's V4L2 input.")
        .def("list_cameras", &list_cameras, "The kit's cameras among the V4L2 capture nodes, in node order.")
        .def(
            "open_controls",
            [](py::object, const py::object& os_id, py::object) -> std::shared_ptr<core::CameraControls> {
                // Each call creates a separate handle. Although the return type is the base class,
                // pybind11 looks at the dynamic type, so Python receives a _LinuxCameraControls
                // with its own set and not the base version that discards the value.
                return std::make_shared<core::V4l2CameraControls>(zavo::pyglue::path_arg(os_id, "os_id"));
            },
            py::arg("os_id"), py::arg("serial") = py::none(),
            "A control handle on a second descriptor of the node; the serial is not checked.");
    // These are plain class attributes, readable on LinuxBackend without creating an instance.
    backend.attr("av_input_format") = "v4l2";
    backend.attr("clock_domain") = "linux_monotonic";
    backend.attr("__annotations__") = py::dict(py::arg("av_input_format") = "ClassVar[str]",
                                               py::arg("clock_domain") = "ClassVar[str]");
}
