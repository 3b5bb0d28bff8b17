// zavo_camera_sdk.inference.inferences.rectify_only: the backend that runs no inference.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "zavo/inference/rectify_only.hpp"

// Publishes a backend that carries a canvas size but computes nothing, and registers it like the
// others so that it can be chosen by slug and variant. The pipeline uses its size to rectify both
// eyes and bypasses inference. The two inference methods exist to raise a clear RuntimeError if
// something calls them regardless.
ZAVO_TYPED_OBJECT(NeverReturns, "typing.NoReturn")
ZAVO_TYPED_OBJECT(RectifyLayoutArg, "zavo_camera_sdk.calibration.base.CanvasLayout")

namespace py = pybind11;
using zavo::inference::DepthInferenceBase;
using zavo::inference::RectifyOnlyInference;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

ZAVO_MODULE(rectify_only, m) {
    m.doc() = "RectifyOnlyInference (\"rectify-only\"): rectified frames only, no disparity or depth.";
    m.attr("__all__") = py::make_tuple("RectifyOnlyInference");
    py::object register_inference = prepare_backend_module();

    py::class_<RectifyOnlyInference, DepthInferenceBase, BuiltinBackendTrampoline<RectifyOnlyInference>, py::smart_holder> cls(
        m, "RectifyOnlyInference",
        "A depth backend that runs no inference: the pipeline rectifies both eyes onto canvases of its size and "
        "emits them without disparity. submit and postprocess always raise.");
    // Its sides are plain ints only (no NumPy integers).
    bind_canvas_backend_members<RectifyOnlyInference>(cls, &zavo::inference::rectify_only_variants,
                                                      /*index_ok=*/false);
    // submit accepts arbitrary arguments, so a call of the wrong shape still gets the RuntimeError
    // and not a signature error. postprocess names its parameters, so there a missing argument
    // raises TypeError before the body runs. Neither lambda has a return statement, since the
    // throw ends it.
    cls.def(
            "submit",
            [](py::args, py::kwargs) -> NeverReturns { throw zavo::RuntimeError(RectifyOnlyInference::kSubmitMessage); },
            "Always raises RuntimeError: the pipeline's bypass path never submits.")
        .def(
            "postprocess",
            [](py::object, py::object, const RectifyLayoutArg&) -> NeverReturns {
                throw zavo::RuntimeError(RectifyOnlyInference::kPostprocessMessage);
            },
            py::arg("raw_output"), py::arg("canvas_layout"), "Always raises RuntimeError.")
        .def_property_readonly("_canvas_h", [](const RectifyOnlyInference& self) { return self.input_size().height; })
        .def_property_readonly("_canvas_w", [](const RectifyOnlyInference& self) { return self.input_size().width; });
    // The registered class is the same object that class_ created; the decorator adds its SLUG and
    // hands it back.
    m.attr("RectifyOnlyInference") = call_python(call_python(register_inference, "rectify-only"), cls);
}
