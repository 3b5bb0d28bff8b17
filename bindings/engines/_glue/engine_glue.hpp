#pragma once
// Glue shared by the runtime engines (ONNX Runtime, OpenVINO): failed runs as future errors,
// dropped runs, pools waited for without the GIL, the exit stop, model paths, log lines with a
// traceback.
#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "engines/_glue/engine_args.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/engines/future.hpp"
#include "zavo/engines/run_pool.hpp"

namespace zavo::pyglue::engines {

namespace py = pybind11;

// The error a failed run completes its future with: the exception itself, or AbortedInference
// with its text once the engine was aborted. GIL held.
std::exception_ptr run_error(py::error_already_set& e, bool aborted);
// The same for an error raised in C++ (a conversion, a closed pool).
std::exception_ptr run_error(std::exception_ptr error, bool aborted);

// What a model input takes, so that a blob it cannot take is refused before the runtime sees it:
// its name, the NumPy dtype name of its elements ("" when not known) and its dims (-1 where the
// model leaves one free). Set at construction, read only afterwards.
struct ModelInput {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> dims;
};

// The blobs paired in order with the input names (names or blobs beyond the shorter list are left
// out), as the runtimes take their feed. A blob that its entry of `inputs` cannot take (not an
// ndarray, another dtype, another shape where the model fixes one) is a TypeError or ValueError
// naming the blob and the input. GIL held.
py::dict blob_feed(py::handle names, const std::vector<std::any>& blobs, const std::vector<ModelInput>& inputs);

// Takes the blobs' own buffers (cv::Mat) out of `blobs`, so that the caller frees them after it
// has let the GIL go: freeing a large buffer takes a while, and other threads want the GIL
// meanwhile. What stays in `blobs` (Python objects) is released with the GIL.
std::vector<cv::Mat> take_buffers(std::vector<std::any>& blobs);

// Completes `future` as `staged` was completed (a value that is an OwnedRef, or an error carrying a
// Python object, is safe to hand over without the GIL). A run completes a staged future with the
// GIL held and hands it over once it has let the GIL go: the caller woken by the result then takes
// the GIL at once instead of waiting for the run to let it go.
void hand_over(const zavo::engines::EventFuture& staged, zavo::engines::EventFuture& future);

// Runs body(); an error it raises completes the run's future instead (AbortedInference once the
// engine was aborted). GIL held.
template <class F>
void completing_on_error(const std::shared_ptr<zavo::engines::EventFuture>& future, const std::atomic<bool>& aborted,
                         F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        future->set_error(run_error(e, aborted.load()));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        future->set_error(run_error(std::current_exception(), aborted.load()));
    }
}

// A run that found the interpreter finalizing.
std::exception_ptr interpreter_gone_error();
// A queued run that the engine dropped unrun (shut down with abandon, or dropped at exit).
std::exception_ptr dropped_run_error();

// The pool job of one queued run (a ticket holding its `future`): `run` on a pool thread; the
// future fails with AbortedInference when the run is dropped unrun, and with the error when
// `run` throws.
template <class Ticket, class Run>
zavo::engines::RunPool::Job run_job(const std::shared_ptr<Ticket>& ticket, Run run) {
    return {std::move(run),
            [ticket] {
                if (ticket->future) ticket->future->set_error(dropped_run_error());
            },
            [ticket](std::exception_ptr error) {
                if (ticket->future) ticket->future->set_error(std::move(error));
            }};
}

// Stops a pool: queued runs are dropped (with `cancel_pending`) and their futures failed; with
// `wait`, returns once every worker has ended, in interruptible slices without the GIL. Once the
// interpreter is finalizing it does not wait: a worker that needs the GIL then never ends.
// zavo::RuntimeError when waiting from a pool thread.
void stop_pool(zavo::engines::RunPool& pool, bool wait, bool cancel_pending);

// Ends an engine's runs, on the engine's abort() and before the interpreter finalizes, also once
// the engine was shut down or dropped: every queued or running job holds it, so it lives as long as
// a run may still enter or leave the runtime. abort() marks the engine aborted and interrupts the
// runs inside the runtime; the exit hook does the same, then drops the queued runs (their futures
// fail) and waits, bounded, until no run is left.
class EngineExitStop : public zavo::Stoppable {
public:
    static constexpr std::chrono::seconds kExitWait{5};

    explicit EngineExitStop(std::weak_ptr<zavo::engines::RunPool> pool);

    // Runs one run's body on a pool thread, unless the interpreter is finalizing or the exit hook
    // has begun: the run must not enter the runtime (nor take the GIL) then, and its future fails.
    template <class Body>
    void run(const std::shared_ptr<zavo::engines::EventFuture>& future, Body&& body) {
        if (!run_begins()) {
            future->set_error(interpreter_gone_error());
            return;
        }
        const RunEnds ends{*this};
        body();
    }

    // The engine's abort(): marks it aborted and, while the interpreter lives, interrupts its runs.
    void abort_runs();
    void stop_for_exit() override;

protected:
    virtual void mark_aborted() = 0;
    // Makes the runs inside the runtime return soon; logs an ordinary failure itself. GIL held.
    virtual void interrupt_runs() = 0;

private:
    struct RunEnds {
        EngineExitStop& stop;
        ~RunEnds() { stop.run_ends(); }
    };
    bool run_begins();
    void run_ends();

    std::weak_ptr<zavo::engines::RunPool> pool_;
    std::mutex mutex_;  // guards running_ and exiting_; none_running_ is set and cleared under it
    std::size_t running_ = 0;
    bool exiting_ = false;
    zavo::Event none_running_;
};

// The model file of an engine's constructor. `model_path` is any path the OS takes (str, also
// with surrogate escapes, bytes, os.PathLike); a NUL in it is a ValueError. A path naming a FIFO,
// a socket or a device is refused: the runtimes read the model with the GIL held, and such a
// file may never deliver.
struct ModelPath {
    py::object given;   // as the caller passed it (for the log lines)
    std::string bytes;  // as the OS takes it
    py::str text;       // os.fsdecode(bytes): surrogate escapes for bytes that are not UTF-8
    bool utf8 = true;   // false when the runtimes' text interfaces cannot take it

    explicit ModelPath(py::handle model_path);
    // The path as a runtime's text interface takes it: the caller's str unchanged, else its text.
    py::object for_runtime() const;
};

// The runtime package, read from the engine module's global `attr` at every use (hosts and tests
// replace it); RuntimeError "<package> package not installed" when it is None.
py::object runtime_module(const char* module, const char* attr, const char* package);

// Makes an engine's cache folder (a pathlib.Path) with its parents when missing. GIL held.
void make_folder(py::handle folder);

// Marks cache files as just used (os.utime), for whoever prunes old cache files; a file that cannot
// be touched is logged at debug on `logger` and left as it is. GIL held.
void touch_cache_files(const std::vector<py::object>& files, py::handle logger);

// The resolved input shapes (a sequence of tuples) as C++ dimensions; a shape holding values that
// are not integers gives an empty list. GIL held.
std::vector<std::vector<std::int64_t>> static_dims(py::handle shapes);

// Refuses a model without inputs or outputs (RuntimeError with both counts).
void require_inputs_and_outputs(std::size_t inputs, std::size_t outputs);
// Refuses a submit that does not hand one blob per model input: ValueError "submit expected <n>
// blobs (<inputs>); got <m>", `inputs` naming the model's inputs.
void require_blob_per_input(std::size_t blobs, std::size_t inputs, const std::string& inputs_text);
// The output a run hands back: `output_name`, which must be one of `out_names`, or the first
// when it is None (RuntimeError naming both otherwise). GIL held.
py::object chosen_output(const py::list& out_names, py::handle output_name);

// Makes the engine base module's names (futures, the abort error, the interface) attributes of
// an engine module too.
void reexport_engine_base(py::module_& m);

// Logs the error being handled as a warning, with its traceback, on the engine module's `_LOGGER`;
// nothing once the interpreter is finalizing (no Python logging can run then).
void log_current_error(const char* module, const char* message);

// logger.<level>(message, *args, exc_info=exc_info); without exc_info when it is None.
template <class... Args>
void log_with(py::handle logger, const char* level, py::handle exc_info, const char* message, Args&&... args) {
    if (exc_info.is_none()) {
        call_method(logger, level, message, std::forward<Args>(args)...);
    } else {
        call_python_with(attr_of(logger, level), py::make_tuple(message, std::forward<Args>(args)...),
                         py::dict(py::arg("exc_info") = exc_info));
    }
}

}  // namespace zavo::pyglue::engines
