// zavo_camera_sdk.platform._select: current_backend(), the backend of the running system.
#include <pybind11/pybind11.h>

#include <string>

#include "common/glue.hpp"
#include "zavo/common/errors.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;

ZAVO_MODULE(_select, m) {
    m.doc() = "Selection of the platform backend.";
    m.def(
        "current_backend",
        []() -> py::object {
            // Read inside the call, not at import, so the choice follows the value at the time of
            // the call.
            const std::string platform = module_attr("sys", "platform").cast<std::string>();
            // A search that starts at position 0 can match only there, so this is a prefix test:
            // "linux" and "linux2" pass, "mylinux" does not.
            if (platform.rfind("linux", 0) == 0)
                return zavo::pyglue::call_python(module_attr("zavo_camera_sdk.platform.linux", "LinuxBackend"));
            // Python's repr puts the name in quotes, as in 'darwin'.
            throw zavo::NotImplementedError("no camera backend for platform " +
                                            py::repr(py::str(platform)).cast<std::string>() +
                                            " — this build captures from cameras on Linux only");
        },
        "The platform backend of the running system (a new LinuxBackend on Linux).");
}
