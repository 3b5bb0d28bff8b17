// zavo_camera_sdk.calibration.opencv_basic: the pinhole lens model ("LENSMODEL_OPENCV8").
#include <pybind11/pybind11.h>

#include "calibration/_glue/calibration_glue.hpp"
#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "zavo/calibration/opencv_basic.hpp"

namespace py = pybind11;
using zavo::calibration::Calibration;
using zavo::calibration::OpenCVBasicCalibration;
using namespace zavo::pyglue;
using namespace zavo::pyglue::calibration;

// Binds the pinhole calibration class to Python as a subclass of the shared Calibration type and
// replaces its generic control setter with one that knows a special value for rectify_alpha. A set
// call is converted from Python objects to a ControlValue first, then runs on the C++ object with
// the GIL released, and the applied value is converted back for the caller.
ZAVO_MODULE(opencv_basic, m) {
    // pybind11 refuses to define a class whose C++ base is not registered yet, so the module that
    // registers Calibration has to load before the class_ below.
    py::module_::import("zavo_camera_sdk.calibration.base");
    m.doc() = "Pinhole lens model with OpenCV's eight-coefficient rational radial-tangential distortion.";
    m.attr("__all__") = py::make_tuple("OpenCVBasicCalibration");

    py::class_<OpenCVBasicCalibration, Calibration, py::smart_holder> cls(
        m, "OpenCVBasicCalibration",
        "Pinhole lenses with coefficients k1, k2, p1, p2, k3, k4, k5, k6, stereo-rectified into row-aligned "
        "pinhole views (or undistorted, for one eye).");
    cls.def(py::init([](py::handle rectify_alpha, py::handle canvas_fit_mode) {
                // The raw pointer is handed to pybind11, whose holder then owns the object. An
                // argument left at None arrives as an empty optional, so the C++ constructor sees
                // "not given" rather than a number.
                return new OpenCVBasicCalibration(optional_float(rectify_alpha), optional_str(canvas_fit_mode, "canvas_fit_mode"));
            }),
            py::kw_only(), py::arg("rectify_alpha") = py::none(), py::arg("canvas_fit_mode") = py::none());
    cls.def(
        "control_set",
        [](py::handle self, const StrArg& key, py::handle value) {
            const std::string name = str_arg(key, "key");
            auto& c = built_self<OpenCVBasicCalibration>(self, "control_set");
            zavo::ControlValue v;
            if (name == "rectify_alpha") {
                // The host's float conversion comes first, and its own error (TypeError for an object
                // that is no number, ValueError for text that is none) propagates.
                const double f = float_of(value);

                // Exactly -1.0 skips control_value_for and goes on as it is; any other number is
                // converted by the control's own spec, as a Python float. So -1 selects the
                // default scaling, while 0.5 takes the ordinary path.
                v = f == -1.0 ? zavo::ControlValue(-1.0) : control_value_for(c.resolve_control(name), py::float_(f));
            } else {
                v = control_value_for(c.resolve_control(name), value);
            }
            // By now name and v are plain C++ values, so the lambda touches no Python object and
            // other Python threads can run during the rectification. The result becomes a Python
            // object only after the GIL is back.
            return control_value_to_python(without_gil([&] { return c.control_set(name, v); }));
        },
        py::arg("key"), py::arg("value"),
        "Sets a control and rectifies again; returns the applied value. rectify_alpha -1 (also '-1') selects "
        "the rectifier's default scaling; other values are clamped to 0..1.");
    // The class_ constructor has already bound this name in the module; the assignment replaces it
    // with what register_builtin_model returns.
    m.attr("OpenCVBasicCalibration") =
        register_builtin_model(cls, zavo::calibration::kOpenCVBasicKind, OpenCVBasicCalibration::specs(), 1);
}
