// zavo_camera_sdk.cameras.zavo_pellan: ZAVO_PELLAN, the 1080p-per-eye stereo family: its own
// capture-mode matrix over the very control tables of ZAVO_ORLIN.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_python_with;
using zavo::pyglue::module_attr;
using zavo::pyglue::reexport;
using namespace zavo::pyglue::cameras;

// Assembles the pellan record at import from two sources: SKUs and modes come from the core, both
// control tables from the finished ZAVO_ORLIN object. The orlin module therefore has to be loaded
// first, and a change to its controls shows up here too.
ZAVO_MODULE(zavo_pellan, m) {
    m.doc() = "The pellan camera family: SKUs and capture-mode matrix; controls shared with the orlin family.";
    m.attr("__all__") = py::make_tuple("ZAVO_PELLAN");

    m.attr("ZAVO_ORLIN") = module_attr("zavo_camera_sdk.cameras.zavo_orlin", "ZAVO_ORLIN");
    // Brings in the record types that the CameraSpec call below reads back from this module.
    reexport(m, kCameraSpecModule, {"CameraSpec", "CaptureMode"});
    m.attr("_PELLAN_LENSES") = str_tuple(zavo::cameras::pellan_lenses());
    py::list rates;
    for (double fps : zavo::cameras::pellan_mjpg_rates()) rates.append(table_number(fps));
    // Frozen into a tuple, so the published rates cannot be altered in place.
    m.attr("_MJPG_FPS") = py::tuple(rates);

    const auto& core = zavo::cameras::zavo_pellan_spec();
    py::object orlin = m.attr("ZAVO_ORLIN");
    // Passes orlin's attributes on as they are; the Windows table arrives already derived, so
    // nothing is converted a second time.
    m.attr("ZAVO_PELLAN") = call_python_with(
        m.attr("CameraSpec"), py::tuple(),
        py::dict(py::arg("skus") = str_tuple(core.skus), py::arg("modes") = mode_records(m.attr("CaptureMode"), core.modes),
                 py::arg("controls") = attr_of(orlin, "controls"),
                 py::arg("windows_controls") = attr_of(orlin, "windows_controls")));
}
