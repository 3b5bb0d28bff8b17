// zavo_camera_sdk.inference.inferences.stereo_bm: plain block matching.
#include <pybind11/pybind11.h>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "zavo/inference/stereo_bm.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace py = pybind11;
using zavo::inference::ClassicStereoInferenceBase;
using zavo::inference::StereoBMInference;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

PYBIND11_MODULE(stereo_bm, m) {
    init_module(m);
    m.doc() = "StereoBMInference (\"stereo-bm\"): OpenCV's plain block matcher on the CPU, the fastest backend.";
    m.attr("__all__") = py::make_tuple("StereoBMInference");
    py::module_::import(kInferenceBaseModule);
    py::module_ registry = py::module_::import("zavo_camera_sdk.inference.registry");

    // The pre-filter types as (value, name) pairs, the values as floats.
    py::list types;
    for (const auto& spec : StereoBMInference::specs()) {
        if (spec.name != "pre_filter_type") continue;
        for (const auto& [value, name] : spec.enum_values) types.append(py::make_tuple(control_value_to_python(value), name));
    }
    m.attr("_BM_PRE_FILTER_TYPES") = py::tuple(types);

    py::class_<StereoBMInference, ClassicStereoInferenceBase, py::smart_holder> cls(
        m, "StereoBMInference",
        "The fastest classical CPU stereo: OpenCV's block matcher, no smoothness term. Every matcher parameter "
        "is a runtime control.");
    cls.def(py::init([](py::object canvas_size) {
                return std::make_unique<StereoBMInference>(canvas_size_from_python(canvas_size));
            }),
            py::arg("canvas_size"), "canvas_size: (H, W) of positive ints.")
        .def_static(
            "variants", [] { return canvas_variants_to_python(zavo::inference::stereo_bm_variants()); },
            "The three canvas sizes, smallest first.");
    expose_controls(cls, StereoBMInference::specs());
    cls.attr("LABEL") = StereoBMInference::kLabel;
    cls.attr("NEURAL") = false;
    m.attr("StereoBMInference") = registry.attr("register_inference")("stereo-bm")(cls);
}
