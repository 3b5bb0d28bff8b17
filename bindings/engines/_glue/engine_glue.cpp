/*
 * Supports engines whose runs go through a Python runtime: it builds and checks the input feed,
 * turns failures into errors for futures, and stops the pool at shutdown or interpreter exit. A
 * run's outcome can be staged in one future and then handed over to the caller's. EngineExitStop
 * counts the runs in progress under a mutex, so that exit can refuse new ones, interrupt those
 * running, drop the queued ones and wait for a bounded time. The remaining helpers validate model
 * paths, shapes and output names with errors that tell the user what was expected.
 */
#include "engines/_glue/engine_glue.hpp"

#include <Python.h>
#include <sys/stat.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "engines/_glue/future_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/exit_bound.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::pyglue::engines {

using zavo::engines::AbortedInference;

// An aborted run keeps only the text of its error, wrapped in AbortedInference; any other failure
// passes the Python exception object to foreign_error.
std::exception_ptr run_error(py::error_already_set& e, bool aborted) {
    if (aborted) {
        std::string text;
        try {
            text = str_of(e.value());
        } catch (py::error_already_set&) {  // the error's str() failed: the run still fails, with a plain text
            text = "run failed";
        }
        return std::make_exception_ptr(AbortedInference(text));
    }
    return foreign_error(e.value());
}

// The same choice for an error already held as a C++ exception: without an abort it is returned
// untouched.
std::exception_ptr run_error(std::exception_ptr error, bool aborted) {
    if (!aborted) return error;
    return std::make_exception_ptr(AbortedInference(describe_exception(error)));
}

namespace {

// Negative sizes print as "any" and a single size keeps Python's trailing comma: {-1, 3} gives
// "(any, 3)" and {8} gives "(8,)".
std::string dims_text(const std::vector<std::int64_t>& dims) {
    std::string text = "(";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? std::string("any") : std::to_string(dims[i]));
    return text + (dims.size() == 1 ? ",)" : ")");
}

// Raises when `blob` (the i-th of a submit) is no array `input` takes.
void check_blob(py::handle blob, std::size_t i, const ModelInput& input) {
    const std::string which = "submit: blob " + std::to_string(i) + " (for model input " + zavo::py_repr(input.name) + ")";
    const std::string wanted = "a numpy.ndarray" + (input.dtype.empty() ? std::string() : " of " + input.dtype) +
                               (input.dims.empty() ? std::string() : " with shape " + dims_text(input.dims));
    if (!py::isinstance<py::array>(blob))
        throw TypeError(which + " must be " + wanted + ", got " + type_name(blob));
    const auto array = py::reinterpret_borrow<py::array>(blob);
    const std::string dtype = str_of(attr_of(array.dtype(), "name"));
    if (!input.dtype.empty() && dtype != input.dtype)
        throw TypeError(which + " must be " + wanted + ", got an array of " + dtype + "; convert it with .astype(numpy." +
                        input.dtype + ")");
    std::vector<std::int64_t> shape(array.shape(), array.shape() + array.ndim());
    // Empty dims accept any shape. A different rank makes fits false before the loop, which also
    // keeps shape[d] in bounds. With dims {-1, 3, 320, 320}, shape (2, 3, 320, 320) fits and (3,
    // 320, 320) does not.
    bool fits = input.dims.empty() || shape.size() == input.dims.size();
    for (std::size_t d = 0; fits && d < input.dims.size(); ++d) fits = input.dims[d] < 0 || input.dims[d] == shape[d];
    if (!fits) throw ValueError(which + " must be " + wanted + ", got shape " + dims_text(shape));
}

}  // namespace

py::dict blob_feed(py::handle names, const std::vector<std::any>& blobs, const std::vector<ModelInput>& inputs) {
    py::dict feed;
    std::size_t i = 0;
    for (auto name : names) {
        if (i >= blobs.size()) break;
        py::object blob = any_to_python(blobs[i]);
        // Names and blobs pair up by position, and blobs beyond the end of inputs enter the feed
        // unchecked.
        if (i < inputs.size()) check_blob(blob, i, inputs[i]);
        feed[name] = blob;
        ++i;
    }
    return feed;
}

std::vector<cv::Mat> take_buffers(std::vector<std::any>& blobs) {
    std::vector<cv::Mat> buffers;
    for (auto& blob : blobs) {
        // The pointer form of any_cast gives null for other types, so those blobs stay where they
        // are. Emptied slots are kept, which leaves the positions of the rest unchanged.
        if (auto* mat = std::any_cast<cv::Mat>(&blob)) {
            buffers.push_back(std::move(*mat));
            blob.reset();
        }
    }
    return buffers;
}

// A staged future that never completed becomes an error, so that the caller's future is completed
// on each path and nobody waits on it forever.
void hand_over(const zavo::engines::EventFuture& staged, zavo::engines::EventFuture& future) {
    if (!staged.done()) {
        future.set_error(std::make_exception_ptr(RuntimeError("the run ended without a result")));
    } else if (auto error = staged.error()) {
        future.set_error(std::move(error));
    } else {
        future.set_result(staged.result());
    }
}

std::exception_ptr interpreter_gone_error() {
    return std::make_exception_ptr(AbortedInference("the interpreter is shutting down"));
}

std::exception_ptr dropped_run_error() {
    return std::make_exception_ptr(AbortedInference("run dropped: the engine was shut down before the run started"));
}

void stop_pool(zavo::engines::RunPool& pool, bool wait, bool cancel_pending) {
    pool.shutdown(cancel_pending);
    if (!wait) return;
    // The pool has already been told to shut down at this point; only the wait is refused, because
    // a pool thread would be waiting for its own end.
    if (pool.on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    if (!interpreter_alive()) return;
    const auto finished = [&](std::chrono::milliseconds slice) { return pool.wait_finished(slice); };
    wait_sliced(zavo::exit_bounded(zavo::kForever), finished);
}

namespace {
const zavo::log::Logger& exit_logger() {
    static const auto& logger = zavo::immortal(zavo::log::Logger("zavo_camera_sdk.engines"));
    return logger;
}
}  // namespace

EngineExitStop::EngineExitStop(std::weak_ptr<zavo::engines::RunPool> pool) : pool_(std::move(pool)) {
    // No run has begun yet. If the event started cleared, an exit without runs would wait the
    // whole of kExitWait.
    none_running_.set();
}

bool EngineExitStop::run_begins() {
    if (!interpreter_alive()) return false;
    std::lock_guard lock(mutex_);
    // stop_for_exit sets exiting_ under the same mutex, so a run is either counted before exit
    // begins or refused.
    if (exiting_) return false;
    if (running_++ == 0) none_running_.clear();
    return true;
}

// Call this once for each run_begins that returned true, and not after one that returned false.
// With two runs going, the first end takes the count from 2 to 1 and only the second sets the
// event.
void EngineExitStop::run_ends() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) none_running_.set();
}

void EngineExitStop::abort_runs() {
    // Marking comes first so that the mark is in place when interrupted runs start to fail; it is
    // also set when the interpreter is gone and nothing can be interrupted.
    mark_aborted();
    if (!interpreter_alive()) return;
    with_gil([&] { interrupt_runs(); });
}

// The order matters: new runs are refused first, then the abort is marked, running work is
// interrupted, the queue is dropped, and only then does the wait start.
void EngineExitStop::stop_for_exit() {
    {
        std::lock_guard lock(mutex_);
        exiting_ = true;
    }
    mark_aborted();
    // The pool may already be destroyed; the running count is still waited for in that case.
    auto pool = pool_.lock();
    const bool alive = interpreter_alive();
    // The queued runs are dropped with the GIL held while it may be had, so that what they hold
    // of Python is released at once; their drop actions only complete futures.
    auto interrupt_and_drop = [&] {
        if (alive) {
            // The hook must go on to drop and wait whatever the interrupt raised.
            logging_failure(exit_logger(), zavo::log::WARNING, "engine exit stop: interrupting the runs failed",
                            [&] { interrupt_runs(); });
        }
        if (pool) pool->shutdown(true);
    };
    if (!alive) {
        // A run still going would need the GIL to end, which it cannot have any more: no wait.
        interrupt_and_drop();
        return;
    }
    with_gil(interrupt_and_drop);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    none_running_.wait(kExitWait);
    // Both waits share one deadline: if kExitWait were 5 s and the runs took 3 s, the pool would
    // get the remaining 2 s. The maximum with zero keeps an overrun from giving a negative
    // timeout.
    if (pool) pool->wait_finished(std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now())));
}

// Keeps the path as the caller's object, as raw bytes for system calls and as text from
// os.fsdecode, which can also represent names that are not valid UTF-8.
ModelPath::ModelPath(py::handle model_path)
    : given(py::reinterpret_borrow<py::object>(model_path)), bytes(path_arg(model_path, "model_path")) {
    text = call_python(module_attr("os", "fsdecode"), py::bytes(bytes));
    // This strict decoding is only a test, so its result is released at once. On failure the
    // pending Python error has to be cleared, or it would surface in some later call.
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded) {
        Py_DECREF(decoded);
    } else {
        PyErr_Clear();
        utf8 = false;
    }
    struct stat st {};
    if (::stat(bytes.c_str(), &st) != 0) return;  // a missing file is the runtime's to report
    // stat follows symbolic links, so a link to a FIFO is refused too. Regular files and
    // directories leave kind null and pass.
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : nullptr;
    if (kind) {
        throw ValueError("model_path must name a file; " + repr_of(given) +
                         " is " + kind +
                         ", which may never deliver");
    }
}

py::object ModelPath::for_runtime() const {
    // An exact str that encodes as UTF-8 goes through as given; str subclasses, path objects,
    // bytes and other names are replaced by the plain decoded text.
    if (PyUnicode_CheckExact(given.ptr()) && utf8) return given;
    return text;
}

py::object runtime_module(const char* module, const char* attr, const char* package) {
    py::object runtime = module_attr(module, attr);
    // An attribute that is None is taken to mean that the package is absent.
    if (runtime.is_none()) throw RuntimeError(std::string(package) + " package not installed");
    return runtime;
}

void make_folder(py::handle folder) {
    // The folder must have a mkdir method, as pathlib.Path does; a plain str would fail. An
    // existing folder is no error.
    call_python_with(attr_of(folder, "mkdir"), py::tuple(), py::dict(py::arg("parents") = true, py::arg("exist_ok") = true));
}

void touch_cache_files(const std::vector<py::object>& files, py::handle logger) {
    const py::object utime = module_attr("os", "utime");
    for (const auto& file : files) {
        try {
            // None as the times argument sets both access and modification time to now.
            call_python(utime, file, py::none());
        } catch (py::error_already_set& e) {
            // An ordinary failure on one file is logged and the loop goes on; anything else ends
            // it and reaches the caller.
            if (!is_ordinary_exception(e)) throw;
            log_with(logger, "debug", logging_exc_info(e), "cache file not marked as used (%s)", file);
        }
    }
}

std::vector<std::vector<std::int64_t>> static_dims(py::handle shapes) {
    std::vector<std::vector<std::int64_t>> out;
    for (auto shape : shapes) {
        std::vector<std::int64_t> dims;
        try {
            for (auto d : shape) dims.push_back(from_python<std::int64_t>(d));
        } catch (const std::exception&) {  // a shape given with values that are not integers
            // One symbolic size empties the whole shape: ("batch", 3, 224) gives {}, which as a
            // model input's dims accepts any shape. An empty entry is still pushed, so that
            // results stay aligned with the inputs.
            dims.clear();
        }
        out.push_back(std::move(dims));
    }
    return out;
}

void require_inputs_and_outputs(std::size_t inputs, std::size_t outputs) {
    if (inputs > 0 && outputs > 0) return;
    throw RuntimeError("model must have \u22651 input and \u22651 output; got " + std::to_string(inputs) + " in / " +
                       std::to_string(outputs) + " out");
}

void require_blob_per_input(std::size_t blobs, std::size_t inputs, const std::string& inputs_text) {
    if (blobs == inputs) return;
    throw ValueError("submit expected " + std::to_string(inputs) + " blobs (" + inputs_text + "); got " +
                     std::to_string(blobs));
}

py::object chosen_output(const py::list& out_names, py::handle output_name) {
    // With no name given the first output is taken, so out_names must not be empty;
    // require_inputs_and_outputs rejects a model without outputs.
    if (output_name.is_none()) return out_names[0];
    if (!out_names.contains(output_name)) {
        throw RuntimeError("requested output " + repr_of(output_name) +
                           " not in model outputs " +

                           py::repr(out_names).cast<std::string>());
    }
    return py::reinterpret_borrow<py::object>(output_name);
}

void reexport_engine_base(py::module_& m) {
    reexport(m, kEnginesBaseModule, {"AbortedInference", "EventFuture", "InferenceEngine", "InferenceFuture"});
}

void log_current_error(const char* module, const char* message) {
    if (!interpreter_alive()) return;
    // Call this from within a catch block, as current_exception() is null elsewhere. The error is
    // captured before any Python call is made.
    const auto error = std::current_exception();
    with_gil([&] { log_with(module_attr(module, "_LOGGER"), "warning", logging_exc_info(error), message); });
}

}  // namespace zavo::pyglue::engines
