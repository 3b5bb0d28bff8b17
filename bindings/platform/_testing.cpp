// zavo_camera_sdk.platform._testing: points the Linux backend's device calls at test paths.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "common/glue.hpp"
#include "zavo/platform/device_io.hpp"

namespace py = pybind11;
namespace core = zavo::platform;

PYBIND11_MODULE(_testing, m) {
    zavo::pyglue::init_module(m);
    m.doc() = "Test hooks of the platform backend.";
    m.def(
        "use_device_paths",
        [](std::string node_pattern, std::string sysfs_root) {
            // The strings arrive by value and are moved into the new object, which the shared
            // pointer keeps alive after this call. The setting stays until another call replaces
            // it.
            core::set_device_io(std::make_shared<core::SystemDeviceIo>(std::move(node_pattern), std::move(sysfs_root)));
        },
        py::arg("node_pattern"), py::arg("sysfs_root"),
        "Device nodes matching node_pattern and sysfs under sysfs_root from now on.");
    // A null pointer stands for the default device access, so no path is repeated here.
    m.def("use_system_paths", [] { core::set_device_io(nullptr); }, "Back to /dev/video* and /sys.");
}
