// zavo_camera_sdk.cameras.zavo_orlin: ZAVO_ORLIN, the orlin family spec, with its V4L2 control
// table and the Windows table derived from it by _build_windows_controls.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;
using namespace zavo::pyglue::cameras;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.cameras.zavo_orlin";

// Drops power_line_frequency (no Windows property), converts exposure to log2 seconds with the
// module-level replace, and keeps every other entry as the same object.
py::tuple build_windows_controls(py::handle controls) {
    py::list out;
    for (py::handle control : controls) {
        if (py::object(control.attr("name")).equal(py::str("power_line_frequency"))) continue;
        if (py::object(control.attr("name")).equal(py::str("exposure"))) {
            using W = zavo::cameras::WindowsExposure;
            py::object replace = module_attr(kModule, "replace");
            out.append(replace(control, py::arg("min") = W::min, py::arg("max") = W::max, py::arg("step") = W::step,
                               py::arg("default") = W::default_value, py::arg("unit") = W::unit));
            continue;
        }
        out.append(control);
    }
    return py::tuple(out);
}

}  // namespace

PYBIND11_MODULE(zavo_orlin, m) {
    zavo::pyglue::init_module(m);
    m.doc() = "The orlin camera family: SKUs, capture-mode matrix, UVC control table and its Windows form.";
    m.attr("__all__") = py::make_tuple("ZAVO_ORLIN");

    m.attr("replace") = module_attr("dataclasses", "replace");
    py::module_ types = camera_spec_module();
    for (const char* name : {"CameraControl", "CameraSpec", "CaptureMode"}) m.attr(name) = types.attr(name);
    m.def("_build_windows_controls", &build_windows_controls, py::arg("controls"),
          "The control table as the Windows platform reports it: exposure in log2(s), no power-line frequency.");

    const auto& core = zavo::cameras::zavo_orlin_spec();
    m.attr("ZAVO_ORLIN") = m.attr("CameraSpec")(py::arg("skus") = str_tuple(core.skus),
                                                py::arg("modes") = mode_records(m.attr("CaptureMode"), core.modes),
                                                py::arg("controls") = control_records(m.attr("CameraControl"), core.controls));
    py::object first = m.attr("ZAVO_ORLIN");
    m.attr("ZAVO_ORLIN") = m.attr("replace")(
        first, py::arg("windows_controls") = m.attr("_build_windows_controls")(first.attr("controls")));
}
