// zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small: monocular metric depth.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "inference/_glue/neural_glue.hpp"
#include "zavo/inference/metric3d.hpp"

namespace py = pybind11;
using zavo::inference::Metric3DV2VitSmallInference;
using zavo::inference::NeuralMonoInferenceBase;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes the monocular Metric3D backend to Python and registers it under its slug. Its base is
// the mono one, and it predicts metric depth instead of disparity, so the focal length of the real
// camera matters to the result. That focal length arrives through set_intrinsics or by direct
// assignment to _actual_focal_px, and is None until one of them has run.
ZAVO_MODULE(metric3d_v2_vit_small, m) {
    m.doc() = "Metric3DV2VitSmallInference (\"metric3d-v2-vit-small\"): Metric3D V2 ViT-Small monocular metric "
              "depth, rescaled by the real focal length.";
    m.attr("__all__") = py::make_tuple("Metric3DV2VitSmallInference");
    py::object register_inference = prepare_neural_module();
    set_blob_constants(m, Metric3DV2VitSmallInference::kBlobMean, Metric3DV2VitSmallInference::kBlobScale);

    py::class_<Metric3DV2VitSmallInference, NeuralMonoInferenceBase, BuiltinBackendTrampoline<Metric3DV2VitSmallInference>, py::smart_holder> cls(
        m, "Metric3DV2VitSmallInference",
        "Metric3D V2 (ViT-Small): metric depth from the left canvas (504x504, raw RGB 0-255), predicted for a "
        "1000 px canonical focal length and rescaled by sqrt(fx * fy) / 1000 once set_intrinsics has run.");
    bind_neural_backend_members<Metric3DV2VitSmallInference>(cls, Metric3DV2VitSmallInference::kLabel);
    // _actual_focal_px accepts None as well as a number; pybind11/stl.h supplies the conversion
    // between None and an empty std::optional. As an example of the rescaling, fx = 400 and fy =
    // 900 give sqrt(360000) = 600 px, hence a factor of 600 / 1000 = 0.6 on the predicted depth.
    cls.def_property_readonly(
           "_blob_params", [](const Metric3DV2VitSmallInference& self) { return blob_params_to_python(self.blob_params()); },
           "The blob parameters of the left canvas.")
        .def_property_readonly("_canonical_focal_px", &Metric3DV2VitSmallInference::canonical_focal_px)
        .def_property(
            "_actual_focal_px", &Metric3DV2VitSmallInference::actual_focal_px,
            [](Metric3DV2VitSmallInference& self, std::optional<double> v) { self.set_actual_focal_px(v); },
            "Focal length of the canvas camera in pixels, set by set_intrinsics (None until then).")
        .def("set_intrinsics", &set_intrinsics<Metric3DV2VitSmallInference>, py::arg("fx"), py::arg("fy"), py::arg("cx"),
             py::arg("cy"), "Keeps sqrt(fx * fy) as the focal length; cx and cy are not used.");
    // The input size is a constant of the network class, so Python can read it without building a
    // backend.
    cls.attr("INPUT_SIZE") = canvas_size_to_python(Metric3DV2VitSmallInference::kInputSize);
    cls.attr("OUTPUT_NAME") = Metric3DV2VitSmallInference::kOutputName;
    m.attr("Metric3DV2VitSmallInference") = call_python(call_python(register_inference, "metric3d-v2-vit-small"), cls);
}
