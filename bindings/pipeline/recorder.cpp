// zavo_camera_sdk.pipeline.recorder: MkvRecorder, which records one frame source into one MKV
// file on its writer thread "zavo-mkv-writer".
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/json_convert.hpp"
#include "common/thread_glue.hpp"
#include "common/trampoline.hpp"
#include "pipeline/_glue/pipeline_args.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/exit_bound.hpp"
#include "zavo/mkv/layout.hpp"
#include "zavo/pipeline/recorder.hpp"
#include "zavo/common/frame.hpp"

// Wraps the core MkvRecorder for Python: the wrapper checks arguments, keeps the caller's objects
// and hands plain C++ values to the core, which does the recording. The normal order is
// construction, start(), feed() and write_calibration_update(), then stop(), which signals the
// writer, waits for it and collects the result. The two provider callables run the other way, from
// the writer thread into Python, and take the GIL themselves. Because of that, the destructor lets
// go of the core with the GIL released. The timing settings are looked up on the module by name
// when start() or stop() runs.
ZAVO_TYPED_OBJECT(RecorderT0Provider, "typing.Callable[[], int | None]")
ZAVO_TYPED_OBJECT(RecorderStateProvider, "typing.Callable[[], dict[str, float] | None]")
ZAVO_TYPED_OBJECT(RecorderControlSeed, "dict[str, float] | None")
ZAVO_TYPED_OBJECT(RecorderRawFrame, "zavo_camera_sdk.sources.types.RawFrame")

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::module_attr;
using zavo::pyglue::OwnedRef;
using zavo::pyglue::parking;
using zavo::pyglue::str_of;
using namespace zavo::pyglue;  // the typed argument handles

namespace {

// Used to look up this module's settings by name and as the __module__ of the dataclass made at
// import, so it must match the name the module is imported under.
constexpr char kModuleName[] = "zavo_camera_sdk.pipeline.recorder";
// After the writer's body has returned, its Python thread has only its own end left to run.
constexpr double kWriterThreadJoinS = 1.0;

// Binds the shared lookup to this module's name; start() calls it for three timings, so these are
// looked up anew for each recording.
double module_constant(const zavo::ModuleSetting& setting) {
    return zavo::pyglue::module_constant(kModuleName, setting);
}

// The providers call this before they ask for the GIL. A thread that requests the GIL while the
// interpreter is finalizing may hang or be ended, so the writer gets a C++ exception instead.
void require_interpreter() {
    if (!zavo::pyglue::interpreter_alive()) throw zavo::RuntimeError("the interpreter is shutting down");
}

// Adapts the Python callable for the writer thread. None becomes an empty optional, which is
// distinct from a time of 0, and any other result must convert to a 64-bit integer or the
// conversion raises out of the provider.
zavo::pipeline::T0Provider wrap_t0_provider(const py::object& fn) {
    // The closure can be destroyed on a thread that does not hold the GIL, since the core is
    // released without it. A bare py::object captured here would then drop its reference
    // unprotected, so the callable is held through OwnedRef.
    return [ref = OwnedRef(fn)]() -> std::optional<std::int64_t> {
        require_interpreter();
        return zavo::pyglue::with_gil([&]() -> std::optional<std::int64_t> {
            py::object value = zavo::pyglue::call_python(ref.get());
            if (value.is_none()) return std::nullopt;
            return zavo::pyglue::int_arg<std::int64_t>(value, "t0_monotonic_ns_provider() result");
        });
    };
}

// Same pattern as the t0 provider, with a JSON value as the result. The conversion has to stay
// inside with_gil, because it reads the Python dict; what leaves the lambda is plain C++ data.
zavo::pipeline::CameraStateProvider wrap_state_provider(const py::object& fn) {
    return [ref = OwnedRef(fn)]() -> zavo::Json {
        require_interpreter();
        return zavo::pyglue::with_gil([&]() -> zavo::Json {
            py::object value = zavo::pyglue::call_python(ref.get());
            // None and an empty dict both give the null JSON value, so the core needs only one
            // test for "nothing to write".
            if (value.is_none() || !zavo::pyglue::truth_of(value)) return zavo::Json();
            return zavo::pyglue::to_json(value);
        });
    };
}

// A text field: a str as UTF-8 (a lone surrogate refused naming the field); the tags are text.
std::string text_field(const py::object& value, const char* name) { return zavo::pyglue::str_arg(value, name); }

// A number (int, float or anything with __float__), never text.
double number_field(const py::object& value, const char* name) {
    // PyNumber_Check already refuses a plain str; the second test also refuses a str subclass that
    // defines __float__. A complex number passes both tests and is refused by the float conversion
    // below.
    if (!PyNumber_Check(value.ptr()) || py::isinstance<py::str>(value))
        throw py::type_error(std::string(name) + " must be a number, not '" + zavo::pyglue::type_name(value) + "'");
    // The conversion may run a __float__ written by the caller, so it can execute any Python code
    // and raise any exception.
    return parking([&] { return py::float_(value).cast<double>(); });
}

// The calibration entry a replay loads back: a whole calibration dict, read by the calibration's
// own from_dict, as the replay reads it.
void require_loadable_calibration(const py::object& calibration_dict) {
    constexpr char kWhat[] = "MkvRecorder.write_calibration_update: calibration_dict";
    try {
        // Called only for its check: the calibration it builds is thrown away, and an exception is
        // the sign that the dict cannot be loaded.
        call_python(attr_of(module_attr("zavo_camera_sdk.calibration", "Calibration"), "from_dict"), calibration_dict);
    } catch (py::error_already_set& e) {
        // Exceptions outside the ordinary kind go on unchanged; turning them into a ValueError
        // would hide them from the code that waits for them.
        if (!zavo::pyglue::is_ordinary_exception(e)) throw;
        // Keeps the cause readable in the new message: a KeyError for a missing key "a" appears in
        // it as KeyError: 'a'.
        const std::string why = zavo::pyglue::type_name(e.value()) + ": " + str_of(e.value());
        throw py::value_error(std::string(kWhat) + " is not a calibration a replay can load (" + why +
                              "); pass a whole calibration dict, as Calibration.to_dict() gives it");
    }
}

// The Python face of one recorder: keeps the caller's objects as given, the core does the work.
class RecorderWithCallerArgs {
public:
    // Works on two copies of the input at once: the members keep the objects as passed, for the
    // properties, and cfg collects the converted values for the core. The core is created last, so
    // an argument refused on the way leaves no recorder behind. The order of the checks decides
    // which error a caller with several bad arguments sees.
    RecorderWithCallerArgs(PathArg path, IntArg width, IntArg height, StrArg clock_domain, JsonDict camera_info_payload,
                           RecorderT0Provider t0_monotonic_ns_provider, RecorderStateProvider camera_controls_provider,
                           OptionalStr capture_mode_slug, RecorderControlSeed camera_controls, StrArg camera_name,
                           StrArg camera_serial, FloatArg fps_target, IntArg max_queue, StrArg source_fourcc,
                           IntArg jpeg_quality) {
        if (!py::isinstance<py::dict>(camera_info_payload)) {
            throw py::type_error("MkvRecorder.camera_info_payload must be a dict; got " + zavo::pyglue::type_name(camera_info_payload));
        }
        camera_info_payload_ = camera_info_payload;
        // Tested here because the callable first runs on the writer thread, where a TypeError
        // could no longer reach the caller who passed the wrong object.
        if (!PyCallable_Check(t0_monotonic_ns_provider.ptr())) {
            throw py::type_error("MkvRecorder.t0_monotonic_ns_provider must be callable");
        }
        t0_provider_ = t0_monotonic_ns_provider;
        zavo::pipeline::MkvRecorderConfig cfg;
        cfg.source_fourcc = zavo::pyglue::str_arg(source_fourcc, "MkvRecorder.source_fourcc");
        cfg.jpeg_quality = zavo::pyglue::int_arg<int>(jpeg_quality, "MkvRecorder.jpeg_quality");
        if (!PyCallable_Check(camera_controls_provider.ptr())) {
            throw py::type_error("MkvRecorder.camera_controls_provider must be callable");
        }
        camera_controls_provider_ = camera_controls_provider;
        // None and "" both become the empty string, which stands for a source that names no mode.
        // Any other value has to pass as text.
        cfg.capture_mode_slug =
            (capture_mode_slug.is_none() || !zavo::pyglue::truth_of(capture_mode_slug)) ? std::string() : text_field(capture_mode_slug, "MkvRecorder.capture_mode_slug");
        path_ = path;
        // A second holder of the same path object, shared by pointer: status() and
        // stop_with_result() put it into their records, which may outlive this recorder.
        path_ref_ = std::make_shared<const OwnedRef>(path);
        // Any path the OS can open (bytes, surrogate escapes); a NUL would send the recording elsewhere.
        cfg.path = zavo::pyglue::path_arg(path, "MkvRecorder.path");
        cfg.width = zavo::pyglue::int_arg<int>(width, "MkvRecorder.width");
        cfg.height = zavo::pyglue::int_arg<int>(height, "MkvRecorder.height");
        // The object itself is kept for the property, while the core gets its UTF-8 text. The
        // camera name and serial below are handled the same way.
        clock_domain_ = clock_domain;
        cfg.clock_domain = text_field(clock_domain, "MkvRecorder.clock_domain");
        zavo::pyglue::pipeline::check_camera_controls(camera_controls, "MkvRecorder.camera_controls");
        // The dict test comes first so that len() is not asked of None. A dict with entries is
        // kept as the same object; None or an empty dict is replaced by a new empty one, so
        // to_json() below and in start() has a dict to read.
        camera_controls_ = (py::isinstance<py::dict>(camera_controls) && parking([&] { return py::len(camera_controls); }) > 0)
                               ? camera_controls
                               : py::object(py::dict());
        cfg.camera_controls = zavo::pyglue::to_json(camera_controls_);
        camera_name_ = camera_name;
        camera_serial_ = camera_serial;
        cfg.camera_name = text_field(camera_name, "MkvRecorder.camera_name");
        cfg.camera_serial = text_field(camera_serial, "MkvRecorder.camera_serial");
        // An int is accepted and widened, so 30 is stored as 30.0.
        cfg.fps_target = number_field(fps_target, "MkvRecorder.fps_target");
        cfg.max_queue = zavo::pyglue::int_arg<long>(max_queue, "MkvRecorder.max_queue");
        // Moves cfg away, so this must stay the last use of it. The wrapped providers hold their
        // own references to the callables and do not depend on the members of this object.
        core_ = std::make_shared<zavo::pipeline::MkvRecorder>(std::move(cfg), wrap_t0_provider(t0_provider_),
                                                    wrap_state_provider(camera_controls_provider_));
    }

    // Resets the core before the Python members are destroyed, and takes the GIL back before they
    // go. Holding the GIL during the reset could deadlock: the join would wait for a writer that
    // waits for the GIL in a provider. Only this object's share is dropped, so a capsule from
    // native_capsule() that still exists keeps the core alive.
    ~RecorderWithCallerArgs() {
        // A running writer is stopped and joined; it may need the GIL meanwhile.
        if (core_) zavo::pyglue::without_gil([&] { core_.reset(); });
    }

    // Hands the core its JSON and timings before the writer starts. A conversion that raises
    // therefore happens on the calling thread with no writer running.
    void start() {
        // The attachment and the seed are taken as they stand now; values JSON cannot hold fail here.
        core_->set_layout_json(zavo::pyglue::to_json(camera_info_payload_), zavo::pyglue::to_json(camera_controls_));
        // These values apply to the writer from here on. stop() reads the join limit again for its
        // own wait, so a change made to that setting during the recording still counts there.
        zavo::pipeline::RecorderTimings timings;
        timings.queue_wait_s = module_constant(zavo::pipeline::kRecorderQueueWait);
        timings.camera_state_period_s = module_constant(zavo::pipeline::kRecorderCameraStatePeriod);
        timings.stop_join_s = module_constant(zavo::pipeline::kRecorderStopJoin);
        core_->start(timings);
    }

    // Decides whether the frame is worth converting. A recorder that was started and then stopped
    // without a crash fails all three tests, so a late frame is ignored without even a type check;
    // in the other states the frame goes to the core, which settles its fate.
    void feed(const RecorderRawFrame& raw) {
        // Before start() the core refuses the frame; after a writer crash it is still counted as dropped.
        if (core_->is_running() || core_->writer_crashed() || !core_->has_started()) core_->feed(as_frame(raw));
    }

    // Checks come before the test for a running writer, so a bad dict raises in any state, even
    // before start() or after stop().
    void write_calibration_update(const JsonDict& calibration_dict, const IntArg& pts_us) {
        if (!py::isinstance<py::dict>(calibration_dict))
            throw py::type_error("MkvRecorder.write_calibration_update: calibration_dict must be a dict; got " +
                                 zavo::pyglue::type_name(calibration_dict));
        // The text is taken now, so later edits to the caller's dict do not reach the file. Values
        // that JSON cannot hold fail in this line, before the calibration check.
        const std::string text = zavo::pyglue::to_json(calibration_dict).dump_compact();
        require_loadable_calibration(calibration_dict);
        // An update outside a running recording is dropped silently, and its pts_us is then not
        // even converted.
        if (!core_->is_running()) return;
        core_->write_calibration_update(text, zavo::pyglue::int_arg<std::int64_t>(pts_us, "pts_us"));
    }

    // Runs in a fixed order: read the limit, ask the writer to stop, wait for its body, join its
    // Python thread, then collect the result. The thread join is done only if the body ended in
    // time and the handle is a KitThreadHandle, and it has its own short limit of one second. A
    // provider calling stop() on the writer thread takes the first exit, as waiting there would
    // mean waiting for itself.
    zavo::pipeline::RecordingResult stop() {
        // From a provider, on the writer itself: no wait, the writer finishes the file once it returns.
        if (core_->on_writer_thread()) return core_->stop();
        // Read first: a time-out refused here leaves the recording running.
        const auto limit =
            zavo::exit_bounded(zavo::pyglue::timeout_arg(module_attr(kModuleName, zavo::pipeline::kRecorderStopJoin.name),
                                                         zavo::pipeline::kRecorderStopJoin.name));
        // Must precede the wait: without the request a running writer would go on recording, and
        // the wait would last for the whole limit.
        core_->begin_stop();
        // The handle is kept in a local because the raw pointer taken from it below has to stay
        // valid through the join.
        const auto writer = core_->writer_thread();
        // The lambda waits for one slice at a time and reports whether the writer has ended. The
        // result is false when the limit runs out first, which is passed on and not thrown.
        const bool ended = zavo::pyglue::wait_sliced(limit, [&](std::chrono::milliseconds slice) {
            return core_->wait_writer(slice);
        });
        // The body is done; let the thread itself end.
        if (const auto* kit = dynamic_cast<const zavo::pyglue::KitThreadHandle*>(writer.get()); ended && kit)
            kit->join_python_thread(kWriterThreadJoinS);
        // Called after a time-out too: ended tells the core whether the writer finished, and limit
        // how long it was given.
        return core_->finish_stop(ended, limit);
    }

    // The records carry the path object exactly as it was passed.
    std::shared_ptr<zavo::pipeline::RecordingStatus> status() const {
        // A fresh record is made at each call, so one that a caller keeps does not change as the
        // recording goes on.
        auto st = std::make_shared<zavo::pipeline::RecordingStatus>(core_->status());
        st->path_object = path_ref_;
        return st;
    }
    // Adds the path object to whatever stop() returns, including the early return on the writer
    // thread, so both ways out give Python the same kind of record.
    std::shared_ptr<zavo::pipeline::RecordingResult> stop_with_result() {
        auto result = std::make_shared<zavo::pipeline::RecordingResult>(stop());
        result->path_object = path_ref_;
        return result;
    }

    // The reference is valid only as long as this wrapper; code that needs the core for longer has
    // to hold a shared pointer, as the capsule does.
    zavo::pipeline::MkvRecorder& core() { return *core_; }
    // The capsule points to a heap copy of the shared pointer, not to the recorder itself. A
    // reader must therefore cast to a pointer to shared_ptr and copy from it; the recorder then
    // lives on even if the wrapper is gone.
    py::capsule native_capsule() const {
        return py::capsule(new std::shared_ptr<zavo::pipeline::MkvRecorder>(core_), "zavo_camera_sdk.pipeline.recorder.MkvRecorder",
                           [](PyObject* capsule) {
                               // The name asked for must equal the one given at creation,
                               // character for character. Otherwise PyCapsule_GetPointer returns
                               // null, the delete does nothing and the shared pointer is never
                               // freed.
                               delete static_cast<std::shared_ptr<zavo::pipeline::MkvRecorder>*>(
                                   PyCapsule_GetPointer(capsule, "zavo_camera_sdk.pipeline.recorder.MkvRecorder"));
                           });
    }
    py::object thread() const { return zavo::pyglue::python_thread(core_->writer_thread()); }
    // Public because the property lambdas below return them directly. They hold what the caller
    // passed, except that camera_controls_ may be a substituted empty dict.
    py::object path_, clock_domain_, camera_info_payload_, t0_provider_, camera_controls_provider_, camera_controls_,
        camera_name_, camera_serial_;

private:
    // Tries the real RawFrame type first and falls back to any object with the two needed
    // attributes. Only a failed cast leads to the fallback; other exceptions go through to the
    // caller of feed().
    static zavo::RawFramePtr as_frame(const py::object& raw) {
        if (raw.is_none()) throw py::type_error("MkvRecorder.feed expects a RawFrame; got NoneType");
        try {
            return zavo::pyglue::from_python<std::shared_ptr<zavo::RawFrame>>(raw);
        } catch (const py::cast_error&) {
        }
        // Any object with the two fields the writer reads.
        if (!zavo::pyglue::has_attr(raw, "pts_us") || !zavo::pyglue::has_attr(raw, "payload")) {
            throw py::type_error("MkvRecorder.feed expects a RawFrame; got " + zavo::pyglue::type_name(raw));
        }
        // Only the timestamp and the payload are filled in; other fields keep the defaults of
        // RawFrame.
        auto frame = std::make_shared<zavo::RawFrame>();
        frame->pts_us = zavo::pyglue::int_arg<std::int64_t>(attr_of(raw, "pts_us"), "MkvRecorder.feed: pts_us");
        // The bytes are copied, so the queued frame does not depend on the caller's object. The
        // string carries its length, so zero bytes inside image data do not cut it short.
        const std::string bytes = parking([&] { return py::bytes(attr_of(raw, "payload")).cast<std::string>(); });
        frame->payload = zavo::make_payload(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return frame;
    }

    // Const and shared, so the records already handed out and this recorder refer to one and the
    // same Python object.
    std::shared_ptr<const OwnedRef> path_ref_;
    // Shared with the capsules from native_capsule(); the recorder is destroyed when the last of
    // these owners lets go.
    std::shared_ptr<zavo::pipeline::MkvRecorder> core_;
};

// Shown by Python as the class help. It states the contract for callers, so a change to the
// constructor's arguments, defaults or checks has to be carried over here.
constexpr char kMkvRecorderDoc[] = R"doc(Records one frame source into one MKV file.

One recorder serves one recording: construct it, start(), feed(raw) every RawFrame and
write_calibration_update(dict, pts_us) every calibration change, then stop(), which returns a
RecordingResult. Every call but stop() returns at once: a writer thread "zavo-mkv-writer" opens,
writes and closes the file. Feeding never waits; a frame that finds the queue full is dropped
and counted in `dropped`.

Required parameters (by position or keyword, in this order):
  path                      str or path object of the .mkv file; start() creates its parent folders.
                            A FIFO, a device, a socket or a folder there is refused (ValueError),
                            and so is the file a replay of this process reads or another
                            recording of this process writes.
                            status().path and the result's path are this object as passed.
  width, height             pixel size of the whole frame in each payload (both eyes side by side
                            for a stereo camera), for example 2560 and 720; both must be positive.
  clock_domain              clock of the source's timestamps, written as the CAPTURE_CLOCK_DOMAIN
                            tag: "linux_monotonic" for a camera on Linux (a replay passes on the
                            value it recorded).
  camera_info_payload       dict written as the attachment "camera_info.json": "serial_number",
                            "sku", "model_name" and "base_calibration" (a calibration dict, as
                            Calibration.to_dict() gives it). A replay of the file takes its
                            calibration from camera_info_payload["base_calibration"].
  t0_monotonic_ns_provider  callable without arguments, called once on the writer thread at the
                            first frame: returns the source's CLOCK_MONOTONIC time in nanoseconds
                            of its pts_us 0 (a source's t0_monotonic_ns), as an int; None fails
                            the recording.
  camera_controls_provider  callable without arguments, called on the writer thread at the first
                            frame and then at most once a second: returns a dict from camera-control
                            name to number (the camera state), or None / {} for nothing to write.
  capture_mode_slug         the source's capture-mode slug, such as "1280x720@30/MJPG/stereo"
                            (per-eye size, frame rate, fourcc, "/stereo" for stereo modes), or
                            None / "" when the source names no mode.

Optional: camera_controls (dict written as the camera state at time 0), camera_name,
camera_serial, fps_target (30.0; only the FPS_TARGET tag), max_queue (64; 0 or less: no bound),
source_fourcc ("MJPG" or "YUYV"; YUYV fed for an MJPG capture mode is encoded to JPEG) and
jpeg_quality (90; 1 to 100). Every value a replay could not read back is refused here: text
fields must be str, fps_target a finite number above 0, camera_controls numbers.

Timestamps are kept in whole milliseconds: a replay gives each pts_us rounded to the nearest
millisecond (66666 comes back as 67000).

Frames need increasing pts_us (equal values are kept and replay one by one; an exact copy of the
frame before, same pts_us and payload, is not written again); a frame whose pts_us goes back, or
lies too far from the first frame for the file's timestamps, is refused and counted in `dropped`,
never in `frames`; so is every other
frame fed and not written (a YUYV payload of the wrong length, a failed JPEG encode, frames still
queued when the writer fails). A recording that ends before anything was written (stopped before
its first frame, or its writer failed first) leaves no file at path, and a file that was already
there stays as it was: the recording grows under a hidden name beside it and takes its place with
its first frame. The result then says frames == 0 (a Matroska file without any packet could not be
read back). Once the writer has failed, every frame fed is counted in `dropped`.

A calibration update stamped before the first frame, or before an update already written, goes in
at the latest offset of its track: the file keeps no time before its first frame, and the track
keeps the written order, so the last update written is the one in effect there. A writer failure is not
raised: status().error and the result's error hold "TypeName: message". A failed write (a full
disk) shows there at once; the recording keeps what reached the disk, and the result counts only
the frames the file holds.)doc";

// Tests for presence, not for a non-zero value: a first timestamp of 0 is returned as 0, and only
// an unset one as None. Both branches are made py::object because the conditional operator needs a
// common type.
OptionalInt optional_int(const std::optional<std::int64_t>& v) {
    return OptionalInt(v ? py::object(py::int_(*v)) : py::object(py::none()));
}

}  // namespace

ZAVO_MODULE(recorder, m) {
    // Both modules are loaded first so that the frame, status and result classes are registered
    // before a method here has to convert one.
    py::module_::import("zavo_camera_sdk.sources.types");
    py::module_::import("zavo_camera_sdk.pipeline.types");
    // Puts the settings on the module; stop() reads its time-out from there by name, so this has
    // to run before a recorder is used.
    zavo::pyglue::define_settings(m, "MkvRecorder: records a frame source into an MKV file on its writer thread.",
                                  zavo::pipeline::kRecorderSettings);
    m.attr("__all__") = py::make_tuple("MkvRecorder");

    m.attr("_TIME_BASE") = zavo::mkv::layout::kTimeBase;
    m.attr("_RECORDING_SCHEMA_VERSION") = zavo::mkv::layout::kSchemaVersion;
    m.attr("_CAL_TRACK_TITLE") = zavo::mkv::layout::kCalTrackTitle;
    m.attr("_STATE_TRACK_TITLE") = zavo::mkv::layout::kStateTrackTitle;
    // Fetched under the same name constant as the core uses, so Python code can configure the
    // recorder's logger through this attribute.
    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), zavo::pipeline::kRecorderLoggerName);

    {
        // The field list is in the form make_dataclass expects, pairs of name and type. Real type
        // objects are passed, not their names as strings.
        py::list fields;
        fields.append(py::make_tuple("pts_us", module_attr("builtins", "int")));
        fields.append(py::make_tuple("payload", module_attr("builtins", "bytes")));
        fields.append(py::make_tuple("track", module_attr("builtins", "str")));
        py::dict ns;
        // Without this entry the class would not report this module as its home, and pickle, which
        // finds a class by module and name, could not look it up here.
        ns["__module__"] = kModuleName;
        py::object cls = call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple("_MetadataEvent", fields),
                                          py::dict(py::arg("kw_only") = true, py::arg("namespace") = ns));
        m.attr("_MetadataEvent") = cls;
    }

    // The types in py::init and the py::arg entries are matched by position, fifteen of each, so a
    // new parameter has to be added at the same place in both and in the constructor. Among the
    // underscored properties, those backed by members return the object as passed, while those
    // read from config() return the converted value: fps_target=30 reads back as 30.0, but _path
    // is the very object given.
    py::class_<RecorderWithCallerArgs>(m, "MkvRecorder", kMkvRecorderDoc)
        .def(py::init<PathArg, IntArg, IntArg, StrArg, JsonDict, RecorderT0Provider, RecorderStateProvider, OptionalStr,
                      RecorderControlSeed, StrArg, StrArg, FloatArg, IntArg, StrArg, IntArg>(),
             py::arg("path"), py::arg("width"), py::arg("height"), py::arg("clock_domain"),
             py::arg("camera_info_payload"), py::arg("t0_monotonic_ns_provider"), py::arg("camera_controls_provider"),
             py::arg("capture_mode_slug"), py::arg("camera_controls") = py::none(), py::arg("camera_name") = "",
             py::arg("camera_serial") = "", py::arg("fps_target") = 30.0, py::arg("max_queue") = 64,
             py::arg("source_fourcc") = "MJPG", py::arg("jpeg_quality") = 90,
             "Checks and keeps the arguments (see the class help); opens no file and starts no thread.")
        .def("start", &RecorderWithCallerArgs::start, "Starts the writer thread, which opens the file.")
        .def("feed", &RecorderWithCallerArgs::feed, py::arg("raw"),
             "Queues one RawFrame without waiting; a full queue drops it and counts it.")
        .def("write_calibration_update", &RecorderWithCallerArgs::write_calibration_update, py::arg("calibration_dict"),
             py::arg("pts_us"), "Queues a calibration dict for the calibration track at the source time pts_us.")
        .def(
            "pause", [](RecorderWithCallerArgs& r) { r.core().pause(); },
            "Sets the paused flag (is_paused, status().is_paused). The recorder still writes what it is fed: its "
            "feeders (a pipeline's recording) skip frames while it is set.")
        .def(
            "resume", [](RecorderWithCallerArgs& r) { r.core().resume(); }, "Clears the paused flag.")
        .def_property_readonly(
            "is_running", [](RecorderWithCallerArgs& r) { return r.core().is_running(); },
            "True from start() until stop(), or until the writer failed (status().error then says why).")
        .def_property_readonly(
            "is_paused", [](RecorderWithCallerArgs& r) { return r.core().is_paused(); }, "The paused flag.")
        .def(
            "status", [](RecorderWithCallerArgs& r) { return r.status(); },
            "A RecordingStatus now: is_recording, path, frames_written, bytes_written, dropped, duration_s, "
            "is_paused and error.")
        .def("stop", [](RecorderWithCallerArgs& r) { return r.stop_with_result(); },
             ("Drains the queue, closes the file and returns the RecordingResult. Waits for the writer up to the "
              "module's " + zavo::pyglue::setting_text(zavo::pipeline::kRecorderStopJoin) +
              " (None or inf: without limit; 0 or less: not at all); a writer still busy then leaves the file "
              "unfinished and the result's error says so.")
                 .c_str())
        // What the recorder was given and what its writer derived.
        .def_property_readonly("_path", [](RecorderWithCallerArgs& r) { return r.path_; })
        .def_property_readonly("_width", [](RecorderWithCallerArgs& r) { return r.core().config().width; })
        .def_property_readonly("_height", [](RecorderWithCallerArgs& r) { return r.core().config().height; })
        .def_property_readonly("_clock_domain", [](RecorderWithCallerArgs& r) { return r.clock_domain_; })
        .def_property_readonly("_camera_info_payload", [](RecorderWithCallerArgs& r) { return r.camera_info_payload_; })
        .def_property_readonly("_t0_provider", [](RecorderWithCallerArgs& r) { return r.t0_provider_; })
        .def_property_readonly("_camera_controls_provider", [](RecorderWithCallerArgs& r) { return r.camera_controls_provider_; })
        .def_property_readonly("_camera_controls", [](RecorderWithCallerArgs& r) { return r.camera_controls_; })
        .def_property_readonly("_camera_name", [](RecorderWithCallerArgs& r) { return r.camera_name_; })
        .def_property_readonly("_camera_serial", [](RecorderWithCallerArgs& r) { return r.camera_serial_; })
        .def_property_readonly("_source_fourcc", [](RecorderWithCallerArgs& r) { return r.core().config().source_fourcc; })
        .def_property_readonly("_jpeg_quality", [](RecorderWithCallerArgs& r) { return r.core().config().jpeg_quality; })
        .def_property_readonly("_capture_mode_slug", [](RecorderWithCallerArgs& r) { return r.core().config().capture_mode_slug; })
        .def_property_readonly("_fps_target", [](RecorderWithCallerArgs& r) { return r.core().config().fps_target; })
        .def_property_readonly("_transcode_yuyv_to_mjpeg", [](RecorderWithCallerArgs& r) { return r.core().transcodes_yuyv_to_mjpeg(); })
        .def_property_readonly("_first_pts_us", [](RecorderWithCallerArgs& r) { return optional_int(r.core().first_pts_us()); })
        .def_property_readonly("_t0_monotonic_ns", [](RecorderWithCallerArgs& r) { return optional_int(r.core().t0_monotonic_ns()); })
        .def_property_readonly("_t0_utc_ns", [](RecorderWithCallerArgs& r) { return optional_int(r.core().t0_utc_ns()); })
        .def_property_readonly("_metadata_dropped", [](RecorderWithCallerArgs& r) { return r.core().metadata_dropped(); })
        .def_property_readonly("_record_started_iso", [](RecorderWithCallerArgs& r) { return r.core().record_started_iso(); })
        .def_property_readonly("_error", [](RecorderWithCallerArgs& r) { return r.core().error(); })
        .def_property_readonly("_thread", [](RecorderWithCallerArgs& r) { return r.thread(); })
        .def_property_readonly("_writer_alive", [](RecorderWithCallerArgs& r) { return r.core().writer_alive(); })
        // The core recorder, for modules that feed it without the GIL (the recording controller).
        .def_property_readonly("_native_recorder", [](RecorderWithCallerArgs& r) { return r.native_capsule(); });
}
