// zavo_camera_sdk.calibration.opencv_basic: the pinhole lens model ("LENSMODEL_OPENCV8").
#include <pybind11/pybind11.h>

#include "calibration/calibration_glue.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "zavo/calibration/opencv_basic.hpp"

namespace py = pybind11;
using zavo::calibration::Calibration;
using zavo::calibration::OpenCVBasicCalibration;
using namespace zavo::pyglue;
using namespace zavo::pyglue::calib;

PYBIND11_MODULE(opencv_basic, m) {
    init_module(m);
    py::module_ base = py::module_::import("zavo_camera_sdk.calibration.base");
    m.doc() = "Pinhole lens model with OpenCV's eight-coefficient rational radial-tangential distortion.";

    py::class_<OpenCVBasicCalibration, Calibration, py::smart_holder> cls(
        m, "OpenCVBasicCalibration",
        "Pinhole lenses with coefficients k1, k2, p1, p2, k3, k4, k5, k6, stereo-rectified into row-aligned "
        "pinhole views (or undistorted, for one eye).");
    cls.def(py::init([](py::handle rectify_alpha, py::handle canvas_fit_mode) {
                return new OpenCVBasicCalibration(optional_float(rectify_alpha), optional_str(canvas_fit_mode, "canvas_fit_mode"));
            }),
            py::kw_only(), py::arg("rectify_alpha") = py::none(), py::arg("canvas_fit_mode") = py::none());
    cls.attr("POLYMORPHIC_NAME") = zavo::calibration::kOpenCVBasicKind;
    expose_controls(cls, {OpenCVBasicCalibration::specs()[0]});
    py::list params;
    for (const auto& spec : OpenCVBasicCalibration::specs()) params.append(py::str(spec.name));
    cls.attr("SDK_PARAMS") = py::tuple(params);
    m.attr("OpenCVBasicCalibration") = base.attr("register_calibration")(cls);
}
