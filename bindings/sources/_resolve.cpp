// zavo_camera_sdk.sources._resolve: resolve_source_arg, which turns the pipeline's `source`
// argument into a frame source.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/trampoline.hpp"
#include "common/glue.hpp"
#include "zavo/common/errors.hpp"

namespace py = pybind11;
using zavo::pyglue::call_python;

ZAVO_TYPED_OBJECT(FrameSourceResult, "zavo_camera_sdk.sources.base.FrameSource")
using zavo::pyglue::FrameSourceResult;

namespace {

// The tests run in a fixed order: a FrameSource instance comes first, so a source that is also
// path-like passes through unchanged, then a path, then None, and whatever is left is a TypeError.
// The Python classes are looked up by name in the branch that needs them, so a path never touches
// the camera modules.
FrameSourceResult resolve_source_arg(const zavo::pyglue::SourceArg& source) {
    py::object frame_source = zavo::pyglue::module_attr("zavo_camera_sdk.sources.base", "FrameSource");
    if (py::isinstance(source, frame_source)) return FrameSourceResult(source);
    if (py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source) ||
        py::isinstance(source, zavo::pyglue::module_attr("os", "PathLike"))) {
        // The path object is handed on unconverted; only the replay mode is fixed here, by
        // keyword.
        py::object mkv = zavo::pyglue::module_attr("zavo_camera_sdk.sources.mkv_source", "MkvSource");
        return FrameSourceResult(
            zavo::pyglue::call_python_with(mkv, py::make_tuple(source), py::dict(py::arg("replay_mode") = "realtime")));
    }
    if (source.is_none()) {
        // find_spec locates the module without running it and gives None when it does not exist.
        // That turns a build without live capture into a readable error, while an import error
        // inside an existing module still surfaces as itself further down.
        py::object find_spec = zavo::pyglue::module_attr("importlib.util", "find_spec");
        if (call_python(find_spec, "zavo_camera_sdk.sources.camera_source").is_none()) {
            throw zavo::RuntimeError(
                "source=None means the first connected camera, but this build has no live camera source "
                "(zavo_camera_sdk.sources.camera_source); pass a recording path or a FrameSource instead");
        }
        py::object camera = call_python(zavo::pyglue::module_attr("zavo_camera_sdk.cameras", "get_first_connected_zavo_camera"));
        return FrameSourceResult(call_python(zavo::pyglue::module_attr("zavo_camera_sdk.sources.camera_source", "CameraSource"), camera));
    }
    throw zavo::TypeError("source must be a FrameSource, a recording path (str, bytes or os.PathLike) or None; got " +
                          zavo::pyglue::type_name(source));
}

}  // namespace

ZAVO_MODULE(_resolve, m) {
    m.doc() = "resolve_source_arg: the pipeline's source argument as a frame source.";
    m.def("resolve_source_arg", &resolve_source_arg, py::arg("source"),
          "A FrameSource as it is; a path (str, bytes or os.PathLike) as a realtime MkvSource; None as the first "
          "connected camera.");
}
