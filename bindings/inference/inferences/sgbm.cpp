// zavo_camera_sdk.inference.inferences.sgbm: semi-global block matching.
#include <pybind11/pybind11.h>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "inference/_glue/depth_inference_trampoline.hpp"
#include "zavo/inference/sgbm.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace py = pybind11;
using zavo::inference::ClassicStereoInferenceBase;
using zavo::inference::SgbmInference;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

// Publishes OpenCV's semi-global matcher as a backend, with its canvas variants and runtime
// controls, and registers it under its slug.
ZAVO_MODULE(sgbm, m) {
    m.doc() = "SgbmInference (\"sgbm\"): OpenCV's semi-global block matcher on the CPU.";
    m.attr("__all__") = py::make_tuple("SgbmInference");
    py::object register_inference = prepare_backend_module();

    // The matcher modes as (value, name) pairs, the values as floats.
    m.attr("_SGBM_MODES") = enum_values_to_python(SgbmInference::specs().back());

    // The automatic penalties grow with the block area: at block_size 5, zeros stand for P1 = 8 *
    // 25 = 200 and P2 = 32 * 25 = 800.
    py::class_<SgbmInference, ClassicStereoInferenceBase, BuiltinBackendTrampoline<SgbmInference>, py::smart_holder> cls(
        m, "SgbmInference",
        "Classical CPU stereo with OpenCV's semi-global block matcher. Every matcher parameter is a runtime "
        "control; P1 and P2 at 0 select 8·block_size² and 32·block_size², and P2 always exceeds P1.");
    bind_canvas_backend_members<SgbmInference>(cls, &zavo::inference::sgbm_variants);
    // The same specs also feed _SGBM_MODES, which takes the last entry, so the mode spec has to
    // stay at the end of the list.
    expose_controls(cls, SgbmInference::specs());
    m.attr("SgbmInference") = call_python(call_python(register_inference, "sgbm"), cls);
}
