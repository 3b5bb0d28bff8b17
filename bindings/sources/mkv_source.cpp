// zavo_camera_sdk.sources.mkv_source: MkvSource, replay of a kit recording as a frame source, and
// the recording reader functions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "common/thread_glue.hpp"
#include "common/trampoline.hpp"
#include "sources/_glue/frame_source_trampoline.hpp"
#include "sources/_glue/source_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/mkv/demuxer.hpp"
#include "zavo/sources/mkv_source.hpp"
#include "zavo/sources/recording_reader.hpp"

namespace py = pybind11;
using zavo::mkv::Demuxer;
using zavo::sources::MkvSource;
namespace glue = zavo::pyglue::sources;
using zavo::pyglue::BoolArg;
using zavo::pyglue::CameraControlList;
using zavo::pyglue::CameraInfoResult;
using zavo::pyglue::FanoutCallbackArg;
using zavo::pyglue::FloatArg;
using zavo::pyglue::OptionalCalibration;
using zavo::pyglue::OptionalCameraInfo;
using zavo::pyglue::OptionalJsonDict;
using zavo::pyglue::OptionalRawFrame;
using zavo::pyglue::PathArg;
using zavo::pyglue::StrArg;
using zavo::pyglue::TimeoutArg;

namespace {

// Must equal the name under which Python imports this module, since the settings are looked up
// through it.
constexpr const char* kModuleName = "zavo_camera_sdk.sources.mkv_source";

// Reads the attribute from the Python module on every call, so a value assigned to the module at
// run time takes effect at the next use. The GIL must be held.
double module_seconds(const zavo::ModuleSetting& setting) {
    return zavo::pyglue::from_python<double>(zavo::pyglue::module_attr(kModuleName, setting.name));
}

// Collects the three limits into plain doubles that the source can use without the GIL. Called for
// a new source and again on each open().
zavo::sources::MkvTimeouts timeouts_from_module() {
    zavo::sources::MkvTimeouts t;
    t.pump_join_s = module_seconds(zavo::sources::kMkvPumpJoin);
    t.pause_poll_s = module_seconds(zavo::sources::kMkvPausePoll);
    t.max_pace_sleep_s = module_seconds(zavo::sources::kMkvMaxPaceSleep);
    return t;
}

// The MkvSource that Python creates. Dropping it closes it as close() does: the pump is stopped and
// joined with the GIL released (it may be waiting for the GIL to call a fan-out callback) within
// _PUMP_JOIN_S, and abandoned if it does not end; dropped on the pump itself, it does not wait.
class MkvSourceClosingOnDrop : public MkvSource {
public:
    using MkvSource::MkvSource;
    // When this destructor runs, any part derived from this class is already gone, so close()
    // resolves to the C++ implementation and not to a Python override.
    ~MkvSourceClosingOnDrop() override {
        try {
            zavo::pyglue::without_gil([&] { close(); });
        } catch (...) {
            // An exception that left a destructor would terminate the process, so a failed close
            // is logged and dropped.
            zavo::sources::mkv_source_logger().exception(zavo::log::ERROR, std::current_exception(),
                                                         "MkvSource: close on drop failed");
        }
    }
};

// An MkvSource under a Python subclass: the pipeline calls the subclass's overrides.
using MkvSourceTrampoline = glue::BuiltinSourceTrampoline<MkvSourceClosingOnDrop, MkvSource>;

// An open demuxer container for the reader functions.
struct Container {
    // Sole owner of the demuxer, which makes Container movable but not copyable. Closing leaves
    // the pointer set, so a closed container is recognised through is_open().
    std::unique_ptr<Demuxer> demuxer;
    Demuxer& get() {
        // Python can keep the container after close() or after its with block; a later read then
        // raises ValueError instead of reaching a closed demuxer.
        if (!demuxer || !demuxer->is_open()) throw zavo::ValueError("container is closed");
        return *demuxer;
    }
};

// Every path the OS can open: str (surrogate escapes too), bytes, os.PathLike; a NUL is refused.
std::string path_text(const py::object& path) { return zavo::pyglue::path_arg(path, "path"); }

// The source of the exact class (Made = MkvSourceClosingOnDrop) or of a Python subclass
// (Made = MkvSourceTrampoline).
template <class Made>
Made* make_source(const PathArg& path, const StrArg& replay_mode, const BoolArg& loop, const BoolArg& build_frame_index) {
    // Tests the type only, so that a value such as 3 or None gets the message listing the valid
    // modes. The text of a string is not compared with that list here.
    if (!py::isinstance<py::str>(replay_mode)) {
        throw zavo::ValueError("replay_mode must be one of " + zavo::py_repr_str_tuple(zavo::sources::valid_replay_modes()) +
                               "; got " + zavo::pyglue::repr_of(replay_mode));
    }
    // Every argument becomes a C++ value while the GIL is held, because the lambda below runs
    // without it and must not touch Python objects. The order also decides which error is reported
    // when several arguments are bad: replay_mode, then path, loop and build_frame_index.
    const std::string mode = zavo::pyglue::str_arg(replay_mode, "replay_mode");
    const std::string text = path_text(path);
    const bool loop_flag = zavo::pyglue::bool_arg(loop, "loop");
    const bool index_flag = zavo::pyglue::bool_arg(build_frame_index, "build_frame_index");
    const auto timeouts = timeouts_from_module();
    // The constructor reads from the recording, so other Python threads may run meanwhile. The raw
    // pointer passes to pybind11, which takes ownership of the new source.
    return zavo::pyglue::without_gil([&] {
        return new Made(text, mode, loop_flag, index_flag, glue::lazy_calibration_builder(), timeouts);
    });
}

// The Python thread object of the running pump (threads of the kit are Python threads), or None.
py::object pump_thread(MkvSource& source) {
    // Without a running pump, as in every-frame mode, no thread object is looked up and the result
    // is None.
    return source.pump_alive() ? zavo::pyglue::python_thread(source.pump_thread()) : py::none();
}

// None waits without limit, as an infinite time-out does; 0 or less does not wait.
OptionalRawFrame grab(MkvSource& source, const TimeoutArg& timeout) {
    // Converted first, since a bad time-out has to raise while the GIL is held and the wait below
    // uses only the native value.
    const auto wait = zavo::pyglue::timeout_arg(timeout, "timeout");
    // The pump may need the GIL for fan-out callbacks, so waiting with it held could block the
    // very thread that delivers the frame. The signal check is handed in so that a long or
    // unlimited wait can still react to Ctrl-C.
    const zavo::RawFramePtr frame = zavo::pyglue::without_gil([&] {
        return source.grab(wait, zavo::pyglue::check_signals_without_gil);
    });
    // Building the Python frame needs the GIL, so it happens after the released section has ended.
    return OptionalRawFrame(glue::frame_to_py(frame));
}

// A number of microseconds. An integer target too large for a double is as far out of range as an
// infinite one: both go to the first or the last frame.
void seek_relative_us(MkvSource& source, const FloatArg& pts_us) {
    double target = 0.0;
    // In Python bool is a subclass of int, so PyLong_Check accepts True as well; the second test
    // sends it to float_arg with the other non-integers.
    if (PyLong_Check(pts_us.ptr()) && !PyBool_Check(pts_us.ptr())) {
        target = PyLong_AsDouble(pts_us.ptr());
        // PyLong_AsDouble returns -1.0 for a failure and also for the valid target -1, so only a
        // pending Python error tells the two apart.
        if (target == -1.0 && PyErr_Occurred()) {
            // Only overflow has a meaning as a seek target; any other error goes on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            // The pending error must be cleared before the comparison below, because Python calls
            // must not be made with an exception set.
            PyErr_Clear();
            // The sign is taken from the Python integer, which has no size limit: 10**400 becomes
            // plus infinity and -10**400 minus infinity.
            target = py::reinterpret_borrow<py::int_>(pts_us) < py::int_(0) ? -std::numeric_limits<double>::infinity()
                                                                            : std::numeric_limits<double>::infinity();
        }
    } else {
        target = zavo::pyglue::float_arg(pts_us, "pts_us");
    }
    // target is a plain double by now, so the seek can run without the GIL and does not hold up a
    // pump that waits for it.
    zavo::pyglue::without_gil([&] { source.seek_relative_us(target); });
}

void remove_fanout(MkvSource& source, const FanoutCallbackArg& cb) {
    // add_fanout wraps cb in a new PythonFanoutCallback each time, so wrapping it again would give
    // a different pointer. The registered pointer is searched for instead, and nothing happens
    // when there is none.
    if (auto registered = glue::find_fanout(source.fanout_callbacks(), cb)) source.remove_fanout(registered);
}

// The values recorded at the replay position.
CameraControlList list_camera_controls(MkvSource& source) {
    // Before any info exists there is no SKU either, and nullopt is passed on in its place.
    const auto info = source.last_info();
    return CameraControlList(glue::controls_with_values(info ? info->sku : std::nullopt, [&](py::handle control) -> py::object {
        // Evaluated inside the callback, so each value comes from the state at the moment its
        // control is looked up.
        const auto state = source.current_camera_state();
        // With no recorded state, or a state that is not a JSON object, the control's value is
        // None.
        if (!state || !state->is_object()) return py::none();
        const zavo::Json* entry = state->find(zavo::pyglue::str_of(zavo::pyglue::attr_of(control, "name")));
        // A control missing from the recorded state and one stored as JSON null look the same to
        // Python: both give None.
        return entry && !entry->is_null() ? zavo::pyglue::from_json(*entry) : py::object(py::none());
    }));
}

py::dict read_subtitle_tracks(Container& container, const std::vector<std::string>& titles) {
    // The demux pass can be long, so it runs without the GIL; titles already holds C++ strings. A
    // closed container raises its ValueError from inside the lambda, through container.get().
    const zavo::sources::Histories histories =
        zavo::pyglue::without_gil([&] { return zavo::sources::read_subtitle_tracks(container.get(), titles); });
    // Python objects are created only from here on, when the GIL is held again.
    py::dict out;
    for (const auto& [title, history] : histories) out[py::str(title)] = glue::history_to_py(history);
    return out;
}

py::dict read_attachment_blobs(Container& container) {
    py::dict out;
    for (const auto& [name, data] : zavo::sources::read_attachment_blobs(container.get())) {
        // The length is passed explicitly, so zero bytes inside an attachment are kept, and the
        // bytes object takes its own copy of the data.
        out[py::str(name)] = py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    }
    return out;
}

py::object parse_attachment_json(const py::dict& blobs, const std::string& filename) {
    std::map<std::string, std::vector<std::uint8_t>> native;
    // Only the requested attachment is copied into the native map, which spares copying large
    // blobs that are not parsed. When the name is absent the map stays empty and the parser finds
    // nothing to decode.
    if (blobs.contains(filename)) {
        // std::string serves as a byte buffer here; the content is not checked or decoded as text
        // at this point.
        const std::string data = py::bytes(blobs[py::str(filename)]).cast<std::string>();
        native[filename].assign(data.begin(), data.end());
    }
    const auto parsed = zavo::sources::parse_attachment_json(native, filename);
    if (!parsed) return py::none();
    return zavo::pyglue::from_json(*parsed);
}

}  // namespace

ZAVO_MODULE(mkv_source, m) {
    glue::init_source_module(m, zavo::sources::mkv_source_logger());
    // module_seconds() reads the time-outs back as attributes of this module, so they have to be
    // defined before a source is created.
    zavo::pyglue::define_settings(m, "MkvSource: replay of a kit recording as a frame source (realtime or every frame).",
                                  zavo::sources::kMkvSourceSettings);
    m.attr("__all__") = py::make_tuple("MkvSource");
    m.attr("log_once") = zavo::pyglue::module_attr("zavo_camera_sdk._log_util", "log_once");
    // Built from the same list that make_source quotes in its error message, so the Python tuple
    // and the message agree.
    py::tuple modes(zavo::sources::valid_replay_modes().size());
    for (std::size_t i = 0; i < zavo::sources::valid_replay_modes().size(); ++i) modes[i] = py::str(zavo::sources::valid_replay_modes()[i]);
    m.attr("_VALID_REPLAY_MODES") = modes;

    py::class_<Container>(m, "_Container", "An open recording for the reader functions.")
        .def(py::init([](const py::object& path) {
                 // The path is converted with the GIL held, then the file is opened without it.
                 // The factory returns the Container by value and pybind11 moves it into the
                 // Python object.
                 const std::string text = path_text(path);
                 return zavo::pyglue::without_gil([&] { return Container{std::make_unique<Demuxer>(text)}; });
             }),
             py::arg("path"))
        .def("close", [](Container& c) { if (c.demuxer) c.demuxer->close(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Container& c, py::args) { if (c.demuxer) c.demuxer->close(); });

    // pybind11 converts titles to a vector of strings before the function runs. A bare string is
    // refused with a TypeError rather than split into characters, so a single title still needs a
    // list.
    m.def("_read_subtitle_tracks", &read_subtitle_tracks, py::arg("container"), py::arg("titles"),
          "Titled JSON subtitle tracks as {title: [(rel_us, payload), ...]} in file order (one demux pass).");
    m.def("_read_attachment_blobs", &read_attachment_blobs, py::arg("container"), "Attachment name -> bytes.");
    // Works on a dict such as _read_attachment_blobs returns, not on the container, so several
    // attachments can be parsed from one read and after the container is closed.
    m.def("_parse_attachment_json", &parse_attachment_json, py::arg("blobs"), py::arg("filename"),
          "The decoded JSON of one attachment; None when absent or malformed.");

    // FrameSource must already be registered, because pybind11 refuses to define a class whose
    // base it does not know. Of the two factories given to init, pybind11 uses the first for
    // MkvSource itself and the second for a Python subclass, so only subclasses get the trampoline
    // and pay for its lookups.
    py::class_<MkvSource, zavo::sources::FrameSource, MkvSourceTrampoline, py::smart_holder>(
        m, "MkvSource",
        "Replays a recording made by the kit's MkvRecorder as a frame source.\n\n"
        "MkvSource(path, replay_mode=\"realtime\", loop=False, build_frame_index=True)\n\n"
        "\"realtime\" replays at the recorded speed on the pump thread \"zavo-mkv-pump\": every frame goes to the "
        "fan-out callbacks, and grab() returns the newest one (frames nobody took count as drops). "
        "\"every_frame\" starts no thread: each grab() demuxes the next frame, so the source drops none, and the "
        "fan-out is not called. Whether a DepthPipeline then delivers every frame is decided by its "
        "output_drop_policy: the default \"drop_oldest\" drops packets the program has not taken when its output "
        "queue is full; \"block\" delivers every one.\n\n"
        "Timestamps (RawFrame.pts_us) are microseconds from the recording's first frame, stored in whole "
        "milliseconds: a frame recorded at 66666 us replays at 67000. A DepthPipeline does not end at the end of "
        "the file; see DepthPipeline's help for stopping at the last frame.\n\n"
        "At the end of the file a realtime replay with loop=False pauses itself: is_paused turns True and grab() "
        "waits out its time-out and returns None. resume() "
        "alone brings no further frame; a seek or a step shows the frame at the new position (one frame while "
        "still paused, playing on after resume()). With loop=True it starts again at the first frame, without "
        "a pacing delay; sequence numbers keep counting. An every-frame replay returns None from grab() at the "
        "end of the file, or the first frame again with loop=True.")
        .def(py::init(&make_source<MkvSourceClosingOnDrop>, &make_source<MkvSourceTrampoline>), py::arg("path"), py::arg("replay_mode") = "realtime", py::arg("loop") = false,
             py::arg("build_frame_index") = true,
             "Reads the recording's calibration at once (a file that cannot be read is reported when a pipeline is "
             "built on it or at open()); replay_mode \"realtime\" or \"every_frame\"; loop=True starts again at "
             "the first frame at the end; build_frame_index=False skips the frame index (no steps, no "
             "source_frame_idx).")
        .def("open",
             [](MkvSource& s) {
                 // Read again here so that settings changed on the module since construction, or
                 // since the last open(), apply to this run. It comes before open() because that
                 // starts the pump.
                 s.set_timeouts(timeouts_from_module());
                 // Opening may scan the whole recording for the frame index, so it runs without
                 // the GIL and is given the signal check to stay interruptible.
                 const zavo::sources::CameraInfo info =
                     zavo::pyglue::without_gil([&] { return s.open(zavo::pyglue::check_signals_without_gil); });
                 // The conversion creates Python objects and therefore stays outside the released
                 // section.
                 return CameraInfoResult(glue::info_to_py(info));
             },
             "Opens the recording (tags, histories, frame index), starts the pump in realtime mode and returns the "
             "CameraInfo. A second call starts again from a clean state.")
        .def("close",
             [](MkvSource& s) {
                 // Fetched while the GIL is held and passed explicitly, so a join limit changed
                 // after open() is the one that counts.
                 const double join = module_seconds(zavo::sources::kMkvPumpJoin);
                 // The pump may be waiting for the GIL to finish a fan-out callback; joining it
                 // with the GIL held would keep it from ending until the limit ran out.
                 zavo::pyglue::without_gil([&] { s.close(join, zavo::pyglue::check_signals_without_gil); });
             },
             ("Stops the pump (joined for at most " + zavo::pyglue::setting_text(zavo::sources::kMkvPumpJoin) +
              ") and releases the recording; any number of times.")
                 .c_str())
        .def("grab", &grab, py::arg("timeout") = 1.0,
             "The next frame, or None: realtime mode waits up to `timeout` seconds for the newest frame (None or an "
             "infinite time-out: no limit; 0 or less: no wait; NaN is a ValueError); every-frame mode demuxes the "
             "next one.")
        .def("get_pump_stats",
             [](MkvSource& s) {
                 // Fetched once into a local because the counts cover the time since the last
                 // call: a second call for the dropped field would already refer to a new, empty
                 // interval.
                 const auto stats = s.get_pump_stats();
                 return py::make_tuple(stats.grabbed, stats.dropped);
             },
             "(grabbed, dropped) frames since the last call: dropped counts realtime frames replaced before anybody "
             "took them. Always (1, 0) in every-frame mode.")
        .def("add_fanout",
             [](MkvSource& s, const FanoutCallbackArg& cb) { s.add_fanout(std::make_shared<glue::PythonFanoutCallback>(cb)); },
             py::arg("cb"),
             "Registers cb(raw_frame), called on the pump thread with every frame of a realtime replay (never in "
             "every-frame mode); an exception it raises is logged and the next callback still runs.")
        .def("remove_fanout", &remove_fanout, py::arg("cb"), "Unregisters one registration of cb; unknown cb: nothing.")
        .def("pause", &MkvSource::pause, "Pauses the replay: grab() gives no frame until resume(), a seek or a step.")
        .def("resume", &MkvSource::resume, "Plays on from the current position after a pause.")
        .def("seek_relative_us", &seek_relative_us, py::arg("pts_us"),
             "Moves to a point of the recording's timeline (microseconds from its first frame); a paused replay "
             "shows one frame there, and steps go on from there. A target before the start or past the end "
             "(any size, infinities too) goes to the first or the last frame; NaN is a ValueError. A move the "
             "demuxer refuses is logged as \"seek failed\" and changes nothing.")
        .def("step_one_forward", zavo::pyglue::releasing_gil(&MkvSource::step_one_forward),
             "One frame forward through the frame index (needs build_frame_index=True).")
        .def("step_one_backward", zavo::pyglue::releasing_gil(&MkvSource::step_one_backward),
             "One frame back through the frame index (needs build_frame_index=True).")
        .def("list_camera_controls", &list_camera_controls,
             "The camera's platform controls with the values recorded at the replay position; [] without a known "
             "SKU.")
        .def_property_readonly("is_live", [](MkvSource&) { return false; }, "Always False: a replay.")
        .def_property_readonly("is_seekable", [](MkvSource&) { return true; }, "Always True.")
        .def_property_readonly("is_pausable", [](MkvSource&) { return true; }, "Always True.")
        // The replay's own values (qualified calls): a subclass's override reaches the core through the
        // trampoline, and its super() reads these.
        .def_property_readonly("is_paused", [](MkvSource& s) { return s.MkvSource::is_paused(); },
                               "True after pause(), and when a realtime replay paused itself at the end of the file.")
        .def_property_readonly("fourcc", [](MkvSource& s) { return s.MkvSource::fourcc(); },
                               "The recorded frames' pixel format: \"MJPG\" (JPEG) or \"YUYV\"; \"MJPG\" before open(). "
                               "Another codec is reported by its name (such as \"H264\") and refused by open().")
        .def_property_readonly("mode_slug", [](MkvSource& s) { return s.MkvSource::mode_slug(); },
                               "The recorded capture mode, such as \"1280x720@30/MJPG/stereo\" (per-eye size); None "
                               "when the recording names none.")
        .def_property_readonly(
            "is_mono",
            [](MkvSource& s) {
                // "1280x720@30/MJPG/stereo" gives False and a slug with another ending gives True.
                // A missing or empty slug also gives False, so an unknown mode is not reported as
                // mono.
                const auto slug = s.MkvSource::mode_slug();
                return slug && !slug->empty() && !slug->ends_with("/stereo");
            },
            "True when the recorded capture mode is not stereo: each frame holds one eye. Known from construction.")
        .def_property_readonly("base_calibration", [](MkvSource& s) { return OptionalCalibration(glue::calibration_to_py(s.MkvSource::base_calibration())); },
                               "The calibration stored with the recording (a Calibration), or None when the file has "
                               "none or could not be read.")
        .def_property_readonly("active_calibration",
                               [](MkvSource& s) { return OptionalCalibration(glue::calibration_to_py(s.MkvSource::active_calibration())); },
                               "The calibration in force at the replay position: the base calibration with the "
                               "recorded calibration changes up to there.")
        .def_property_readonly("duration_us", [](MkvSource& s) { return s.MkvSource::duration_us().value_or(0); },
                               "The recording's length in microseconds, known from construction; 0 when the file gives none.")
        .def_property_readonly("t0_monotonic_ns", [](MkvSource& s) { return s.MkvSource::t0_monotonic_ns().value_or(0); },
                               "The recording camera's CLOCK_MONOTONIC time in nanoseconds of pts_us 0; 0 before "
                               "open() or when the file has none.")
        .def_property_readonly("t0_utc_ns", [](MkvSource& s) { return s.MkvSource::t0_utc_ns().value_or(0); },
                               "The UTC time in nanoseconds (since the Unix epoch) at which the first frame was "
                               "written; 0 before open() or when the file has none.")
        .def_property_readonly("clock_domain", &MkvSource::clock_domain,
                               "The clock of the recorded timestamps, \"linux_monotonic\" unless the file names another.")
        .def_property_readonly("camera_controls_snapshot",
                               [](MkvSource& s) { return OptionalJsonDict(glue::json_or_none(s.camera_controls_snapshot())); },
                               "The camera controls recorded at the start (a dict of name to value), or None.")
        // Internal state, read by the pipeline and by tests.
        .def_property_readonly("_path", [](MkvSource& s) { return zavo::pyglue::path_str(s.path()); })
        .def_property_readonly("_replay_mode", &MkvSource::replay_mode)
        .def_property_readonly("_loop", &MkvSource::loop)
        .def_property_readonly("_build_frame_index", &MkvSource::build_frame_index)
        .def_property_readonly("_info", [](MkvSource& s) { return OptionalCameraInfo(glue::info_to_py(s.last_info())); })
        .def_property_readonly("_embedded_camera_info",
                               [](MkvSource& s) { return glue::json_or_none(s.embedded_camera_info()); })
        .def_property_readonly("_preload_error",
                               [](MkvSource& s) -> py::object {
                                   // The constructor's failure is kept as a C++ exception, and
                                   // each read of this property turns it into a Python exception
                                   // object that is returned, not raised.
                                   const std::exception_ptr error = s.preload_error();
                                   if (!error) return py::none();
                                   // Sets the matching Python exception as the pending error, from
                                   // which the object is picked up below.
                                   zavo::pyglue::translate_core_error(error);
                                   // If the translation set no Python error there is nothing to
                                   // fetch, and the property reads as None.
                                   if (!PyErr_Occurred()) return py::none();
                                   // Constructing error_already_set takes the pending error and
                                   // clears it. If it stayed set, Python would report a
                                   // SystemError for a getter that returned a value with an
                                   // exception pending.
                                   py::error_already_set fetched;
                                   // value() is the exception instance itself, so Python code can
                                   // test its type or raise it later.
                                   return fetched.value();
                               },
                               "Why the constructor found no calibration in the file (it could not read it, or the "
                               "camera_info.json attachment or its base_calibration is missing or invalid), or None.")
        .def_property_readonly("_embedded_camera_controls",
                               [](MkvSource& s) { return glue::json_or_none(s.camera_controls_snapshot()); })
        .def_property_readonly("_current_camera_state",
                               [](MkvSource& s) { return glue::json_or_none(s.current_camera_state()); })
        .def_property_readonly("_cal_history", [](MkvSource& s) { return glue::history_to_py(*s.calibration_history()); })
        .def_property_readonly("_camera_state_history",
                               [](MkvSource& s) { return glue::history_to_py(*s.camera_state_history()); })
        .def_property_readonly("_frame_pts", &MkvSource::frame_pts)
        .def_property_readonly("_current_idx", &MkvSource::current_idx)
        .def_property_readonly("_last_emitted_pts_us", &MkvSource::last_emitted_pts_us)
        .def_property_readonly("_sequence", &MkvSource::sequence)
        .def_property_readonly("_demux_generation", &MkvSource::demux_generation)
        .def_property_readonly("_pump_exited", &MkvSource::pump_exited)
        .def_property_readonly("_pump_alive", &MkvSource::pump_alive)
        .def_property_readonly("_pump_thread", &pump_thread)
        .def_property_readonly("_fps_target", &MkvSource::fps_target)
        .def_property_readonly("_camera_name", &MkvSource::camera_name)
        .def_property_readonly("_camera_serial", &MkvSource::camera_serial)
        .def_property_readonly("_patch_calibration_cache_size", &MkvSource::calibration_cache_size)
        .def("_advance_calibration_to", zavo::pyglue::releasing_gil(&MkvSource::advance_calibration_to), py::arg("pts_us"))
        .def("_advance_camera_state_to", zavo::pyglue::releasing_gil(&MkvSource::advance_camera_state_to), py::arg("pts_us"))
        .def("_seek_to_frame_idx", zavo::pyglue::releasing_gil(&MkvSource::seek_to_frame_idx), py::arg("idx"));
}
