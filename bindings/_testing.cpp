// zavo_camera_sdk._testing: hooks for the kit's own tests and benchmarks, kept out of the modules
// that ship the API. Hosts have no use for it.
//
// Each area's hooks are compiled only when that area is built (ZAVO_WITH_<AREA>), so a development
// build restricted to a few areas still links.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "common/ndarray.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"

#ifdef ZAVO_WITH_INFERENCE
#include <opencv2/imgproc.hpp>

#include "inference/_glue/backend_glue.hpp"
#include "zavo/inference/blob.hpp"
#include "zavo/inference/classic_stereo.hpp"
#include "zavo/inference/depth_inference.hpp"
#endif
#ifdef ZAVO_WITH_SOURCES
#include "sources/_glue/source_glue.hpp"
#include "zavo/sources/frame_source.hpp"
#endif
#ifdef ZAVO_WITH_PLATFORM
#include "zavo/platform/device_io.hpp"
#endif

namespace py = pybind11;
using zavo::pyglue::OwnedRef;

namespace {

// Waits for a kit thread to end, with the GIL released in interruptible slices.
void join_sliced(zavo::ThreadHandle& handle) {
    // kForever sets no overall limit; the result of each timed join tells wait_sliced whether the
    // thread has ended. An interrupted wait leaves this function by an exception while the thread
    // may still run, so a body joined here must own what it uses and not refer to its caller's
    // frame.
    zavo::pyglue::wait_sliced(zavo::kForever, [&](std::chrono::milliseconds slice) { return handle.join(slice); });
}

// ---- common -------------------------------------------------------------------------------

// A kit thread that idles until stopped; lets tests check that the interpreter exits cleanly.
class IdleWorker final : public zavo::Stoppable {
public:
    // The thread captures its own shared_ptr to the event and never this, so the body stays valid
    // even if the worker object goes first. The wait returns when the event is set, or after an
    // hour if nobody sets it.
    explicit IdleWorker(const std::string& name) {
        auto stop = stop_;
        handle_ = zavo::start_thread(name, [stop] { stop->wait(std::chrono::hours(1)); });
    }
    // The event has to be set before the join, or the join would use up its whole 5 seconds on a
    // thread that is still idling. The limit keeps a stuck thread from holding up the exit for
    // longer than that.
    void stop_for_exit() override {
        stop_->set();
        handle_->join(std::chrono::seconds(5));
    }

private:
    // Created by its initializer, before the constructor body runs, because that body copies the
    // pointer into the thread's lambda.
    std::shared_ptr<zavo::Event> stop_ = std::make_shared<zavo::Event>();
    std::unique_ptr<zavo::ThreadHandle> handle_;
};

// The body takes the logger name by value, since the sliced join may be interrupted and return
// before the thread has logged everything.
void log_from_kit_thread(const std::string& logger, const std::string& thread_name) {
    auto handle = zavo::start_thread(thread_name, [logger] {
        zavo::log::Logger log(logger);
        // The placeholders and their values go to the facade separately; a handler that formats
        // the record shows "kit thread says hello and 42".
        log.warning("kit thread says %s and %d", "hello", 42);
        zavo::log::log_step(log, "test-step", {zavo::log::arg("detail")}, {{"n", zavo::log::arg(3)}});
        // A real throw is needed here: std::current_exception() yields a non-null pointer only
        // while an exception is being handled, so the log call has to sit inside the handler.
        try {
            throw zavo::ValueError("bad value");
        } catch (...) {
            log.exception(zavo::log::ERROR, std::current_exception(), "failed — %s", "recovered");
        }
    });
    join_sliced(*handle);
}

// The outcome travels through two shared slots, one for the value and one for the error, of which
// the thread fills one. The caller reads them only after the join, so they need no lock.
py::object call_from_kit_thread(py::function fn, const std::string& thread_name) {
    // Both slots live on the heap and are shared with the thread. If the join below is
    // interrupted, this frame goes away, yet the thread can still store its outcome.
    auto result = std::make_shared<OwnedRef>();
    auto error = std::make_shared<std::exception_ptr>();
    // The callable is captured as an OwnedRef because the closure is copied and destroyed on
    // threads that may not hold the GIL, where a plain py::function must not touch its reference
    // count.
    OwnedRef target(fn);
    auto handle = zavo::start_thread(thread_name, [result, error, target] {
        zavo::pyglue::with_gil([&] {
            try {
                *result = OwnedRef(zavo::pyglue::call_python(target.get()));
            } catch (abi::__forced_unwind&) {
                // Ending a thread with pthread_exit unwinds its stack by a forced unwind, which
                // catch (...) would catch as well. Swallowing it there makes the C++ runtime abort
                // the process, so it has to be passed on before the general handler sees it.
                throw;
            } catch (...) {
                *error = std::current_exception();
            }
        });
    });
    join_sliced(*handle);
    // An exception cannot cross from one thread to another by itself, so the stored one is thrown
    // again here, where pybind11 turns it into the Python error the test sees.
    if (*error) std::rethrow_exception(*error);
    return result->get();
}

// fn() as the whole body of a kit thread: what it raises ends the thread.
void run_body_on_kit_thread(py::function fn, const std::string& thread_name) {
    // Unlike call_from_kit_thread, nothing in the body catches: an error from fn leaves the lambda
    // and reaches whatever start_thread wraps around it. The caller gets None whether fn succeeded
    // or not.
    OwnedRef target(fn);
    auto handle = zavo::start_thread(thread_name, [target] {
        zavo::pyglue::with_gil([&] { zavo::pyglue::call_python(target.get()); });
    });
    join_sliced(*handle);
}

void add_common_hooks(py::module_& m) {
    m.def("json_dumps", [](py::handle obj, bool indented) {
        // Reading the Python object needs the GIL, so the conversion happens first; the dump then
        // works on the core's own value.
        zavo::Json value = zavo::pyglue::to_json(obj);
        return indented ? value.dump_indented() : value.dump_compact();
    }, py::arg("obj"), py::arg("indented") = false, "The core's JSON text of obj (compact, or indented by 2).");
    m.def(
        "json_loads",
        [](const std::string& text) {
            // parsed as the kit parses its inputs: without the GIL, converted with it
            const zavo::Json value = zavo::pyglue::without_gil([&] { return zavo::Json::parse(text); });
            return zavo::pyglue::from_json(value);
        },
        py::arg("text"), "The value the core's JSON reader gives for text (str or bytes).");
    m.def("log_from_kit_thread", &log_from_kit_thread, py::arg("logger"), py::arg("thread_name"),
          "Logs a warning, a step line and an exception through the core facade on a kit thread.");
    m.def("call_from_kit_thread", &call_from_kit_thread, py::arg("fn"), py::arg("thread_name"),
          "fn() called on a kit thread; returns its result or raises its error.");
    m.def("run_body_on_kit_thread", &run_body_on_kit_thread, py::arg("fn"), py::arg("thread_name"),
          "Runs fn() as a kit thread's body and waits for the thread; its error is the thread's.");
    m.def("start_idle_kit_thread", [](const std::string& name) {
        auto worker = std::make_shared<IdleWorker>(name);
        zavo::register_stoppable(worker);
        // The list is shared by every call of this hook and keeps each worker referenced after the
        // local pointer is gone. Being immortal, it runs no worker destructors while the process
        // tears down its statics.
        static auto& keep = zavo::immortal<std::vector<std::shared_ptr<IdleWorker>>>();  // stopped by the exit hook
        keep.push_back(worker);
    }, py::arg("name"), "Starts a kit thread that idles until the package's exit hook stops it.");
    m.def("reset_log_once", [] { zavo::log::reset_log_once(); }, "Forgets the keys log_once has seen.");
    m.def("set_opencv_threads", [](int threads) { cv::setNumThreads(threads); }, py::arg("threads"),
          "OpenCV's worker-thread count (one thread steadies benchmark figures on a loaded machine).");
}

// ---- inference ----------------------------------------------------------------------------

#ifdef ZAVO_WITH_INFERENCE
namespace inference = zavo::inference;

// Drives a backend through the core interface on a kit thread, as the pipeline worker does: the
// members run with the GIL released, and a Python subclass is reached through its trampoline.
py::tuple drive_from_kit_thread(inference::DepthInferenceBase& backend, py::object canvas_l, py::object canvas_r,
                                py::object canvas_layout) {
    // The canvases and the layout are read from Python objects, so they are converted here, before
    // the GIL is released; the thread sees only the C++ values.
    const cv::Mat left = zavo::pyglue::inference::canvas_from_python(canvas_l, "left");
    const cv::Mat right = zavo::pyglue::inference::canvas_from_python(canvas_r, "right");
    const zavo::calibration::CanvasLayout layout = zavo::pyglue::inference::layout_from_python(canvas_layout);
    // Written by the thread and read after the join, which orders the two; no lock is needed.
    std::string label;
    inference::CanvasSize size;
    cv::Mat out;
    std::exception_ptr error;
    // The body holds references to this frame: joined without slices, so nothing can abandon it.
    zavo::pyglue::without_gil([&] {
    // Covers a backend's life in order: warmup before the first submit, postprocess on the
    // finished result, then abort and shutdown once nothing submitted here is still being used. A
    // member that throws ends the sequence, and its error goes to the caller.
    auto thread = zavo::start_thread("zavo-test-backend", [&] {
        try {
            backend.warmup();
            label = backend.label();
            size = backend.input_size();
            backend.set_intrinsics(500.0, 500.0, 320.0, 180.0);
            auto future = backend.submit(left, right);
            // Waits at most 10 seconds; result() is called next, however the wait ended.
            future->wait(std::chrono::seconds(10));
            out = backend.postprocess(future->result(), layout);
            backend.abort();
            backend.shutdown(true);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
    });
    // The GIL must be free during this join: a Python subclass needs it for its overrides, and a
    // caller that kept it would wait forever for a thread that is itself waiting for the GIL.
    thread->join();
    });
    // Thrown only after without_gil has returned, so the GIL is held again when the error becomes
    // a Python exception and when the tuple below is built.
    if (error) std::rethrow_exception(error);
    return py::make_tuple(label, zavo::pyglue::inference::canvas_size_to_python(size), zavo::pyglue::mat_to_array(out));
}

// Benchmark baseline: the OpenCV calls that a classical submit + postprocess make (gray
// conversion, the backend's own matcher, fixed-point conversion and crop), called directly in a
// C++ loop. Returns the seconds per frame.
double bench_direct_opencv(const inference::ClassicStereoInferenceBase& backend, py::array canvas_l,
                           py::array canvas_r, py::object canvas_layout, int frames) {
    const cv::Mat left = zavo::pyglue::array_to_mat(canvas_l);
    const cv::Mat right = zavo::pyglue::array_to_mat(canvas_r);
    const zavo::calibration::CanvasLayout layout = zavo::pyglue::inference::layout_from_python(canvas_layout);
    // Taking the backend's matcher, and not building a new one, gives the baseline the same
    // matching parameters, so a difference in time comes from the layers around the OpenCV calls.
    cv::Ptr<cv::StereoMatcher> matcher = backend.matcher();
    return zavo::pyglue::without_gil([&] {
        // Declared outside the loop so that OpenCV reuses the buffers: an output that already has
        // the right size and type is not allocated again. Only the first frame pays for the
        // allocation.
        cv::Mat gray_l, gray_r, disparity, out;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            cv::cvtColor(left, gray_l, cv::COLOR_BGR2GRAY);
            cv::cvtColor(right, gray_r, cv::COLOR_BGR2GRAY);
            matcher->compute(gray_l, gray_r, disparity);
            // The matcher's fixed-point disparities carry 4 fractional bits, so a stored 80
            // becomes 80 / 16 = 5.0 pixels. Cropping first means that only the valid region is
            // converted.
            disparity(inference::valid_region(layout, disparity.size())).convertTo(out, CV_32F, 1.0 / 16.0);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        // 200 frames in 1.0 s give 0.005. With frames at zero or below the loop does not run, and
        // the lower bound of 1 avoids a division by zero.
        return elapsed.count() / std::max(frames, 1);
    });
}

// The Python arguments are unpacked into BlobParams with the GIL held, and only the image work
// runs without it. The by-value image parameter keeps the array referenced while src is in use.
cv::Mat blob_from_image(py::array image, py::object scalefactor, py::object size, py::object mean, bool swap_rb) {
    inference::BlobParams p;
    // Both sequences need four entries, whatever the image's channel count; a shorter one raises
    // IndexError from the item lookup.
    for (int i = 0; i < 4; ++i) {
        p.scalefactor[i] = py::float_(scalefactor[py::int_(i)]);
        p.mean[i] = py::float_(mean[py::int_(i)]);
    }
    // In (width, height) order, as cv::Size takes it, which is the reverse of a numpy shape.
    p.size = cv::Size(size[py::int_(0)].cast<int>(), size[py::int_(1)].cast<int>());
    p.swapRB = swap_rb;
    const cv::Mat src = zavo::pyglue::array_to_mat(image);
    return zavo::pyglue::without_gil([&] { return inference::blob_from_image(src, p); });
}

void add_inference_hooks(py::module_& m) {
    m.def(
        "blob_from_image",
        [](py::array image, py::object scalefactor, py::object size, py::object mean, bool swap_rb) {
            // The array is made here, after the helper has taken the GIL back.
            return zavo::pyglue::mat_to_array(blob_from_image(std::move(image), scalefactor, size, mean, swap_rb));
        },
        py::arg("image"), py::arg("scalefactor"), py::arg("size"), py::arg("mean"), py::arg("swapRB"),
        "The core's blob preparation of one image.");
    m.def("drive_from_kit_thread", &drive_from_kit_thread, py::arg("backend"), py::arg("canvas_l"),
          py::arg("canvas_r"), py::arg("canvas_layout"),
          "warmup, label, input_size, set_intrinsics, submit, postprocess, abort and shutdown called through "
          "the core on a kit thread; returns (label, input_size, postprocessed map).");
    m.def("bench_direct_opencv", &bench_direct_opencv, py::arg("backend"), py::arg("canvas_l"), py::arg("canvas_r"),
          py::arg("canvas_layout"), py::arg("frames"),
          "Seconds per frame of a classical backend's OpenCV calls made directly in C++.");
}
#endif

// ---- sources ------------------------------------------------------------------------------

#ifdef ZAVO_WITH_SOURCES
using zavo::sources::FrameSource;

// Calls one member of a source through the C++ interface on a native thread with the GIL released,
// as the pipeline's worker does: what the core sees of a Python subclass.
py::object core_call(const std::shared_ptr<FrameSource>& source, const std::string& name, const py::object& arg) {
    using Result = std::variant<std::monostate, bool, std::int64_t, std::string, std::pair<std::int64_t, std::int64_t>,
                                zavo::RawFramePtr, zavo::sources::CameraInfo, cv::Mat, zavo::sources::CalibrationPtr>;
    // The one Python argument serves every member: a float or int becomes this number, and
    // anything else gives 0.0. A bool counts as an int, so True gives 1.0.
    const double number = (arg.is_none() || (!py::isinstance<py::float_>(arg) && !py::isinstance<py::int_>(arg)))
                              ? 0.0 : arg.cast<double>();
    std::shared_ptr<zavo::RawFrame> raw_arg;
    if (py::isinstance<zavo::RawFrame>(arg)) raw_arg = arg.cast<std::shared_ptr<zavo::RawFrame>>();
    // Starts as monostate, which is returned as None. Members without a return value, and optional
    // ones with nothing to report, leave it so.
    Result result;
    std::exception_ptr error;
    auto body = [&] {
        try {
            // Both branches are spelled as Result because the conditional operator needs one
            // common type; an empty optional becomes monostate.
            auto opt = [](const std::optional<std::int64_t>& v) -> Result { return v ? Result(*v) : Result(); };
            if (name == "open") result = source->open();
            else if (name == "close") source->close();
            else if (name == "grab") result = source->grab(number);
            else if (name == "get_pump_stats") { auto s = source->get_pump_stats(); result = std::make_pair(s.grabbed, s.dropped); }
            else if (name == "decode_to_bgr") result = source->decode_to_bgr(*raw_arg);
            else if (name == "fourcc") result = source->fourcc();
            else if (name == "is_live") result = source->is_live();
            else if (name == "mode_slug") { auto v = source->mode_slug(); if (v) result = *v; }
            else if (name == "is_pausable") result = source->is_pausable();
            else if (name == "is_paused") result = source->is_paused();
            else if (name == "pause") source->pause();
            else if (name == "resume") source->resume();
            else if (name == "is_seekable") result = source->is_seekable();
            else if (name == "seek_relative_us") source->seek_relative_us(number);
            else if (name == "duration_us") result = opt(source->duration_us());
            else if (name == "t0_monotonic_ns") result = opt(source->t0_monotonic_ns());
            else if (name == "t0_utc_ns") result = opt(source->t0_utc_ns());
            else if (name == "pts_to_monotonic_ns") result = opt(source->pts_to_monotonic_ns(static_cast<std::int64_t>(number)));
            else if (name == "active_calibration") result = source->active_calibration();
            else throw zavo::ValueError("unknown member: " + name);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
    };
    zavo::pyglue::without_gil([&] {
        // A plain std::thread, not a kit thread: Python has no state for it until an override
        // takes the GIL. The body refers to this frame's locals, which holds only because the join
        // follows at once and cannot be interrupted.
        std::thread worker(body);
        worker.join();
    });
    if (error) std::rethrow_exception(error);
    // Runs with the GIL held again. Frames, images and calibrations need their own converters, and
    // the remaining types go through py::cast: pump stats of 120 grabbed and 3 dropped come back
    // as the tuple (120, 3).
    return std::visit(
        [](auto&& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return py::none();
            else if constexpr (std::is_same_v<T, zavo::RawFramePtr>) return zavo::pyglue::sources::frame_to_py(v);
            else if constexpr (std::is_same_v<T, cv::Mat>) return v.empty() ? py::object(py::none()) : zavo::pyglue::mat_to_array(v);
            else if constexpr (std::is_same_v<T, zavo::sources::CalibrationPtr>) return zavo::pyglue::sources::calibration_to_py(v);
            else return py::cast(v);
        },
        result);
}

void add_sources_hooks(py::module_& m) {
    m.def("core_call", &core_call, py::arg("source"), py::arg("name"), py::arg("arg") = py::none(),
          "One member of a source called through the C++ interface on a native thread, as the worker does.");
}
#endif

// ---- platform -----------------------------------------------------------------------------

#ifdef ZAVO_WITH_PLATFORM
void add_platform_hooks(py::module_& m) {
    namespace core = zavo::platform;
    m.def(
        "use_device_paths",
        [](std::string node_pattern, std::string sysfs_root) {
            // Replaces the device access for the whole process, not just for the calling test, and
            // stays in force until one of these two hooks is called again.
            core::set_device_io(std::make_shared<core::SystemDeviceIo>(std::move(node_pattern), std::move(sysfs_root)));
        },
        py::arg("node_pattern"), py::arg("sysfs_root"),
        "The Linux backend's device nodes matching node_pattern and sysfs under sysfs_root from now on.");
    m.def("use_system_paths", [] { core::set_device_io(nullptr); }, "Back to /dev/video* and /sys.");
}
#endif

}  // namespace

ZAVO_MODULE(_testing, m) {
    m.doc() = "Hooks for the kit's own tests and benchmarks; not part of the API.";
    add_common_hooks(m);
#ifdef ZAVO_WITH_INFERENCE
    // Guarded by the same macro as the function's definition. In a build without the area the hook
    // is missing from the module, so a test has to look for the attribute before using it.
    add_inference_hooks(m);
#endif
#ifdef ZAVO_WITH_SOURCES
    add_sources_hooks(m);
#endif
#ifdef ZAVO_WITH_PLATFORM
    add_platform_hooks(m);
#endif
}
