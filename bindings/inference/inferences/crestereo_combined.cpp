// zavo_camera_sdk.inference.inferences.crestereo_combined: the two-stage CREStereo exports.
#include <pybind11/pybind11.h>

#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "inference/_glue/neural_glue.hpp"
#include "zavo/inference/crestereo.hpp"

namespace py = pybind11;
using zavo::inference::CREStereoCombinedInference;
using zavo::inference::NeuralStereoInferenceBase;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes the two-stage CREStereo backend to Python: its rung tables, a metadata function and
// the class itself. The class is bound first, then given its shared neural members and class
// attributes, and finally passed through the registration decorator. The half-size members read
// state that the backend fills in while running, so they can be None.
ZAVO_MODULE(crestereo_combined, m) {
    m.doc() = "CREStereoCombinedInference (\"crestereo-combined\"): CREStereo with a half-size initial pass and a "
              "full-size refinement, twenty rungs.";
    m.attr("__all__") = py::make_tuple("CREStereoCombinedInference");
    // Comes before the class binding because pybind11 needs NeuralStereoInferenceBase registered
    // by the time class_ names it as a base.
    py::object register_inference = prepare_neural_module();
    m.attr("_VARIANTS") = rungs_to_python(CREStereoCombinedInference::rungs());
    // A frozenset, so rungs_to_python has to yield hashable items; their order is lost here,
    // unlike in _VARIANTS.
    m.attr("_WIZARD_KEYS") =
        call_python(module_attr("builtins", "frozenset"), rungs_to_python(CREStereoCombinedInference::wizard_rungs()));
    m.def(
        "_crestereo_combined_meta",
        [](int n, int h, int w) { return neural_meta_to_python(CREStereoCombinedInference::meta(n, h, w)); },
        py::arg("n"), py::arg("h"), py::arg("w"), "The selector metadata of the rung (n, (h, w)).");

    py::class_<CREStereoCombinedInference, NeuralStereoInferenceBase, BuiltinBackendTrampoline<CREStereoCombinedInference>, py::smart_holder> cls(
        m, "CREStereoCombinedInference",
        "CREStereo combined export: inputs init_left, init_right (half size), next_left, next_right (full size), "
        "raw RGB 0-255; output (1, 2, H, W), channel 0 the disparity.");
    bind_neural_backend_members<CREStereoCombinedInference>(cls, CREStereoCombinedInference::kLabel);
    cls.def_property_readonly(
           "_params_full",
           [](const CREStereoCombinedInference& self) { return blob_params_to_python(self.params_full()); },
           "Blob parameters of the full-size pair.")
        .def_property_readonly(
            "_params_half",
            [](const CREStereoCombinedInference& self) -> py::object {
                // Tested before the dereference: an empty value has nothing to convert and reaches
                // Python as None.
                if (!self.params_half()) return py::none();
                return blob_params_to_python(*self.params_half());
            },
            "Blob parameters of the half-size pair, for the canvas size in _half_canvas (None before the first "
            "preprocess).")
        .def_property_readonly("_half_canvas", [](const CREStereoCombinedInference& self) -> py::object {
            if (!self.half_canvas()) return py::none();
            return canvas_size_to_python(*self.half_canvas());
        });
    cls.attr("ARCHITECTURE_FAMILY") = CREStereoCombinedInference::kFamily;
    // The first call yields a decorator and the second applies it to the class, as
    // @register_inference("crestereo-combined") would in Python. It comes last so that the class
    // is complete when it is registered.
    m.attr("CREStereoCombinedInference") = call_python(call_python(register_inference, "crestereo-combined"), cls);
}
