// RawFrame and CameraInfo: the records that frame sources hand out.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/records.hpp"
#include "zavo/sources/types.hpp"

namespace py = pybind11;
using zavo::sources::CameraInfo;
using zavo::RawFrame;
using zavo::pyglue::IntArg;
using zavo::pyglue::StrArg;

// payload_from tests for the same three types that this string names, so the two have to change
// together.
ZAVO_TYPED_OBJECT(PayloadArg, "bytes | bytearray | memoryview")

namespace {

// Attribute names that RawFrame's __eq__ passes to record_equal, spelled as the properties bound
// below. A field added to RawFrame joins the comparison only once it is listed here; payload_size
// is left out because it follows from payload.
const std::vector<const char*> kRawFrameFields{"payload", "pts_us", "sequence", "source_frame_idx"};
// Used by both __repr__ and __eq__ of CameraInfo, in the order of the constructor's arguments.
const std::vector<const char*> kCameraInfoFields{"os_id",  "camera_name", "camera_serial", "width", "height",
                                                 "fps",    "is_live",     "clock_domain",  "sku"};

zavo::Payload payload_from(const py::handle& obj) {
    // Tested by type rather than by buffer support, so other buffer exporters, such as a NumPy
    // array, end in the TypeError too.
    if (!py::isinstance<py::bytes>(obj) && !py::isinstance<py::bytearray>(obj) && !py::isinstance<py::memoryview>(obj))
        throw py::type_error("RawFrame.payload must be bytes, not " + zavo::pyglue::type_name(obj));
    // `info` holds the buffer view until the function returns. The data pointer taken from it is
    // good only that long, and a bytearray cannot be resized meanwhile.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
    const auto* data = static_cast<const std::uint8_t*>(info.ptr);
    // `size` counts elements, not bytes: a memoryview of 4 elements of 4 bytes each gives 4 * 4 =
    // 16 bytes.
    return std::make_shared<const zavo::ByteBuffer>(data, static_cast<std::size_t>(info.size * info.itemsize));
}

// An integer field of RawFrame: ints and integer-like objects (operator.index), never floats.
std::int64_t int_field(const py::handle& value, const char* name) {
    // True for a type that has __index__. A float such as 3.0 has none and is refused here instead
    // of being truncated; None is refused as well, so an optional field has to be tested before
    // the call.
    if (!PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string("RawFrame.") + name + " must be an int, not " +
                             zavo::pyglue::type_name(value) + " " +
                             zavo::pyglue::repr_of(value));
    }
    // PyNumber_Index may run a Python-level __index__. It returns a new reference, which
    // reinterpret_steal takes over without adding another.
    py::object number = py::reinterpret_steal<py::object>(zavo::pyglue::parking([&] { return PyNumber_Index(value.ptr()); }));
    // A null result means that __index__ raised; the pending Python error is rethrown as it is.
    if (!number) throw py::error_already_set();
    return zavo::pyglue::int_arg<std::int64_t>(number, std::string("RawFrame.") + name);
}

// camera_name: a str, kept as the bytes os.fsencode gives (a replay names itself after its file).
std::string name_field(const StrArg& name) {
    // Comes before path_arg, so bytes, None or a pathlib.Path ends in this TypeError whatever
    // path_arg itself would take.
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error("CameraInfo.camera_name must be a str, not '" + zavo::pyglue::type_name(name) + "'");
    return zavo::pyglue::path_arg(name, "CameraInfo.camera_name");
}

}  // namespace

ZAVO_MODULE(types, m) {
    m.doc() = "Records that frame sources hand out: RawFrame and CameraInfo.";
    m.attr("__all__") = py::make_tuple("CameraInfo", "RawFrame");

    // The shared_ptr holder is what lets frame_from_py cast a Python object back to a shared
    // frame. Only read-only properties are bound, which matters because frame_to_py casts away the
    // const of frames that C++ code shares.
    py::class_<RawFrame, std::shared_ptr<RawFrame>>(m, "RawFrame",
                                                    "One captured or replayed packet, as the source delivered it.")
        .def(py::init([](const zavo::pyglue::PayloadArg& payload, const IntArg& pts_us, const IntArg& sequence,
                         const zavo::pyglue::OptionalInt& source_frame_idx) {
                 // Fields are converted in argument order, so the first bad one names the error; a
                 // throw releases the partly filled frame.
                 auto frame = std::make_shared<RawFrame>();
                 frame->payload = payload_from(payload);
                 frame->pts_us = int_field(pts_us, "pts_us");
                 frame->sequence = int_field(sequence, "sequence");
                 // None skips int_field, which would reject it. An index of 0 is a real value and
                 // is stored.
                 if (!source_frame_idx.is_none()) frame->source_frame_idx = int_field(source_frame_idx, "source_frame_idx");
                 return frame;
             }),
             py::kw_only(), py::arg("payload"), py::arg("pts_us"), py::arg("sequence"),
             py::arg("source_frame_idx") = py::none())
        .def_property_readonly("payload",
                               [](const RawFrame& f) {
                                   // payload_from never returns null, but a frame made in C++ may
                                   // have no payload; it reads as b"" with a payload_size of 0.
                                   if (!f.payload) return py::bytes();
                                   // Builds a new bytes object on every access, so payload_size is
                                   // the cheap way to get the length. The explicit size keeps zero
                                   // bytes inside the data.
                                   return py::bytes(reinterpret_cast<const char*>(f.payload->data()), f.payload->size());
                               })
        .def_property_readonly("payload_size", [](const RawFrame& f) { return f.payload ? f.payload->size() : 0; })
        .def_readonly("pts_us", &RawFrame::pts_us)
        .def_readonly("sequence", &RawFrame::sequence)
        .def_readonly("source_frame_idx", &RawFrame::source_frame_idx)
        .def("__repr__",
             [](const RawFrame& f) {
                 // Shows the payload's length instead of its content: 3 bytes at pts_us 40,
                 // sequence 1 and no index give "RawFrame(payload=<3 bytes>, pts_us=40,
                 // sequence=1, source_frame_idx=None)".
                 return "RawFrame(payload=<" + std::to_string(f.payload ? f.payload->size() : 0) +
                        " bytes>, pts_us=" + std::to_string(f.pts_us) + ", sequence=" + std::to_string(f.sequence) +
                        ", source_frame_idx=" +
                        (f.source_frame_idx ? std::to_string(*f.source_frame_idx) : std::string("None")) + ")";
             })
        .def("__eq__", [](py::object a, py::object b) { return zavo::pyglue::record_equal(a, b, kRawFrameFields); });

    // info_to_py imports the types module before it casts, because the cast needs this
    // registration.
    py::class_<CameraInfo, std::shared_ptr<CameraInfo>>(m, "CameraInfo", "What a frame source's open() returns.")
        .def(py::init([](const zavo::pyglue::PathArg& os_id, const StrArg& camera_name, const StrArg& camera_serial,
                         const IntArg& width, const IntArg& height, const zavo::pyglue::FloatArg& fps,
                         const zavo::pyglue::BoolArg& is_live, const StrArg& clock_domain,
                         const zavo::pyglue::OptionalStr& sku) {
                 namespace glue = zavo::pyglue;
                 // The values fill CameraInfo by position, so their order must follow its member
                 // declarations; swapping width and height would still compile. Braces evaluate
                 // left to right, so with several bad arguments the error names the earliest.
                 return std::make_shared<CameraInfo>(CameraInfo{
                     glue::path_arg(os_id, "CameraInfo.os_id"), name_field(camera_name),
                     glue::str_arg(camera_serial, "CameraInfo.camera_serial"),
                     glue::int_arg<int>(width, "CameraInfo.width"), glue::int_arg<int>(height, "CameraInfo.height"),
                     glue::float_arg(fps, "CameraInfo.fps"), glue::bool_arg(is_live, "CameraInfo.is_live"),
                     glue::str_arg(clock_domain, "CameraInfo.clock_domain"),
                     glue::optional_str_arg(sku, "CameraInfo.sku")});
             }),
             py::kw_only(), py::arg("os_id"), py::arg("camera_name"), py::arg("camera_serial"), py::arg("width"),
             py::arg("height"), py::arg("fps"), py::arg("is_live"), py::arg("clock_domain"),
             py::arg("sku") = py::none())
        // A replay's os_id is its path and its default name the file name: bytes as the OS gave them.
        .def_property_readonly("os_id", [](const CameraInfo& c) { return zavo::pyglue::path_str(c.os_id); })
        .def_property_readonly("camera_name", [](const CameraInfo& c) { return zavo::pyglue::path_str(c.camera_name); })
        .def_readonly("camera_serial", &CameraInfo::camera_serial)
        .def_readonly("width", &CameraInfo::width)
        .def_readonly("height", &CameraInfo::height)
        .def_readonly("fps", &CameraInfo::fps)
        .def_readonly("is_live", &CameraInfo::is_live)
        .def_readonly("clock_domain", &CameraInfo::clock_domain)
        .def_readonly("sku", &CameraInfo::sku)
        .def("__repr__", [](py::object self) { return zavo::pyglue::record_repr(self, "CameraInfo", kCameraInfoFields); })
        .def("__eq__", [](py::object a, py::object b) { return zavo::pyglue::record_equal(a, b, kCameraInfoFields); });
}
