// Records reported by the recorder and the pipeline: RecordingStatus, RecordingResult,
// PipelineMetrics and FramePacket.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/ndarray.hpp"
#include "common/records.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "zavo/pipeline/types.hpp"

namespace py = pybind11;
using namespace zavo;
using namespace zavo::pipeline;
using zavo::pyglue::pipeline::owned_image;
using zavo::pyglue::mat_to_array;
using zavo::pyglue::OptionalArray;
using zavo::pyglue::BoolArg;
using zavo::pyglue::bool_arg;
using zavo::pyglue::FloatArg;
using zavo::pyglue::float_arg;
using zavo::pyglue::int_arg;
using zavo::pyglue::IntArg;
using zavo::pyglue::optional_str_arg;
using zavo::pyglue::OptionalInt;
using zavo::pyglue::OptionalStr;
using zavo::pyglue::PathArg;

namespace {

// Binds four C++ records to Python: a recorder's status and result, the pipeline's metrics and its
// frame packets. The constructors take keywords, convert each value with a helper that also
// receives the field's name, and return a struct held by shared_ptr. Status, result and metrics
// are read-only and get their repr and equality from the name lists here, whereas packet fields
// can be assigned later and the packet has a short repr of its own. A path is stored twice, as
// text for the core and as the object the caller gave. The bound methods refer to the name lists,
// which must therefore outlive them.
const std::vector<const char*> kStatusFields{"is_recording", "path",       "frames_written", "bytes_written",
                                             "dropped",      "duration_s", "is_paused",      "error"};
// RecordingResult says frames and bytes where RecordingStatus says frames_written and
// bytes_written, so the two lists are not interchangeable. A field added to a record must be added
// to its list as well, or repr and equality will not take it into account.
const std::vector<const char*> kResultFields{"path", "frames", "bytes", "duration_s", "dropped", "error"};
// The sixteen names follow the order of the PipelineMetrics constructor's keywords. Each must be
// spelled like the attribute bound in the module below, because the record helpers receive a
// Python object and these names, not the C++ struct.
const std::vector<const char*> kMetricsFields{
    "camera_fps",         "inference_fps",     "camera_drops",       "output_drops",
    "camera_drops_per_s", "output_drops_per_s", "decode_p50_us",     "rectify_p50_us",
    "inference_p50_us",   "inference_p95_us",  "postprocess_p50_us", "worker_loop_p50_us",
    "worker_loop_p95_us", "inference_in_flight", "frames_skipped", "last_skip_reason"};
const std::vector<const char*> kPacketFields{"frame_number",    "pts_us",    "source_frame_idx", "left",
                                             "right",           "rectified_left", "rectified_right", "disparity",
                                             "depth",           "point_cloud",    "is_snapshot"};

// Binds one image of the packet as a readable and writable Python attribute. The member pointer
// selects the image: called with &FramePacket::depth, p.*member is p.depth in both lambdas. One
// template thus serves all the images, and they share the same conversions.
template <class Class>
void image_field(Class& cls, const char* name, cv::Mat FramePacket::*member, const char* doc) {
    // Both lambdas capture the member pointer by value, so they stay valid after the caller's
    // table is gone. The getter converts the cv::Mat at each read, so keep the returned array
    // instead of reading the attribute repeatedly in a loop. The setter uses owned_image just as
    // the constructor does, so an image assigned later is taken over in the same way as one given
    // at construction.
    cls.def_property(
        name, [member](const FramePacket& p) { return OptionalArray(mat_to_array(p.*member)); },
        [member](FramePacket& p, const OptionalArray& value) { p.*member = owned_image(value); }, doc);
}

// `path` as the recorder was given it (a pathlib.Path stays a Path); the text otherwise.
PathArg record_path(const std::shared_ptr<const void>& path_object, const std::string& path) {
    // The record holds the object as shared_ptr<const void>, which keeps Python types out of the
    // core struct. The cast back is unchecked, so whoever fills path_object must store an OwnedRef
    // there, as path_object_of does; anything else would be read as the wrong type.
    if (path_object) return PathArg(static_cast<const zavo::pyglue::OwnedRef*>(path_object.get())->get());
    // Reached when the path was given as a str, or when the record was filled without a path
    // object. The text is then the only form there is.
    return PathArg(zavo::pyglue::path_str(path));
}

// A path given to a record's constructor: kept as it is, with its file-system text beside it.
std::shared_ptr<const void> path_object_of(const py::object& path) {
    // A str needs no object beside it, because record_path can rebuild it from the text. The str
    // "clip.mkv" gives nullptr here, while Path("clip.mkv") is kept, and the path attribute then
    // returns that same Path.
    if (py::isinstance<py::str>(path)) return nullptr;
    // The pointer is made with its real type and converted to const void afterwards. shared_ptr
    // remembers the deleter of the type it was made with, so the OwnedRef is still destroyed
    // properly through the void pointer.
    return std::make_shared<const zavo::pyglue::OwnedRef>(path);
}
// Gives the text that goes into the record next to the object from path_object_of. Both must be
// called with the same argument, or the core and Python would see different paths in one record.
std::string path_text(const py::object& path) { return zavo::pyglue::path_arg(path, "path"); }

std::optional<std::int64_t> optional_index(const OptionalInt& value) {
    // None becomes an empty optional and not 0, because 0 is a real position: the first frame of a
    // recording. The constructor and the source_frame_idx setter both come through here, so they
    // accept the same values.
    if (value.is_none()) return std::nullopt;
    return int_arg<std::int64_t>(value, "source_frame_idx");
}

// Adds repr and equality to a record class whose fields are listed by name. It takes the class
// object by reference and extends it in place, which is why the classes below are named variables
// and not temporaries.
template <class T>
void record_methods(py::class_<T, std::shared_ptr<T>>& cls, const char* name, const std::vector<const char*>& fields) {
    // fields is captured by reference, so pass a list with static storage, such as the constants
    // above; a local vector would be gone when the method runs. The same holds for name, which is
    // captured as a bare pointer. Both operands of __eq__ are plain objects, so a comparison with
    // another type still reaches record_equal. pybind11 sets __hash__ to None for a class that
    // defines __eq__ without it, so these records cannot be set members or dict keys.
    cls.def("__repr__", [name, &fields](py::object self) { return zavo::pyglue::record_repr(self, name, fields); })
        .def("__eq__", [&fields](py::object a, py::object b) { return zavo::pyglue::record_equal(a, b, fields); });
}

}  // namespace

ZAVO_MODULE(types, m) {
    m.doc() = "Records reported by the recorder and the pipeline.";
    m.attr("__all__") = py::make_tuple("FramePacket", "PipelineMetrics", "RecordingResult", "RecordingStatus");

    // The holder is std::shared_ptr, matching the make_shared in the constructor and the py::cast
    // of a shared RecordingStatus in the controller's status(). Change the holder only together
    // with those places.
    py::class_<RecordingStatus, std::shared_ptr<RecordingStatus>> status(m, "RecordingStatus",
                                                                         "Snapshot of a running recorder.");
    // Arguments are keyword-only and only error may be left out. The fields have no setters, so a
    // status is a snapshot that does not change once built. path is a property with a function
    // behind it, because two members, the text and the object, stand behind one attribute.
    status
        .def(py::init([](const BoolArg& is_recording, PathArg path, const IntArg& frames_written,
                         const IntArg& bytes_written, const IntArg& dropped, const FloatArg& duration_s,
                         const BoolArg& is_paused, const OptionalStr& error) {
                 // The braces fill the struct by position, so these values must follow the
                 // declaration order of RecordingStatus, with path_object last. Exchanging two
                 // integer counters would still compile and report the wrong numbers. Braces also
                 // evaluate from left to right, so with several bad arguments the error is about
                 // the first one in this order.
                 return std::make_shared<RecordingStatus>(RecordingStatus{
                     bool_arg(is_recording, "is_recording"), path_text(path),
                     int_arg<std::int64_t>(frames_written, "frames_written"),
                     int_arg<std::int64_t>(bytes_written, "bytes_written"), int_arg<std::int64_t>(dropped, "dropped"),
                     float_arg(duration_s, "duration_s"), bool_arg(is_paused, "is_paused"),
                     optional_str_arg(error, "error"), path_object_of(path)});
             }),
             py::kw_only(), py::arg("is_recording"), py::arg("path"), py::arg("frames_written"),
             py::arg("bytes_written"), py::arg("dropped"), py::arg("duration_s"), py::arg("is_paused"),
             py::arg("error") = py::none())
        .def_readonly("is_recording", &RecordingStatus::is_recording)
        .def_property_readonly("path", [](const RecordingStatus& r) { return record_path(r.path_object, r.path); })
        .def_readonly("frames_written", &RecordingStatus::frames_written)
        .def_readonly("bytes_written", &RecordingStatus::bytes_written)
        .def_readonly("dropped", &RecordingStatus::dropped)
        .def_readonly("duration_s", &RecordingStatus::duration_s)
        .def_readonly("is_paused", &RecordingStatus::is_paused)
        .def_readonly("error", &RecordingStatus::error);
    record_methods(status, "RecordingStatus", kStatusFields);

    py::class_<RecordingResult, std::shared_ptr<RecordingResult>> result(m, "RecordingResult",
                                                                         "What a stopped recording wrote.");
    result
        .def(py::init([](PathArg path, const IntArg& frames, const IntArg& bytes, const FloatArg& duration_s,
                         const IntArg& dropped, const OptionalStr& error) {
                 // Filled by position as well, but in an order of its own: duration_s comes before
                 // dropped here, while RecordingStatus has dropped first. Do not copy the argument
                 // list from one record to the other. frames and bytes are neighbours and both
                 // 64-bit integers, so the compiler would not notice them exchanged.
                 return std::make_shared<RecordingResult>(RecordingResult{
                     path_text(path), int_arg<std::int64_t>(frames, "frames"), int_arg<std::int64_t>(bytes, "bytes"),
                     float_arg(duration_s, "duration_s"), int_arg<std::int64_t>(dropped, "dropped"),
                     optional_str_arg(error, "error"), path_object_of(path)});
             }),
             py::kw_only(), py::arg("path"), py::arg("frames"), py::arg("bytes"), py::arg("duration_s"),
             py::arg("dropped"), py::arg("error") = py::none())
        .def_property_readonly("path", [](const RecordingResult& r) { return record_path(r.path_object, r.path); })
        .def_readonly("frames", &RecordingResult::frames)
        .def_readonly("bytes", &RecordingResult::bytes)
        .def_readonly("duration_s", &RecordingResult::duration_s)
        .def_readonly("dropped", &RecordingResult::dropped)
        .def_readonly("error", &RecordingResult::error);
    record_methods(result, "RecordingResult", kResultFields);

    py::class_<PipelineMetrics, std::shared_ptr<PipelineMetrics>> metrics(m, "PipelineMetrics", R"doc(Rates, drops and stage latencies of a pipeline at one moment, as DepthPipeline.metrics gives them.

Rates are smoothed events per second. Latencies are whole microseconds: the median (p50) or
95th percentile (p95) of the newest 256 samples of a stage, 0 before the first sample. Drop
totals count since the last reset: a replay that plays again after a pause (its own pause at
the end of the file included) starts from zero. While the source is paused the pipeline reports
the record taken when it paused.)doc");
    // Fourteen keywords are required; frames_skipped defaults to 0 and last_skip_reason to None,
    // so a caller that passes only the other fourteen still gets a complete record.
    metrics.def(py::init([](const FloatArg& camera_fps, const FloatArg& inference_fps, const IntArg& camera_drops,
                            const IntArg& output_drops, const FloatArg& camera_drops_per_s,
                            const FloatArg& output_drops_per_s, const IntArg& decode_p50_us,
                            const IntArg& rectify_p50_us, const IntArg& inference_p50_us,
                            const IntArg& inference_p95_us, const IntArg& postprocess_p50_us,
                            const IntArg& worker_loop_p50_us, const IntArg& worker_loop_p95_us,
                            const IntArg& inference_in_flight, const IntArg& frames_skipped,
                            const OptionalStr& last_skip_reason) {
                    // Shortens the eleven integer fields: totals, latencies and counts all become
                    // std::int64_t. The four rates go through float_arg instead.
                    const auto count = [](const IntArg& v, const char* name) { return int_arg<std::int64_t>(v, name); };
                    // Positional again, with long runs of values of the same type, so a new metric
                    // must go in at the place the struct declares it. Each name literal has to
                    // match its py::arg and the variable beside it, as the converter gets no other
                    // hint of which field it is handling.
                    return std::make_shared<PipelineMetrics>(PipelineMetrics{
                        float_arg(camera_fps, "camera_fps"), float_arg(inference_fps, "inference_fps"),
                        count(camera_drops, "camera_drops"), count(output_drops, "output_drops"),
                        float_arg(camera_drops_per_s, "camera_drops_per_s"),
                        float_arg(output_drops_per_s, "output_drops_per_s"), count(decode_p50_us, "decode_p50_us"),
                        count(rectify_p50_us, "rectify_p50_us"), count(inference_p50_us, "inference_p50_us"),
                        count(inference_p95_us, "inference_p95_us"), count(postprocess_p50_us, "postprocess_p50_us"),
                        count(worker_loop_p50_us, "worker_loop_p50_us"), count(worker_loop_p95_us, "worker_loop_p95_us"),
                        count(inference_in_flight, "inference_in_flight"), count(frames_skipped, "frames_skipped"),
                        optional_str_arg(last_skip_reason, "last_skip_reason")});
                }),
                py::kw_only(), py::arg("camera_fps"), py::arg("inference_fps"), py::arg("camera_drops"),
                py::arg("output_drops"), py::arg("camera_drops_per_s"), py::arg("output_drops_per_s"),
                py::arg("decode_p50_us"), py::arg("rectify_p50_us"), py::arg("inference_p50_us"),
                py::arg("inference_p95_us"), py::arg("postprocess_p50_us"), py::arg("worker_loop_p50_us"),
                py::arg("worker_loop_p95_us"), py::arg("inference_in_flight"), py::arg("frames_skipped") = 0,
                py::arg("last_skip_reason") = py::none(),
                "Builds a record from every field by keyword (the pipeline's MetricsCollector makes the ones it reports).")
        .def_readonly("camera_fps", &PipelineMetrics::camera_fps,
                      "Frames per second that reached the worker from the source (smoothed rate).")
        .def_readonly("inference_fps", &PipelineMetrics::inference_fps,
                      "Depth results per second harvested from the backend (smoothed rate); 0 while no inference runs (a rectify-only backend, photo mode without a snapshot).")
        .def_readonly("camera_drops", &PipelineMetrics::camera_drops,
                      "Frames lost before the worker took them: a realtime replay or a live camera replaced a frame nobody grabbed. A total since the last reset.")
        .def_readonly("output_drops", &PipelineMetrics::output_drops,
                      "Depth packets dropped from the output queue: under output_drop_policy \"drop_oldest\" a full queue drops its oldest packet for the new one. Always 0 under \"block\". A total since the last reset.")
        .def_readonly("camera_drops_per_s", &PipelineMetrics::camera_drops_per_s,
                      "camera_drops per second (smoothed rate).")
        .def_readonly("output_drops_per_s", &PipelineMetrics::output_drops_per_s,
                      "output_drops per second (smoothed rate).")
        .def_readonly("decode_p50_us", &PipelineMetrics::decode_p50_us,
                      "Median time to decode a frame to a BGR image, in microseconds.")
        .def_readonly("rectify_p50_us", &PipelineMetrics::rectify_p50_us,
                      "Median time to rectify an eye pair onto the model canvases, in microseconds.")
        .def_readonly("inference_p50_us", &PipelineMetrics::inference_p50_us,
                      "Median time from a frame's submit to the backend until its result was harvested, in microseconds (includes the wait behind earlier frames in flight).")
        .def_readonly("inference_p95_us", &PipelineMetrics::inference_p95_us,
                      "95th percentile of the same time, in microseconds.")
        .def_readonly("postprocess_p50_us", &PipelineMetrics::postprocess_p50_us,
                      "Median time to turn a result into a packet (filters, depth, point cloud), in microseconds.")
        .def_readonly("worker_loop_p50_us", &PipelineMetrics::worker_loop_p50_us,
                      "Median time of one worker pass for a frame, from its grab to the end of its harvest, in microseconds.")
        .def_readonly("worker_loop_p95_us", &PipelineMetrics::worker_loop_p95_us,
                      "95th percentile of the same time, in microseconds.")
        .def_readonly("inference_in_flight", &PipelineMetrics::inference_in_flight,
                      "Inferences submitted and not yet harvested at the moment of the read (at most the pipeline's pipeline_depth).")
        .def_readonly("frames_skipped", &PipelineMetrics::frames_skipped,
                      "Frames of the current run that could not be used and were skipped: a payload that did not decode, or a decode_to_bgr that failed or gave an image that is not 8-bit BGR at the calibration's size. Counted since start(), also while paused.")
        .def_readonly("last_skip_reason", &PipelineMetrics::last_skip_reason,
                      "Why the latest skipped frame could not be used, naming the member that produced it (\"decode_to_bgr returned float32, the pipeline needs uint8 BGR\"); None while no frame was skipped.");
    record_methods(metrics, "PipelineMetrics", kMetricsFields);

    // The figure of 455 columns in the text follows from the canvas: a 16:9 eye at the full 512
    // columns would need 288 rows, more than the 256 there are, so the height limits the fit, and
    // 256 x 16 / 9 is 455.1, cut to 455. The remaining 57 columns lie outside the valid region and
    // are not in the packet's images.
    py::class_<FramePacket, std::shared_ptr<FramePacket>> packet(m, "FramePacket", R"doc(One output of a DepthPipeline: a frame's numbers and the images its stream gates ask for.

Each image is a NumPy array owned by the packet, or None while its stream is off
(DepthPipeline.set_stream_enabled, or the constructor's enable_* keywords): "raw" fills left and
right, "rectified" fills rectified_left and rectified_right, "disparity" fills disparity, "depth"
fills depth and "cloud" fills point_cloud. Packets of frames that run no inference (a
rectify-only backend, photo mode without an armed snapshot) carry only the raw and rectified
images.

The rectified images, disparity, depth and point cloud cover the valid region of the model
canvas, not the whole canvas: the variant "256x512" (height x width) fits a 16:9 eye into the
canvas as 256 x 455 pixels, so depth has the shape (256, 455). Invalid pixels: depth 0.0,
disparity 0 or below, point (0.0, 0.0, 0.0) (X and Y may be negative zeros).)doc");
    packet.def(py::init([](const IntArg& frame_number, const IntArg& pts_us, const OptionalInt& source_frame_idx,
                           const OptionalArray& left, const OptionalArray& right, const OptionalArray& rectified_left,
                           const OptionalArray& rectified_right, const OptionalArray& disparity, const OptionalArray& depth,
                           const OptionalArray& point_cloud, const BoolArg& is_snapshot) {
                   // Unlike the other records, the packet is default-built and filled by member
                   // name, so the struct's declaration order does not matter here. If a conversion
                   // throws part of the way, the shared_ptr frees the partly filled packet and
                   // Python gets only the exception.
                   auto p = std::make_shared<FramePacket>();
                   p->frame_number = int_arg<std::int64_t>(frame_number, "frame_number");
                   p->pts_us = int_arg<std::int64_t>(pts_us, "pts_us");
                   p->source_frame_idx = optional_index(source_frame_idx);
                   // The seven images take the same conversion, and their sizes are not compared
                   // with one another. A caller who builds a packet by hand must keep the
                   // rectified images, disparity, depth and point cloud at one height and width,
                   // as the attribute docs describe them.
                   p->left = owned_image(left);
                   p->right = owned_image(right);
                   p->rectified_left = owned_image(rectified_left);
                   p->rectified_right = owned_image(rectified_right);
                   p->disparity = owned_image(disparity);
                   p->depth = owned_image(depth);
                   p->point_cloud = owned_image(point_cloud);
                   p->is_snapshot = bool_arg(is_snapshot, "is_snapshot");
                   return p;
               }),
               py::kw_only(), py::arg("frame_number"), py::arg("pts_us"), py::arg("source_frame_idx") = py::none(),
               py::arg("left") = py::none(), py::arg("right") = py::none(), py::arg("rectified_left") = py::none(),
               py::arg("rectified_right") = py::none(), py::arg("disparity") = py::none(),
               py::arg("depth") = py::none(), py::arg("point_cloud") = py::none(), py::arg("is_snapshot") = false,
               "Builds a packet by keyword; the arrays given are copied into it (the pipeline makes the packets it emits).")
        .def_property(
            "frame_number", [](const FramePacket& p) { return IntArg(py::int_(p.frame_number)); },
            [](FramePacket& p, const IntArg& v) { p.frame_number = int_arg<std::int64_t>(v, "frame_number"); },
            "The pipeline's count of frames decoded and passed on, from 0; a seek restarts it at 0, a step does not.")
        .def_property(
            "pts_us", [](const FramePacket& p) { return IntArg(py::int_(p.pts_us)); },
            [](FramePacket& p, const IntArg& v) { p.pts_us = int_arg<std::int64_t>(v, "pts_us"); },
            "The frame's timestamp in microseconds. A live camera counts from its first frame; a replay gives the recorded time from the recording's first frame, which the file stores in whole milliseconds (a frame recorded at 66666 us replays at 67000).")
        .def_property(
            "source_frame_idx",
            [](const FramePacket& p) {
                // Tests whether the optional holds a value, not the value itself, so index 0 comes
                // back as 0 and not as None. The integer is widened to py::object so that both
                // arms of the conditional have one type.
                return OptionalInt(p.source_frame_idx ? py::object(py::int_(*p.source_frame_idx)) : py::none());
            },
            [](FramePacket& p, const OptionalInt& v) { p.source_frame_idx = optional_index(v); },
            "The frame's position in the recording (0 for its first frame) during a replay with a frame index; None for a live camera.")
        .def_property(
            "is_snapshot", [](const FramePacket& p) { return BoolArg(py::bool_(p.is_snapshot)); },
            [](FramePacket& p, const BoolArg& v) { p.is_snapshot = bool_arg(v, "is_snapshot"); },
            "True for the packet of a snapshot: an inference run while photo_mode was on, armed by DepthPipeline.trigger_snapshot().");
    // One row for each image: attribute name, struct member and docstring. The table is local to
    // the module's initialisation, which is enough because image_field captures only the member
    // pointer and the texts are string literals.
    const struct {
        const char* name;
        cv::Mat FramePacket::*member;
        const char* doc;
    } images[] = {
        {"left", &FramePacket::left,
         "The raw left eye as the source delivered it, BGR uint8 (height x width x 3), when the \"raw\" stream is on; else None."},
        {"right", &FramePacket::right,
         "The raw right eye, BGR uint8, when the \"raw\" stream is on; else None (always None for a mono source)."},
        {"rectified_left", &FramePacket::rectified_left,
         "The valid region of the rectified left canvas, BGR uint8, when the \"rectified\" stream is on; else None. It has the shape of depth and disparity."},
        {"rectified_right", &FramePacket::rectified_right,
         "The valid region of the rectified right canvas, BGR uint8, when the \"rectified\" stream is on; else None (always None for a mono source)."},
        {"disparity", &FramePacket::disparity,
         "Disparity in pixels of the model canvas, float32 (height x width of the valid region), when the \"disparity\" stream is on; else None. A value of 0 or below marks a pixel without a match."},
        {"depth", &FramePacket::depth,
         "Depth in metres, float32 (height x width of the valid region), when the \"depth\" stream is on; else None. 0.0 marks a pixel without depth. With a fisheye calibration it is the slant range along each pixel's ray."},
        {"point_cloud", &FramePacket::point_cloud,
         "Points in metres, float32 (height x width x 3: X, Y, Z in the rectified left camera's frame, X towards the right camera, Y down, Z forward), when the \"cloud\" stream is on; else None. A pixel without depth holds (0.0, 0.0, 0.0), X and Y possibly negative zeros."},
    };
    // A row added to the table gives Python the attribute only. The constructor above has its own
    // parameter, py::arg and assignment for each image and must be extended by hand.
    for (const auto& image : images) image_field(packet, image.name, image.member, image.doc);
    // The packet does not use record_methods: no __eq__ is defined, so two packets are equal only
    // when they are the same object. Comparing image fields would be awkward, since == on NumPy
    // arrays gives an array and not one truth value.
    packet.def("__repr__", [](const FramePacket& p) {
        // Leaves the images out, so printing or logging a packet converts no pixel data. The flag
        // is spelled as Python spells it: a packet can read FramePacket(frame_number=2,
        // pts_us=67000, is_snapshot=False).
        return "FramePacket(frame_number=" + std::to_string(p.frame_number) + ", pts_us=" + std::to_string(p.pts_us) +
               ", is_snapshot=" + (p.is_snapshot ? "True" : "False") + ")";
    });
}
