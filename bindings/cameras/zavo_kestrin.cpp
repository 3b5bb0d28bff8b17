// zavo_camera_sdk.cameras.zavo_kestrin: ZAVO_KESTRIN, built from the record types of camera_spec.
#include <pybind11/pybind11.h>

#include "cameras/_glue/camera_records.hpp"
#include "common/glue.hpp"
#include "zavo/cameras/families.hpp"

namespace py = pybind11;

// Turns the core's zavo_kestrin_spec into a Python record with family_spec while the module loads,
// and offers that single object as the public name.
ZAVO_MODULE(zavo_kestrin, m) {
    m.doc() = "The kestrin camera family: fisheye stereo modules with a 16:9 cropped readout.";
    m.attr("__all__") = py::make_tuple("ZAVO_KESTRIN");
    m.attr("ZAVO_KESTRIN") = zavo::pyglue::cameras::family_spec(zavo::cameras::zavo_kestrin_spec());
}
