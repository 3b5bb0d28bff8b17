// zavo_camera_sdk.cameras.zavo_tirso: ZAVO_TIRSO, built from the record types of camera_spec.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;

// Exposes a single ready-made record: family_spec converts the core's zavo_tirso_spec during
// import, and later imports get the same object from the loaded module.
ZAVO_MODULE(zavo_tirso, m) {
    m.doc() = "The tirso camera family: compact short-baseline stereo modules.";
    m.attr("__all__") = py::make_tuple("ZAVO_TIRSO");
    m.attr("ZAVO_TIRSO") = zavo::pyglue::cameras::family_spec(zavo::cameras::zavo_tirso_spec());
}
