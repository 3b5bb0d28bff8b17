// zavo_camera_sdk.inference.inferences.crestereo_initial: the single-pass CREStereo exports.
#include <pybind11/pybind11.h>

#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "inference/_glue/neural_glue.hpp"
#include "zavo/inference/crestereo.hpp"

namespace py = pybind11;
using zavo::inference::CREStereoInitialInference;
using zavo::inference::NeuralStereoInferenceBase;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes the single-pass CREStereo backend to Python and registers it under its slug. The rung
// table, the wizard's default and the metadata function sit on the module, while the blob
// parameters and the family name sit on the class. Unlike the two-stage export, one set of blob
// parameters serves both eyes, so there is no state that starts as None.
ZAVO_MODULE(crestereo_initial, m) {
    m.doc() = "CREStereoInitialInference (\"crestereo-initial\"): single-pass CREStereo, fifteen rungs.";
    m.attr("__all__") = py::make_tuple("CREStereoInitialInference");
    py::object register_inference = prepare_neural_module();
    m.attr("_VARIANTS") = rungs_to_python(CREStereoInitialInference::rungs());
    // One rung rather than a set of them, so Python code compares against this value instead of
    // testing membership.
    m.attr("_WIZARD_KEY") = rung_to_python(CREStereoInitialInference::wizard_rung());
    m.def(
        "_crestereo_initial_meta",
        [](int n, int h, int w) { return neural_meta_to_python(CREStereoInitialInference::meta(n, h, w)); },
        py::arg("n"), py::arg("h"), py::arg("w"), "The selector metadata of the rung (n, (h, w)).");

    py::class_<CREStereoInitialInference, NeuralStereoInferenceBase, BuiltinBackendTrampoline<CREStereoInitialInference>, py::smart_holder> cls(
        m, "CREStereoInitialInference", "High-accuracy stereo (CREStereo iter2 init export).");
    bind_neural_backend_members<CREStereoInitialInference>(cls, CREStereoInitialInference::kLabel);
    cls.def_property_readonly(
        "_blob_params", [](const CREStereoInitialInference& self) { return blob_params_to_python(self.blob_params()); },
        "The blob parameters of both eyes: raw RGB 0-255, no resize.");
    cls.attr("ARCHITECTURE_FAMILY") = CREStereoInitialInference::kFamily;
    // Stores what the decorator returns in place of the attribute that class_ already set under
    // this name.
    m.attr("CREStereoInitialInference") = call_python(call_python(register_inference, "crestereo-initial"), cls);
}
