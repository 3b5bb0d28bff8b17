#pragma once
// Glue shared by the runtime engines (ONNX Runtime, OpenVINO): blobs as arrays, failed runs as
// future errors, dropped runs, pools waited for without the GIL, log lines with a traceback.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Python.h>
#include <sys/stat.h>
#include <cxxabi.h>

#include <any>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "engines/future_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/engines/future.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/engines/run_pool.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// A blob as the runtime takes it: the Python object itself, or a NumPy view of a cv::Mat of any
// number of dimensions (an NCHW blob from OpenCV has four).
inline py::object blob_to_python(const std::any& blob) {
    if (const auto* ref = std::any_cast<OwnedRef>(&blob)) return ref->get();
    if (const auto* mat = std::any_cast<cv::Mat>(&blob)) {
        if (mat->dims <= 2) return mat_to_array(*mat);
        auto* owner = new cv::Mat(*mat);
        py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
        std::vector<py::ssize_t> shape, strides;
        for (int i = 0; i < mat->dims; ++i) {
            shape.push_back(mat->size[i]);
            strides.push_back(static_cast<py::ssize_t>(mat->step[i]));
        }
        py::dtype dtype = py::dtype::of<float>();
        switch (mat->depth()) {
            case CV_8U: dtype = py::dtype::of<std::uint8_t>(); break;
            case CV_16F: dtype = py::dtype("float16"); break;
            case CV_32F: dtype = py::dtype::of<float>(); break;
            case CV_64F: dtype = py::dtype::of<double>(); break;
            case CV_32S: dtype = py::dtype::of<std::int32_t>(); break;
            default: throw TypeError("unsupported blob depth " + std::to_string(mat->depth()));
        }
        return py::array(dtype, shape, strides, owner->data, keep);
    }
    return any_to_python(blob);
}

// The error a failed run completes its future with: the exception itself, or AbortedInference
// with its text once the engine was aborted. Call with the GIL held.
inline std::exception_ptr run_error(py::error_already_set& e, bool aborted) {
    if (aborted) {
        std::string text;
        try {
            text = py::str(e.value()).cast<std::string>();
        } catch (py::error_already_set&) {
            text = "run failed";
        }
        return std::make_exception_ptr(engines::AbortedInference(text));
    }
    return foreign_error(e.value());
}

// The same for an error raised in C++ (a conversion, a closed pool).
inline std::exception_ptr run_error(std::exception_ptr error, bool aborted) {
    if (!aborted) return error;
    return std::make_exception_ptr(engines::AbortedInference(describe_exception(error)));
}

// The blobs paired in order with the input names (names or blobs beyond the shorter list are left
// out), as the runtimes take their feed. GIL held.
inline py::dict blob_feed(py::handle names, const std::vector<std::any>& blobs) {
    py::dict feed;
    std::size_t i = 0;
    for (auto name : names) {
        if (i >= blobs.size()) break;
        feed[name] = blob_to_python(blobs[i++]);
    }
    return feed;
}

// Runs body(); an error it raises completes the run's future instead (AbortedInference once the
// engine was aborted). GIL held.
template <class F>
void completing_on_error(const std::shared_ptr<engines::EventFuture>& future, const std::atomic<bool>& aborted,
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
inline std::exception_ptr interpreter_gone_error() {
    return std::make_exception_ptr(engines::AbortedInference("the interpreter is shutting down"));
}

// A queued run that the engine dropped unrun (shut down with abandon, or dropped at exit).
inline std::exception_ptr dropped_run_error() {
    return std::make_exception_ptr(
        engines::AbortedInference("run dropped: the engine was shut down before the run started"));
}

// Stops a pool: queued runs are dropped (with `cancel_pending`) and their futures failed; with
// `wait`, returns once every worker has ended (see wait_for_runs). zavo::RuntimeError when
// waiting from a pool thread.
inline void stop_pool(engines::RunPool& pool, bool wait, bool cancel_pending) {
    pool.shutdown(cancel_pending);
    if (!wait) return;
    if (pool.on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    if (!interpreter_alive()) return;  // a worker that needs the GIL now never ends
    wait_sliced(zavo::kForever, [&](std::chrono::milliseconds slice) { return pool.wait_finished(slice); });
}

// Ends an engine's runs before the interpreter finalizes, also once the engine was shut down or
// dropped: every queued or running job holds it, so it lives as long as a run may still enter or
// leave the runtime. The exit hook marks the engine aborted, interrupts the runs inside the
// runtime, drops the queued ones (their futures fail) and waits, bounded, until no run is left.
class EngineExitStop : public zavo::Stoppable {
public:
    static constexpr std::chrono::seconds kExitWait{5};

    explicit EngineExitStop(std::weak_ptr<engines::RunPool> pool) : pool_(std::move(pool)) { none_running_.set(); }

    // Brackets one run on a pool thread. False once the exit hook has begun: the run must not
    // enter the runtime (nor take the GIL) then.
    bool run_begins() {
        std::lock_guard lock(mutex_);
        if (exiting_) return false;
        if (running_++ == 0) none_running_.clear();
        return true;
    }
    void run_ends() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) none_running_.set();
    }

    void stop_for_exit() override {
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
        }
        mark_aborted();
        auto pool = pool_.lock();
        const bool alive = interpreter_alive();
        // The queued runs are dropped with the GIL held while it may be had, so that what they
        // hold of Python is released at once; their drop actions only complete futures.
        auto interrupt_and_drop = [&] {
            if (alive) {
                try {
                    interrupt_runs();
                } catch (py::error_already_set&) {
                } catch (const std::exception&) {
                }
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
        if (pool) pool->wait_finished(std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now())));
    }

protected:
    virtual void mark_aborted() = 0;
    // Makes the runs inside the runtime return soon. GIL held.
    virtual void interrupt_runs() = 0;

private:
    std::weak_ptr<engines::RunPool> pool_;
    std::mutex mutex_;             // guards running_ and exiting_; none_running_ is set under it
    std::size_t running_ = 0;
    bool exiting_ = false;
    zavo::Event none_running_;
};

// Ends the bracket of a run that EngineExitStop::run_begins admitted.
class RunBracket {
public:
    explicit RunBracket(EngineExitStop& stop) : stop_(stop) {}
    ~RunBracket() { stop_.run_ends(); }
    RunBracket(const RunBracket&) = delete;
    RunBracket& operator=(const RunBracket&) = delete;

private:
    EngineExitStop& stop_;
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

    explicit ModelPath(py::handle model_path)
        : given(py::reinterpret_borrow<py::object>(model_path)), bytes(path_arg(model_path, "model_path")) {
        text = py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
        PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        if (decoded) {
            Py_DECREF(decoded);
        } else {
            PyErr_Clear();
            utf8 = false;
        }
        struct stat st {};
        if (::stat(bytes.c_str(), &st) != 0) return;  // a missing file is the runtime's to report
        const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                                                  : nullptr;
        if (kind) {
            throw ValueError("model_path must name a file; " + py::repr(given).cast<std::string>() + " is " + kind +
                             ", which may never deliver");
        }
    }

    // The path as a runtime's text interface takes it: the caller's str unchanged, else its text.
    py::object for_runtime() const {
        if (PyUnicode_CheckExact(given.ptr()) && utf8) return given;
        return text;
    }
};

// The exc_info tuple of a fetched Python error, for logging its traceback.
inline py::tuple exc_info_of(py::error_already_set& e) {
    return py::make_tuple(e.type(), e.value(), e.trace() ? py::object(e.trace()) : py::none());
}

// exc_info for a C++ exception: the Python exception it is raised as (no traceback).
inline py::object exc_info_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        try {
            set_error_from_current_exception();
            py::error_already_set fetched;
            return exc_info_of(fetched);
        } catch (py::error_already_set&) {
            return py::bool_(false);
        }
    }
}

// logger.<level>(message, *args, exc_info=exc_info)
template <class... Args>
void log_with(py::handle logger, const char* level, py::handle exc_info, const char* message, Args&&... args) {
    if (exc_info.is_none()) {
        logger.attr(level)(message, std::forward<Args>(args)...);
    } else {
        logger.attr(level)(message, std::forward<Args>(args)..., py::arg("exc_info") = exc_info);
    }
}

// True for an error of the host's ordinary family (Exception and its subclasses).
inline bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace zavo::pyglue
