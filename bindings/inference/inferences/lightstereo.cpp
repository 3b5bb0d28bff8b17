// zavo_camera_sdk.inference.inferences.lightstereo: LightStereo, the default depth backend.
#include <pybind11/pybind11.h>

#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "inference/_glue/neural_glue.hpp"
#include "zavo/inference/lightstereo.hpp"

namespace py = pybind11;
using zavo::inference::LightStereoInference;
using zavo::inference::NeuralStereoInferenceBase;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes the LightStereo backend to Python and registers it under its slug. It exposes no rung
// table or metadata function of its own; beyond the shared neural members the class adds the blob
// parameters used for both eyes.
ZAVO_MODULE(lightstereo, m) {
    m.doc() = "LightStereoInference (\"lightstereo\"): the LightStereo stereo network, ImageNet-normalised RGB inputs.";
    m.attr("__all__") = py::make_tuple("LightStereoInference");
    py::object register_inference = prepare_neural_module();
    // Takes the mean and scale from the C++ class, so the values Python sees cannot drift from the
    // constants the backend defines.
    set_blob_constants(m, LightStereoInference::kBlobMean, LightStereoInference::kBlobScale);

    py::class_<LightStereoInference, NeuralStereoInferenceBase, BuiltinBackendTrampoline<LightStereoInference>, py::smart_holder> cls(
        m, "LightStereoInference",
        "LightStereo stereo network: two inputs (left, right) normalised with the ImageNet mean and standard "
        "deviation, one (1, 1, H, W) disparity output in canvas pixels.");
    bind_neural_backend_members<LightStereoInference>(cls, LightStereoInference::kLabel);
    cls.def_property_readonly(
        "_blob_params", [](const LightStereoInference& self) { return blob_params_to_python(self.blob_params()); },
        "The blob parameters of both eyes.");
    // Registration follows the member bindings, so whoever finds the class through the registry
    // gets it with _blob_params in place.
    m.attr("LightStereoInference") = call_python(call_python(register_inference, "lightstereo"), cls);
}
