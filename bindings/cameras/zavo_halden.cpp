// zavo_camera_sdk.cameras.zavo_halden: ZAVO_HALDEN, built from the record types of camera_spec.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;

// Publishes the family's record, built once at import by family_spec from the core's
// zavo_halden_spec, so importers share one Python object.
ZAVO_MODULE(zavo_halden, m) {
    m.doc() = "The halden camera family: wide-baseline outdoor stereo cameras, 1080p per eye.";
    m.attr("__all__") = py::make_tuple("ZAVO_HALDEN");
    m.attr("ZAVO_HALDEN") = zavo::pyglue::cameras::family_spec(zavo::cameras::zavo_halden_spec());
}
