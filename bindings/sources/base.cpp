// zavo_camera_sdk.sources.base: FrameSource, the base of every frame source, with its defaults.
// The base keeps no state, so a Python subclass may skip FrameSource.__init__.
#include <pybind11/pybind11.h>

#include <pybind11/stl.h>

#include "common/base_init.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/trampoline.hpp"
#include "common/ndarray.hpp"
#include "sources/_glue/frame_source_trampoline.hpp"
#include "sources/_glue/source_glue.hpp"

namespace py = pybind11;
using zavo::sources::FrameSource;
using zavo::pyglue::sources::FrameSourceTrampoline;
using zavo::pyglue::FanoutCallbackArg;
using zavo::pyglue::IntArg;
using zavo::pyglue::OptionalArray;

using zavo::pyglue::OptionalInt;

namespace {

// There are two routes to the same result: a source written in C++ decodes through its own virtual
// method, while a Python subclass has its fourcc and _info read as Python attributes, so that its
// overrides count. None in gives None out.
OptionalArray decode_default(const py::object& self, const zavo::pyglue::RawFrameArg& raw_arg) {
    if (raw_arg.is_none()) return OptionalArray(py::none());
    // Checked before the cast, whose own failure would not tell the caller which argument was
    // wrong or where a valid one comes from.
    if (!py::isinstance<zavo::RawFrame>(raw_arg))
        throw py::type_error("decode_to_bgr: raw must be a RawFrame (as grab() gives it), not '" +
                             zavo::pyglue::type_name(raw_arg) + "'");
    // Holding a shared_ptr keeps the frame alive while the GIL is released below, when other
    // Python threads may drop their references to it.
    const auto raw = raw_arg.cast<std::shared_ptr<zavo::RawFrame>>();
    // A FrameSourceTrampoline marks an object made for a Python subclass; any other non-null
    // pointer is a C++ source.
    auto* native = self.cast<FrameSource*>();
    if (native && !dynamic_cast<FrameSourceTrampoline*>(native)) {
        // A source written in C++: its fourcc and CameraInfo are read without Python.
        const cv::Mat bgr = zavo::pyglue::without_gil([&] { return native->decode_to_bgr(*raw); });
        return OptionalArray(bgr.empty() ? py::object(py::none()) : zavo::pyglue::mat_to_array(bgr));
    }
    // Read through the Python object, so a fourcc property or plain attribute of the subclass wins
    // over the base's "MJPG". It is upper-cased, so "yuyv" selects the same decoder as "YUYV".
    std::string fourcc = zavo::pyglue::str_of(zavo::pyglue::attr_of(self, "fourcc"));
    // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (auto& c : fourcc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int width = 0, height = 0;
    // A missing _info and an _info of None are treated alike and leave the size at 0 x 0; a
    // missing width or height also counts as 0. Packed YUYV carries no size of its own, so it
    // depends on these numbers, whereas a JPEG states its size in its header.
    py::object info = zavo::pyglue::attr_of(self, "_info", py::none());
    if (!info.is_none()) {
        width = zavo::pyglue::from_python<int>(zavo::pyglue::attr_of(info, "width", py::int_(0)));
        height = zavo::pyglue::from_python<int>(zavo::pyglue::attr_of(info, "height", py::int_(0)));
    }
    // Everything taken from Python is in C++ locals by now, so the decoding can run without the
    // GIL and other Python threads go on meanwhile.
    const cv::Mat bgr = zavo::pyglue::without_gil([&] { return zavo::sources::decode_payload_to_bgr(fourcc, *raw, width, height); });
    // An empty image means that nothing was decoded; callers get None for it, not an array without
    // pixels.
    if (bgr.empty()) return OptionalArray(py::none());
    return OptionalArray(zavo::pyglue::mat_to_array(bgr));
}

// Shared by pts_to_monotonic_ns and pts_to_utc_ns, which differ only in the anchor they read from
// self. With t0 = 5000000000 and pts_us = 1500 the result is 5000000000 + 1500 * 1000 =
// 5001500000.
OptionalInt anchor_plus(const py::object& t0, const py::object& pts_us) {
    // Converted before the None test, so a bad pts_us is refused even while the source has no
    // anchor yet.
    const py::int_ pts(zavo::pyglue::int_arg<std::int64_t>(pts_us, "pts_us"));
    if (t0.is_none()) return OptionalInt(py::none());
    // The sum is done on Python integers, which do not overflow: a pts_us near the top of the
    // 64-bit range no longer fits in 64 bits once multiplied by 1000.
    return OptionalInt(zavo::pyglue::parking([&] { return t0 + pts * py::int_(1000); }));  // may run __add__ / __mul__
}

}  // namespace

ZAVO_MODULE(base, m) {
    m.doc() = "FrameSource: the interface between frame sources and their users, with its defaults.";
    m.attr("__all__") = py::make_tuple("FrameSource");
    // Loaded ahead of the class, whose signatures name RawFrame from that module.
    py::module_::import("zavo_camera_sdk.sources.types");

    // Used in place of pybind11's default metaclass, which raises a TypeError when a subclass's
    // __init__ does not call the base's.
    py::object metaclass = zavo::pyglue::make_stateless_base_metaclass("FrameSourceType", "zavo_camera_sdk.sources.base");
    py::class_<FrameSource, FrameSourceTrampoline, py::smart_holder> cls(
        m, "FrameSource", py::metaclass(metaclass),
        "Base of the frame sources. The base keeps no state, so a subclass need not call its __init__.\n\n"
        "A subclass defines:\n"
        "  open() -> CameraInfo, close(), grab(timeout=1.0) -> RawFrame or None\n"
        "  is_live, mode_slug, is_seekable, and when seekable seek_relative_us(us), step_one_forward(), "
        "step_one_backward() and duration_us\n"
        "  t0_monotonic_ns, base_calibration, active_calibration\n"
        "and sets:\n"
        "  _info: the CameraInfo its open() returns, when its frames are YUYV (fourcc \"YUYV\") and it keeps the "
        "base's decode_to_bgr, which reads the frame size from _info; without it no YUYV frame decodes, and a "
        "pipeline over the source stops with an error naming _info once the first frames of a run all failed.\n\n"
        "The base's defaults, which a subclass may override: fourcc (\"MJPG\"), decode_to_bgr, get_pump_stats, "
        "add_fanout, remove_fanout, is_pausable, is_paused, pause, resume, t0_utc_ns, pts_to_monotonic_ns, "
        "pts_to_utc_ns, camera_controls, list_camera_controls. Read with defaults when absent: camera_info, "
        "_embedded_camera_info, is_mono.");
    // The defaults take self as a plain Python object, so those that read attributes, such as the
    // pts conversions, see what a subclass overrides. get_pump_stats counts nothing: it gives the
    // constant (1, 0), one frame grabbed and none dropped.
    cls.def(py::init<>())
        .def("get_pump_stats", [](const py::object&) { return py::make_tuple(1, 0); },
             "(grabbed, dropped) since the last call.")
        .def("decode_to_bgr", &decode_default, py::arg("raw"),
             "BGR image of a frame: packed YUYV at the size of self._info (the CameraInfo that open() returned, "
             "which a subclass sets), else a JPEG; None when decoding gives nothing, as for YUYV while _info is "
             "unset.")
        .def_property_readonly("fourcc", [](const py::object&) { return "MJPG"; })
        .def("add_fanout", [](const py::object&, const FanoutCallbackArg&) {}, py::arg("cb"))
        .def("remove_fanout", [](const py::object&, const FanoutCallbackArg&) {}, py::arg("cb"))
        .def_property_readonly("is_pausable", [](const py::object&) { return false; })
        .def_property_readonly("is_paused", [](const py::object&) { return false; })
        .def("pause",
             [](const py::object& self) {
                 // Matches the default is_pausable of False. A subclass that reports True must
                 // override both pause and resume, or callers that trust the flag end up here. The
                 // message names the type of self, so it shows the subclass.
                 throw zavo::RuntimeError(zavo::pyglue::type_name(self) +
                                          " is not pausable");
             })
        .def("resume",
             [](const py::object& self) {
                 throw zavo::RuntimeError(zavo::pyglue::type_name(self) +
                                          " is not pausable");
             })
        .def_property_readonly("t0_utc_ns", [](const py::object&) { return py::none(); },
                               "The UTC time in nanoseconds of pts_us 0, or None (the default).")
        .def("pts_to_monotonic_ns",
             [](const py::object& self, const IntArg& pts_us) { return anchor_plus(zavo::pyglue::attr_of(self, "t0_monotonic_ns"), pts_us); },
             py::arg("pts_us"),
             "The CLOCK_MONOTONIC time in nanoseconds of a frame's pts_us: t0_monotonic_ns + pts_us * 1000; None "
             "while t0_monotonic_ns is None.")
        .def("pts_to_utc_ns",
             [](const py::object& self, const IntArg& pts_us) { return anchor_plus(zavo::pyglue::attr_of(self, "t0_utc_ns"), pts_us); },
             py::arg("pts_us"),
             "The UTC time in nanoseconds of a frame's pts_us: t0_utc_ns + pts_us * 1000; None while t0_utc_ns is "
             "None.")
        .def_property_readonly("camera_controls", [](const py::object&) { return py::none(); },
                               "The live camera's control handle (get(name), set(name, value)), or None (the default; "
                               "a replay has none).")
        .def("list_camera_controls", [](const py::object&) { return zavo::pyglue::CameraControlList(py::list()); },
             "The camera's controls as CameraControl records with their current values; [] (the default).");

}
