// zavo_camera_sdk.inference.inferences.stereo_bm: plain block matching.
#include <pybind11/pybind11.h>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "zavo/inference/stereo_bm.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace py = pybind11;
using zavo::inference::ClassicStereoInferenceBase;
using zavo::inference::StereoBMInference;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes OpenCV's plain block matcher as a backend, with its canvas variants and runtime
// controls, and registers it under its slug.
ZAVO_MODULE(stereo_bm, m) {
    m.doc() = "StereoBMInference (\"stereo-bm\"): OpenCV's plain block matcher on the CPU, the fastest backend.";
    m.attr("__all__") = py::make_tuple("StereoBMInference");
    py::object register_inference = prepare_backend_module();

    // The pre-filter types as (value, name) pairs, the values as floats.
    for (const auto& spec : StereoBMInference::specs())
        if (spec.name == "pre_filter_type") m.attr("_BM_PRE_FILTER_TYPES") = enum_values_to_python(spec);

    py::class_<StereoBMInference, ClassicStereoInferenceBase, BuiltinBackendTrampoline<StereoBMInference>, py::smart_holder> cls(
        m, "StereoBMInference",
        "The fastest classical CPU stereo: OpenCV's block matcher, no smoothness term. Every matcher parameter "
        "is a runtime control.");
    bind_canvas_backend_members<StereoBMInference>(cls, &zavo::inference::stereo_bm_variants);
    // The specs that become controls here also supply _BM_PRE_FILTER_TYPES. That lookup goes by
    // the name pre_filter_type, so the specs may be reordered, but renaming that one would leave
    // the module without the attribute.
    expose_controls(cls, StereoBMInference::specs());
    // Done after expose_controls, so the class already has its controls when it enters the
    // registry.
    m.attr("StereoBMInference") = call_python(call_python(register_inference, "stereo-bm"), cls);
}
