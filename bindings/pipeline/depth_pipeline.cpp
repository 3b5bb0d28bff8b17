// zavo_camera_sdk.pipeline.depth_pipeline: DepthPipeline and the constants the pipeline shares.
// The worker loop, the harvest, the queues and the gates live in the core; the members are bound
// by group in the area's glue, which adapts arguments, exceptions and waits (GIL released in
// slices of at most 0.1 s).
#include <pybind11/pybind11.h>

#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/depth_pipeline_glue.hpp"
#include "zavo/pipeline/depth_pipeline.hpp"
#include "zavo/pipeline/pipeline_settings.hpp"

namespace py = pybind11;
using namespace zavo::pipeline;
namespace glue = zavo::pyglue::pipeline;

// Runs once, when the module is first imported. An exception anywhere in the body, for instance
// from a module that cannot be imported, makes the import itself fail.
ZAVO_MODULE(depth_pipeline, m) {
    zavo::pyglue::define_settings(m, "DepthPipeline: a frame source and a depth backend joined by a worker thread.",
                                  kPipelineSettings);
    // Limits a star import to the class. The other names set below remain reachable as attributes
    // of the module.
    m.attr("__all__") = py::make_tuple("DepthPipeline");

    using zavo::pyglue::module_attr;
    using zavo::pyglue::reexport;
    // These two are not queueable commands and so are named by hand. The loop that follows takes
    // the rest from the command table, so a command added there appears here without a further
    // edit.
    reexport(m, "zavo_camera_sdk.pipeline.commands", {"_Command", "_InflightSlot"});
    for (const auto& names : kCommandNames) reexport(m, "zavo_camera_sdk.pipeline.commands", {names.python_class});
    // Assigned directly because the name changes: the public resolve_source_arg gets a leading
    // underscore here, whereas reexport is given a single name.
    m.attr("_resolve_source_arg") = module_attr("zavo_camera_sdk.sources", "resolve_source_arg");
    // From here on, names are taken from modules that must already provide them. One that needed
    // DepthPipeline from this module during its own import would not find it, as the class is
    // created further down.
    reexport(m, "zavo_camera_sdk.sources", {"FrameSource"});
    reexport(m, "zavo_camera_sdk._controls", {"BoolControl", "Control", "ControlOwner", "StrControl"});
    reexport(m, "zavo_camera_sdk._log_util", {"THROTTLE", "log_step"});
    reexport(m, "zavo_camera_sdk.calibration", {"Calibration"});
    reexport(m, "zavo_camera_sdk.inference", {"RectifyOnlyInference", "DepthInferenceBase"});
    reexport(m, "zavo_camera_sdk.pipeline.postprocessor", {"Postprocessor"});
    reexport(m, "zavo_camera_sdk.sources.types", {"CameraInfo", "RawFrame"});
    reexport(m, "zavo_camera_sdk.pipeline.types", {"PipelineMetrics", "RecordingResult", "RecordingStatus", "FramePacket"});
    reexport(m, "zavo_camera_sdk.filters", {"Filter", "default_filter_chain"});
    reexport(m, "zavo_camera_sdk.pipeline.metrics", {"MetricsCollector"});
    reexport(m, "zavo_camera_sdk.pipeline.recording_controller", {"RecordingController"});

    py::dict deps;
    py::list names;
    // stream_deps() and stream_names() share one index, so entry i of both describes the same
    // stream. If stream 2 depended on stream 0 alone, the dict would map the name of 2 to a
    // one-element tuple with the name of 0.
    for (std::size_t i = 0; i < kStreamCount; ++i) {
        py::list upstream;
        for (Stream s : stream_deps()[i]) upstream.append(stream_names()[s]);
        // A stream without upstream streams still gets an entry, an empty tuple, so a lookup by
        // stream name does not need a default.
        deps[py::str(stream_names()[i])] = py::tuple(upstream);
        names.append(stream_names()[i]);
    }
    // Both are Python objects built from the core's tables. Changing the dict from Python leaves
    // stream_deps() as it was, and the names tuple keeps the index order.
    m.attr("_STREAM_DEPS") = deps;
    m.attr("_STREAM_NAMES") = py::tuple(names);
    // The recording glue fetches _LOGGER by this attribute name when it logs a failed control
    // read, so a rename has to be made there too. getLogger returns the same logger for the same
    // name.
    m.attr("_LOGGER") = zavo::pyglue::call_python(module_attr("logging", "getLogger"), "zavo_camera_sdk.pipeline");

    // The class has to exist before the groups below can add to it. The text becomes its Python
    // docstring, so it should change along with the defaults and behaviour it describes.
    glue::PipelineClass cls(m, "DepthPipeline", R"doc(A frame source and a depth backend joined by a worker thread that emits FramePackets.

DepthPipeline(source=None, *, inference=None, enable_raw=False, enable_rectified=False,
              enable_disparity=False, enable_depth=True, enable_cloud=False, max_output_queue=4,
              pipeline_depth=2, output_drop_policy="drop_oldest", photo_mode=False)

  source              a frame source (MkvSource, CameraSource or a FrameSource subclass), the path
                      of a recording (replayed in real time), or None for the first connected
                      camera. It must carry a calibration.
  inference           a depth backend (as zavo_camera_sdk.inference.build_inference makes one), a
                      (backend slug, variant) pair built on the spot, such as ("sgbm", "360x640"),
                      or None for DEFAULT_INFERENCE. A variant "HxW" names the model canvas in
                      pixels, height first.
  enable_*            the stream gates at start (see set_stream_enabled): by default depth only.
  max_output_queue    how many packets wait for the program; 0 or less: no bound.
  pipeline_depth      how many inferences may be in flight at once (at least 1).
  output_drop_policy  what a full output queue does: "drop_oldest" drops the oldest waiting packet
                      for the new one (counted in metrics.output_drops), also in an every-frame
                      replay; "block" makes the worker wait until the program takes a packet (a
                      live camera or a realtime replay then drops frames at the source, counted in
                      metrics.camera_drops). Use "block" where every frame matters.
  photo_mode          run inference only for snapshots armed by trigger_snapshot().

Construction opens nothing and starts no thread. start() warms the backend up, opens the source
and starts the worker "zavo-pipeline-worker"; stop() ends it. A with block does both. One
pipeline serves one source: a new source means a new pipeline.

Packets come from get(timeout), get_snapshot(timeout) or iteration. The worker does not end at
the end of a replay: it waits for more frames (a seek or a step may bring some). get(timeout)
then returns None once its time-out has passed, and `for packet in pipe:` waits for ever after
the last frame. To stop at the end of a recording, stop at its last frame: packet.source_frame_idx
is the frame's position in the recording, which has len(source._frame_pts) frames once start()
has opened the source (the list is empty before). A realtime
replay also pauses itself at the end of the file (is_paused turns True).

Units: depth and point clouds in metres, disparity in canvas pixels, times in microseconds
(pts_us) or nanoseconds (*_ns). Controls, stream gates and calibration can be changed from any
thread while the pipeline runs; the change is applied by the worker between two frames.)doc");
    // Each group adds its members to the same class object. A method name defined in two groups
    // would become a pybind11 overload set, tried in order of definition, and the later one would
    // not replace the earlier.
    glue::bind_construction(cls);
    // Also receives the module, unlike the other groups, which get the class alone.
    glue::bind_lifecycle(m, cls);
    glue::bind_commands(cls);
    glue::bind_stream_gates(cls);
    glue::bind_calibration(cls);
    glue::bind_introspection(cls);
    glue::bind_navigation(cls);
    // Binding registers the recording functions without running them. They look up the source and
    // the controller when called, so neither has to exist during import.
    glue::bind_recording(cls);
}
