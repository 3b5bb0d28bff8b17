// zavo_camera_sdk.pipeline.postprocessor: Postprocessor, which turns one finished inference into a
// FramePacket.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/ndarray.hpp"
#include "engines/_glue/future_glue.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/filters.hpp"
#include "zavo/pipeline/postprocessor.hpp"

namespace py = pybind11;
using namespace zavo::pipeline;
using zavo::inference::DepthInferenceBase;
using zavo::pyglue::OptionalArray;
using zavo::pyglue::OptionalFramePacket;
using zavo::pyglue::pipeline::owned_image;

// Turns the Python arguments of one finished inference into C++ values, runs the core
// postprocessing on them and hands back a packet or None. The bound object holds only references
// to four Python objects, and process() reads them afresh at every call, so a changed filter list
// or gate dict takes effect with the next frame. All Python work, including the calibration
// callback, comes first and needs the GIL; the computation then runs without it on local values.
// An exception in the first part therefore leaves before any processing has begun.
ZAVO_TYPED_OBJECT(CalibrationProviderArg, "typing.Callable[[], zavo_camera_sdk.calibration.base.Calibration]")
ZAVO_TYPED_OBJECT(FilterListArg, "list[zavo_camera_sdk.filters.Filter]")
ZAVO_TYPED_OBJECT(StreamGatesArg, "dict[str, bool]")

namespace {

// The object bound as Postprocessor: the Python objects it reads at every call.
struct PostprocessorBinding {
    // These are references to the caller's own objects, not copies. A replaced list item or dict
    // value is seen by the next process() call, while a call already computing works on what it
    // has read.
    py::object calibration_provider;
    py::object inference;
    py::object filters;
    py::object stream_enabled;
};

OptionalFramePacket process(const PostprocessorBinding& self, py::object raw_output, const OptionalArray& left_raw,
                            const OptionalArray& right_raw, const OptionalArray& rect_l, const OptionalArray& rect_r,
                            const zavo::pyglue::IntArg& capture_pts_us, const zavo::pyglue::IntArg& frame_number,
                            const zavo::pyglue::OptionalInt& source_frame_idx, const zavo::pyglue::BoolArg& is_snapshot) {
    // Filled field by field while the GIL is held, then moved into the core call as a whole.
    PostprocessInput input;
    // An array is cloned so that the matrix owns its pixels: the caller may overwrite or free the
    // array while the computation runs without the GIL. Other outputs go through the engines' own
    // conversion.
    input.raw_output = py::isinstance<py::array>(raw_output)
                           ? std::any(zavo::pyglue::array_to_mat(py::reinterpret_borrow<py::array>(raw_output)).clone())
                           : zavo::pyglue::engines::python_to_any(raw_output);
    input.left = owned_image(left_raw);
    input.right = owned_image(right_raw);
    input.rect_l = owned_image(rect_l);
    input.rect_r = owned_image(rect_r);
    input.capture_pts_us = zavo::pyglue::int_arg<std::int64_t>(capture_pts_us, "capture_pts_us");
    input.frame_number = zavo::pyglue::int_arg<std::int64_t>(frame_number, "frame_number");
    // None leaves the field at its default instead of passing a made-up index.
    if (!source_frame_idx.is_none())
        input.source_frame_idx = zavo::pyglue::int_arg<std::int64_t>(source_frame_idx, "source_frame_idx");
    input.is_snapshot = zavo::pyglue::bool_arg(is_snapshot, "is_snapshot");

    // The provider is called once per inference, so the whole packet is computed with a single
    // calibration even if the one in effect changes meanwhile.
    auto calibration = zavo::pyglue::sources::calibration_from_py(zavo::pyglue::call_python(self.calibration_provider));
    auto backend = zavo::pyglue::core_ptr<DepthInferenceBase>(self.inference);
    // Has to precede the dereference of backend in the core call below.
    if (!backend) throw zavo::TypeError("Postprocessor: inference is None; pass the depth backend that produced raw_output");
    // The chain is rebuilt in list order at every call. Being a local vector, it does not change
    // if another thread edits the Python list during the computation.
    FilterChain filters;
    for (py::handle f : self.filters) {
        if (f.is_none())
            throw zavo::TypeError("Postprocessor: filters holds None; pass a list of Filter objects (an empty list for none)");
        filters.push_back(zavo::pyglue::core_ptr<Filter>(f));
    }
    // A gate is the truth value of the dict entry, with False for a missing name: an empty dict
    // turns every stream off, and an entry of 1 counts as on.
    GateValues gates{};
    for (std::size_t i = 0; i < kStreamCount; ++i) {
        py::object value = zavo::pyglue::call_method(self.stream_enabled, "get", stream_names()[i], false);
        gates[i] = zavo::pyglue::truth_of(value);
    }
    py::module_::import("zavo_camera_sdk.pipeline.types");
    // The lambda must not touch Python objects, as the GIL is released while it runs. Input is
    // moved from here and is not to be read afterwards.
    auto packet = zavo::pyglue::without_gil(
        [&] { return Postprocessor::process_with(std::move(input), calibration, *backend, filters, gates); });
    // A null packet is an ordinary outcome, not an error, and becomes None.
    if (!packet) return OptionalFramePacket(py::none());
    return OptionalFramePacket(py::cast(packet));
}

}  // namespace

ZAVO_MODULE(postprocessor, m) {
    m.doc() = "Postprocessor: one finished inference to a FramePacket (disparity, filters, depth, point cloud).";
    m.attr("__all__") = py::make_tuple("Postprocessor");
    py::module_::import("zavo_camera_sdk.pipeline.types");
    py::class_<PostprocessorBinding>(
        m, "Postprocessor",
        "Built with calibration_provider (a callable returning the calibration in effect), inference (the depth "
        "backend), filters (the filter chain, applied in order to the disparity) and stream_enabled (the gate dict, "
        "read at every call). process() returns a FramePacket carrying a disparity, depth and point cloud only for "
        "the gates that are on, or None while no canvas layout is known.")
        .def(py::init([](zavo::pyglue::CalibrationProviderArg calibration_provider, zavo::pyglue::DepthBackendArg inference,
                         zavo::pyglue::FilterListArg filters, zavo::pyglue::StreamGatesArg stream_enabled) {
                 // Refused at construction, so the mistake shows where the object is built and not
                 // at the first finished inference.
                 if (inference.is_none())
                     throw zavo::TypeError("Postprocessor: inference is None; pass the depth backend (a "
                                           "DepthInferenceBase) whose outputs process() will turn into packets");
                 return PostprocessorBinding{std::move(calibration_provider), std::move(inference), std::move(filters),
                                        std::move(stream_enabled)};
             }),
             py::kw_only(), py::arg("calibration_provider"), py::arg("inference"), py::arg("filters"),
             py::arg("stream_enabled"))
        .def("process", &process, py::kw_only(), py::arg("raw_output"), py::arg("left_raw"), py::arg("right_raw"),
             py::arg("rect_l"), py::arg("rect_r"), py::arg("capture_pts_us"), py::arg("frame_number"),
             py::arg("source_frame_idx"), py::arg("is_snapshot") = false);
}
