#pragma once
// Conversions shared by the depth-backend modules: canvas sizes, canvas layouts, canvases and
// variant catalogues.
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

#include "common/args.hpp"
#include "common/gil.hpp"
#include "zavo/calibration/canvas_layout.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace zavo::pyglue::inference {

namespace py = pybind11;

inline constexpr const char* kInferenceBaseModule = "zavo_camera_sdk.inference.base";
inline constexpr const char* kCalibrationBaseModule = "zavo_camera_sdk.calibration.base";

// Imports what a backend module's classes need (the inference bases); returns the registry's
// register_inference.
py::object prepare_backend_module();

// A (H, W) pair of positive ints named `what` in errors: any length-2 sequence whose items are
// ints up to INT_MAX (bools count; floats do not, nor NumPy scalars unless `index_ok`, which takes
// any integer that has __index__). ValueError for anything else; an object without a length raises
// the host's TypeError.
zavo::inference::CanvasSize canvas_size_from_python(py::handle size, const char* what = "canvas_size",
                                                    bool index_ok = false);
py::tuple canvas_size_to_python(zavo::inference::CanvasSize size);

// A CanvasLayout, or any object with its seven fields.
zavo::calibration::CanvasLayout layout_from_python(py::handle layout);
py::object layout_to_python(const zavo::calibration::CanvasLayout& layout);

// A canvas for the core: a view of a C-contiguous array, empty for None.
cv::Mat canvas_from_python(py::handle canvas, const char* which);

py::dict selector_meta_to_python(const zavo::inference::SelectorMeta& meta);

// A tuple of fresh InferenceVariant records: inference_kwargs {"canvas_size": (H, W)} and
// configurations {"input_size": (H, W), "selector_meta": ...}, no model files.
py::tuple canvas_variants_to_python(const std::vector<zavo::inference::CanvasVariant>& variants);

// Binds the members common to the backends built from a canvas size alone (rectify-only and the
// classical matchers): the constructor from (H, W) (the class's trampoline under a Python subclass),
// variants() over `variants` and the class attributes. `index_ok`: the sides may be NumPy integers
// too (see canvas_size_from_python).
template <class Backend, class PyClass>
void bind_canvas_backend_members(PyClass& cls, std::vector<zavo::inference::CanvasVariant> (*variants)(),
                                 bool index_ok = true) {
    using Trampoline = typename PyClass::type_alias;
    cls.def(py::init(
                [index_ok](const CanvasSizeArg& canvas_size) {
                    return new Backend(canvas_size_from_python(canvas_size, "canvas_size", index_ok));
                },
                [index_ok](const CanvasSizeArg& canvas_size) {
                    return new Trampoline(canvas_size_from_python(canvas_size, "canvas_size", index_ok));
                }),
            py::arg("canvas_size"), "canvas_size: (H, W) of positive ints.")
        .def_static(
            "variants", [variants] { return canvas_variants_to_python(variants()); },
            "The three canvas sizes, smallest first.");
    cls.attr("LABEL") = Backend::kLabel;
    cls.attr("NEURAL") = false;
}

// set_intrinsics(fx, fy, cx, cy) of a backend: each read as a number, the call made without the GIL.
template <class Backend>
void set_intrinsics(Backend& self, const FloatArg& fx, const FloatArg& fy, const FloatArg& cx, const FloatArg& cy) {
    const double values[] = {float_arg(fx, "fx"), float_arg(fy, "fy"), float_arg(cx, "cx"), float_arg(cy, "cy")};
    without_gil([&] { self.set_intrinsics(values[0], values[1], values[2], values[3]); });
}

// The fx, fy, cx and cy keywords of set_intrinsics, passed to a Python override of it.
void call_set_intrinsics(const py::function& override, double fx, double fy, double cx, double cy);

}  // namespace zavo::pyglue::inference
