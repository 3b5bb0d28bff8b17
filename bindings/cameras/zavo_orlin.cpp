// zavo_camera_sdk.cameras.zavo_orlin: ZAVO_ORLIN, the orlin family spec, with its V4L2 control
// table and the Windows table derived from it by _build_windows_controls.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::module_attr;
using zavo::pyglue::reexport;
using zavo::pyglue::parking;
using namespace zavo::pyglue::cameras;

namespace {

// Builds the orlin family record at import in two passes. The first makes a CameraSpec from the
// core's SKUs, modes and controls; the second derives the Windows control table from that record's
// controls and replaces the record with a copy holding both. The derivation finds its replace
// function through the module, so the attributes must be set in the order shown.
constexpr const char* kModule = "zavo_camera_sdk.cameras.zavo_orlin";

// Drops power_line_frequency (no Windows property), converts exposure to log2 seconds with the
// module-level replace, and keeps every other entry as the same object.
py::tuple build_windows_controls(py::handle controls) {
    py::list out;
    // Holds a reference of its own to the argument while the list below is made from it.
    const auto given = py::reinterpret_borrow<py::object>(controls);
    // Walks a private list, so Python code run by the comparisons cannot change the sequence under
    // the loop.
    for (py::handle control : parking([&] { return py::list(given); })) {
        const py::object name = attr_of(control, "name");
        const auto named = [&](const char* text) {
            const py::str expected(text);
            // Comparing may run a Python __eq__ when the name is not a plain str, hence the
            // parking wrapper.
            return parking([&] { return name.equal(expected); });
        };
        if (named("power_line_frequency")) continue;
        if (named("exposure")) {
            using W = zavo::cameras::WindowsExposure;
            py::object replace = module_attr(kModule, "replace");
            // Makes a new record with only range, step, default and unit exchanged; the control
            // passed in stays as it was.
            out.append(call_python_with(replace, py::make_tuple(control),
                                        py::dict(py::arg("min") = W::min, py::arg("max") = W::max, py::arg("step") = W::step,
                                                 py::arg("default") = W::default_value, py::arg("unit") = W::unit)));
            continue;
        }
        out.append(control);
    }
    return py::tuple(out);
}

}  // namespace

ZAVO_MODULE(zavo_orlin, m) {
    m.doc() = "The orlin camera family: SKUs, capture-mode matrix, UVC control table and its Windows form.";
    m.attr("__all__") = py::make_tuple("ZAVO_ORLIN");

    // Must be in place before _build_windows_controls runs below, since that looks it up by name.
    m.attr("replace") = module_attr("dataclasses", "replace");
    reexport(m, kCameraSpecModule, {"CameraControl", "CameraSpec", "CaptureMode"});
    m.def("_build_windows_controls", &build_windows_controls, py::arg("controls"),
          "The control table as the Windows platform reports it: exposure in log2(s), no power-line frequency.");

    const auto& core = zavo::cameras::zavo_orlin_spec();
    m.attr("ZAVO_ORLIN") = call_python_with(
        m.attr("CameraSpec"), py::tuple(),
        py::dict(py::arg("skus") = str_tuple(core.skus), py::arg("modes") = mode_records(m.attr("CaptureMode"), core.modes),
                 py::arg("controls") = control_records(m.attr("CameraControl"), core.controls)));
    // The Windows table is derived from the record's own controls, so entries it does not convert
    // are the same objects in both tables.
    py::object first = m.attr("ZAVO_ORLIN");
    const py::object windows_controls = call_python(m.attr("_build_windows_controls"), attr_of(first, "controls"));
    // Rebinds the public name to the completed copy; the first record was only a step towards it.
    m.attr("ZAVO_ORLIN") =
        call_python_with(m.attr("replace"), py::make_tuple(first), py::dict(py::arg("windows_controls") = windows_controls));
}
