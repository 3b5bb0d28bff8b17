// zavo_camera_sdk.engines.openvino_engine: OpenVINOEngine, one model compiled by OpenVINO for one
// device, run through a queue of infer requests.
//
// OpenVINO is driven through its Python package, read from the module global `ov` at every use.
// The request queue is the kit's own: one kit thread per infer request runs it inside the runtime
// (the GIL released) and completes the run's future whatever the outcome, so a failed or
// cancelled request reports its error, never hands out its output tensor, and returns to the
// idle set.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "common/trampoline.hpp"
#include "engines/_glue/engine_glue.hpp"
#include "engines/_glue/future_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/engines/engine.hpp"
#include "zavo/engines/future.hpp"
#include "zavo/engines/run_pool.hpp"

namespace py = pybind11;
using zavo::engines::EventFuture;
using zavo::engines::InferenceEngine;
using zavo::engines::RunPool;
using namespace zavo::pyglue;
using namespace zavo::pyglue::engines;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.engines.openvino_engine";
constexpr const char* kThreadPrefix = "openvino-request";

// What runs read of their engine.
struct OvShared {
    std::atomic<bool> aborted{false};
    OwnedRef out;  // name of the selected output; set once at construction
    std::vector<ModelInput> inputs;  // set once at construction
};

// Copies the selected output into the future; an error while reading or completing becomes the
// future's error (AbortedInference once aborted). GIL held.
void on_done(OvShared& shared, py::handle request, const std::shared_ptr<EventFuture>& future) {
    try {
        py::object data = attr_of(call_method(request, "get_tensor", shared.out.get()), "data");
        py::array copy = py::array(call_python_with(module_attr("numpy", "array"), py::make_tuple(data),
                                                    py::dict(py::arg("copy") = true)));
        future->set_result(OwnedRef(copy));
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        future->set_error(run_error(e, shared.aborted.load()));
    }
}

// Ends the runs of an engine, on abort() and before the interpreter finalizes: cancels its
// requests, so that no request thread is inside the runtime, about to take the GIL back, once
// finalization begins.
class OvExitStop final : public EngineExitStop {
public:
    OvExitStop(std::shared_ptr<OvShared> shared, std::vector<OwnedRef> requests, std::weak_ptr<RunPool> pool)
        : EngineExitStop(std::move(pool)), shared_(std::move(shared)), requests_(std::move(requests)) {}

protected:
    void mark_aborted() override { shared_->aborted = true; }
    // Cancels every request; a request that cannot be cancelled is logged and the others still are.
    void interrupt_runs() override {
        for (const auto& request : requests_) {
            try {
                call_method(request.get(), "cancel");
            } catch (py::error_already_set& e) {
                if (!is_ordinary_exception(e)) throw;
                log_with(module_attr(kModule, "_LOGGER"), "warning", logging_exc_info(e),
                         "openvino abort failed to cancel an infer request");
            }
        }
    }

private:
    std::shared_ptr<OvShared> shared_;
    std::vector<OwnedRef> requests_;
};

// Infer requests over one compiled model, each run by a kit thread of its own.
class InferQueue {
public:
    InferQueue(py::handle compiled, std::size_t size, std::shared_ptr<OvShared> shared)
        : shared_(std::move(shared)), pool_(std::make_shared<RunPool>(size, kThreadPrefix)) {
        for (std::size_t i = 0; i < size; ++i) {
            state_->requests.push_back(OwnedRef(call_method(compiled, "create_infer_request")));
            state_->idle.push_back(i);
        }
        exit_stop_ = std::make_shared<OvExitStop>(shared_, state_->requests, pool_);
        zavo::register_stoppable(exit_stop_);
    }
    ~InferQueue() { close(true); }

    std::size_t size() const { return state_->requests.size(); }  // fixed after construction
    py::object request(std::ptrdiff_t index) const {
        const auto n = static_cast<std::ptrdiff_t>(state_->requests.size());
        if (index < 0) index += n;
        if (index < 0 || index >= n) throw zavo::IndexError("request index out of range");
        return state_->requests[static_cast<std::size_t>(index)].get();
    }

    // Queues one run; its future completes with the output copy or the run's error.
    void start(std::vector<std::any> blobs, OwnedRef names, std::shared_ptr<EventFuture> future) {
        auto ticket = std::make_shared<Ticket>(Ticket{std::move(future), std::move(blobs), std::move(names), shared_});
        pool_->submit(run_job(ticket, [this_state = state_, ticket, stop = exit_stop_] { run(this_state, ticket, *stop); }));
    }

    // Returns once no run is queued or running (interruptible, without the GIL). Once the
    // interpreter is finalizing it does not wait: a run that needs the GIL then never ends.
    void wait_all() {
        if (!interpreter_alive()) return;
        wait_sliced(zavo::kForever, [&](std::chrono::milliseconds slice) { return pool_->wait_idle(slice); });
    }

    // Marks the engine aborted and cancels every request.
    void abort() { exit_stop_->abort_runs(); }

    // Takes no more runs; with `cancel_pending` the queued ones fail with AbortedInference.
    void close(bool cancel_pending) { pool_->shutdown(cancel_pending); }

    RunPool& pool() { return *pool_; }

private:
    struct Ticket {
        std::shared_ptr<EventFuture> future;
        std::vector<std::any> blobs;
        OwnedRef names;
        std::shared_ptr<OvShared> shared;
    };
    // The requests (fixed after construction) and their idle set, shared with the running jobs.
    struct State {
        std::mutex mutex;
        std::vector<OwnedRef> requests;
        std::vector<std::size_t> idle;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

    // What lives across the runtime call (which releases the GIL) is held through OwnedRef or as
    // raw references of call_python_with, never as plain objects released on the way out.
    static void run(const std::shared_ptr<State>& state, const std::shared_ptr<Ticket>& ticket, EngineExitStop& exit_stop) {
        exit_stop.run(ticket->future, [&] { run_on_request(state, ticket); });
    }

    static void run_on_request(const std::shared_ptr<State>& state, const std::shared_ptr<Ticket>& ticket) {
        std::size_t index;
        OwnedRef request;
        {
            std::lock_guard lock(state->mutex);
            index = state->idle.back();  // one worker per request: never empty here
            state->idle.pop_back();
            request = state->requests[index];
        }
        // Once the GIL is let go, the future is completed, and then the blob buffers are freed while
        // the caller, woken by the result, goes on.
        const auto staged = std::make_shared<EventFuture>();
        std::vector<cv::Mat> buffers;
        with_gil([&] {
            auto blobs = std::move(ticket->blobs);
            auto names = std::move(ticket->names);
            auto shared = std::move(ticket->shared);
            completing_on_error(staged, shared->aborted, [&] {
                const OwnedRef infer(attr_of(request.get(), "infer"));
                py::dict options;
                options["share_outputs"] = true;
                call_python_with(infer.get(), py::make_tuple(blob_feed(names.get(), blobs, shared->inputs)), std::move(options));
                on_done(*shared, request.get(), staged);
            });
            buffers = take_buffers(blobs);
        });
        {
            std::lock_guard lock(state->mutex);
            state->idle.push_back(index);
        }
        hand_over(*staged, *ticket->future);
    }

    std::shared_ptr<OvShared> shared_;
    std::shared_ptr<RunPool> pool_;
    std::shared_ptr<OvExitStop> exit_stop_;
};

class OpenVINOEngine : public InferenceEngine {
public:
    std::string device;
    int nireq = 1;
    std::shared_ptr<OvShared> shared = std::make_shared<OvShared>();
    OwnedRef in_shapes_py;
    std::vector<std::vector<std::int64_t>> in_shapes;
    std::vector<std::string> in_name_list;
    OwnedRef in_names;  // tuple of str
    OwnedRef compiled;
    std::shared_ptr<InferQueue> queue;

    std::shared_ptr<EventFuture> submit(const std::vector<std::any>& blobs) override {
        require_blob_per_input(blobs.size(), in_name_list.size(), "model inputs " + zavo::py_repr_str_tuple(in_name_list));
        auto q = queue;
        if (!q) throw zavo::RuntimeError("the engine was shut down: no infer-request queue");
        auto future = std::make_shared<EventFuture>();
        q->start(blobs, in_names, future);
        return future;
    }

    std::vector<std::vector<std::int64_t>> input_shapes() const override { return in_shapes; }

    void abort() override {
        shared->aborted = true;
        if (auto q = queue) q->abort();
    }

    void shutdown(bool abandon) override {
        auto q = queue;
        if (q) {
            if (!abandon) {
                try {
                    q->wait_all();
                } catch (const zavo::Error&) {
                    log_current_error(kModule, "openvino engine queue wait raised");
                }
            }
            q->close(true);
        }
        queue.reset();
        // The compiled model is let go without the GIL; None is set only with it held.
        if (!interpreter_alive()) {
            compiled = OwnedRef();
            return;
        }
        with_gil([&] { compiled = OwnedRef(py::none()); });
    }
};

// Points the runtime's compiled-model cache at <cache root or cache_dir>/openvino and marks the
// models there as just used. A folder that cannot be made or set is a warning: the cache stays off.
void use_models_cache(py::handle core, py::handle cache_dir, py::handle logger) {
    py::object root = truth_of(cache_dir)
                          ? call_method(call_python(module_attr(kModule, "Path"), path_str(path_arg(cache_dir, "cache_dir"))),
                                        "expanduser")
                          : call_python(module_attr(kModule, "get_cache_dir"));
    py::object folder = call_method(root, "joinpath", "openvino");
    try {
        make_folder(folder);
        py::dict property;
        property["CACHE_DIR"] = py::str(str_of(folder));
        call_method(core, "set_property", property);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "warning", py::none(),
                 "OpenVINO cache dir %s is not writable; expect long warmup on every start (call "
                 "zavo_camera_sdk.set_cache_dir() or pass cache_dir=... / do_models_cache=False to redirect)",
                 folder);
        return;
    }
    std::vector<py::object> files;
    try {
        const py::object found = call_method(folder, "iterdir");
        for (auto entry : parking([&] { return py::list(found); }))
            if (from_python<bool>(call_method(entry, "is_file"))) files.push_back(py::reinterpret_borrow<py::object>(entry));
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "debug", logging_exc_info(e), "OpenVINO cache dir %s not listed", folder);
    }
    touch_cache_files(files, logger);
}

// The model, reshaped to `input_shape` when given (single-input models only).
py::object read_model(py::handle core, const ModelPath& path, py::handle input_shape) {
    py::object model = call_method(core, "read_model", path.for_runtime());
    if (input_shape.is_none()) return model;
    const py::object found = attr_of(model, "inputs");
    py::list inputs = parking([&] { return py::list(found); });
    if (inputs.size() != 1) {
        throw zavo::RuntimeError("input_shape= override only supported for single-input models; got " +
                                 std::to_string(inputs.size()) + " inputs");
    }
    py::dict mapping;
    const py::object name = call_method(inputs[0], "get_any_name");
    const auto shape = py::reinterpret_borrow<py::object>(input_shape);
    mapping[name] = parking([&] { return py::list(shape); });
    call_method(model, "reshape", mapping);
    return model;
}

// The static (N, C, H, W) of every input; RuntimeError for an input that is not 4-D.
py::list input_shapes_of(const py::list& inputs) {
    py::list shapes;
    for (auto input : inputs) {
        py::object partial = call_method(input, "get_partial_shape");
        py::object rank = attr_of(partial, "rank");
        if (from_python<bool>(attr_of(rank, "is_dynamic")) || from_python<long>(call_method(rank, "get_length")) != 4) {
            const py::object name = call_method(input, "get_any_name");
            throw zavo::RuntimeError("model input " + repr_of(name) + " must be 4D NCHW");
        }
        py::list dims;
        for (auto dim : parking([&] { return py::list(partial); })) dims.append(call_method(dim, "get_length"));
        shapes.append(py::tuple(dims));
    }
    return shapes;
}

// The NumPy dtype name of an input's element type; "" when the runtime gives none.
std::string element_dtype(py::handle input) {
    try {
        return str_of(attr_of(call_method(call_method(input, "get_element_type"), "to_dtype"), "name"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        return {};
    }
}

// Reads this model's tensors once, before any run, for the reason given at warm_array_conversion.
void warm_tensors(const OpenVINOEngine& engine, py::handle logger) {
    try {
        py::object request = engine.queue->request(0);
        for (auto name : engine.in_names.get()) attr_of(call_method(request, "get_tensor", name), "data");
        attr_of(call_method(request, "get_tensor", engine.shared->out.get()), "data");
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "debug", logging_exc_info(e), "openvino tensors not warmed before the first run");
    }
}

std::unique_ptr<OpenVINOEngine> construct(PathArg model_path, StrArg device, IntArg nireq, BoolArg do_models_cache,
                                          EngineShapeArg input_shape, OptionalStr output_name,
                                          OptionalPathArg cache_dir) {
    const ModelPath path(model_path);
    py::object ov = runtime_module(kModule, "ov", "openvino");
    auto engine = std::make_unique<OpenVINOEngine>();
    str_arg(device, "device");
    engine->device = from_python<std::string>(call_method(device, "upper"));
    engine->nireq = std::max(1, int_arg<int>(nireq, "nireq"));
    py::object logger = module_attr(kModule, "_LOGGER");
    py::object core = call_method(ov, "Core");
    if (truth_of(do_models_cache)) use_models_cache(core, cache_dir, logger);

    py::object model = read_model(core, path, input_shape);
    auto list_of = [&](const char* name) {
        const py::object found = attr_of(model, name);
        return parking([&] { return py::list(found); });
    };
    py::list inputs = list_of("inputs");
    py::list outputs = list_of("outputs");
    require_inputs_and_outputs(inputs.size(), outputs.size());
    const py::list shapes = input_shapes_of(inputs);
    engine->in_shapes_py = OwnedRef(py::tuple(shapes));
    engine->in_shapes = static_dims(shapes);

    py::dict config;
    config["PERFORMANCE_HINT"] = "LATENCY";
    py::object compiled = call_method(core, "compile_model", model, engine->device, config);
    engine->compiled = OwnedRef(compiled);
    py::list names;
    for (auto input : inputs) {
        py::object name = call_method(input, "get_any_name");
        names.append(name);
        engine->in_name_list.push_back(from_python<std::string>(name));
        engine->shared->inputs.push_back({engine->in_name_list.back(), element_dtype(input), {}});
    }
    for (std::size_t i = 0; i < engine->shared->inputs.size() && i < engine->in_shapes.size(); ++i)
        engine->shared->inputs[i].dims = engine->in_shapes[i];
    engine->in_names = OwnedRef(py::tuple(names));
    py::list out_names;
    for (auto output : outputs) out_names.append(call_method(output, "get_any_name"));
    engine->shared->out = OwnedRef(chosen_output(out_names, output_name));

    engine->queue = std::make_shared<InferQueue>(compiled, static_cast<std::size_t>(engine->nireq), engine->shared);
    warm_tensors(*engine, logger);
    engine->shared->aborted = false;
    return engine;
}

// The runtime's Python layer sets up its NumPy bridge on first use, and two threads doing that at
// once deadlock on the GIL (the first releases it inside a one-time initializer that the second,
// holding the GIL, then waits for). Using the bridge once at import, on one thread, settles it.
void warm_array_conversion(py::handle ov, py::handle logger) {
    if (ov.is_none()) return;
    try {
        py::object array = call_python_with(module_attr("numpy", "zeros"), py::make_tuple(1),
                                            py::dict(py::arg("dtype") = "float32"));
        attr_of(call_method(ov, "Tensor", array), "data");
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "debug", logging_exc_info(e), "openvino array bridge not warmed at import");
    }
}

void bind_queue(py::module_& m) {
    py::class_<InferQueue, py::smart_holder>(
        m, "_InferQueue",
        "The engine's infer requests, each run by a kit thread of its own (\"openvino-request_<n>\"); every "
        "run completes its future, with the output copy or the run's error.")
        .def("__len__", &InferQueue::size)
        .def("__getitem__", &InferQueue::request, py::arg("index"))
        .def(
            "start_async",
            [](InferQueue& self, py::dict feed, std::shared_ptr<EventFuture> userdata) {
                py::tuple names(feed.size());
                std::vector<std::any> blobs;
                std::size_t i = 0;
                for (auto item : feed) {
                    names[i++] = item.first;
                    blobs.push_back(python_to_any(item.second));
                }
                self.start(std::move(blobs), OwnedRef(names), std::move(userdata));
            },
            py::arg("inputs"), py::kw_only(), py::arg("userdata"),
            "Queues one run of the feed (input name -> array); `userdata` is the future it completes.")
        .def("wait_all", &InferQueue::wait_all, "Returns once no run is queued or running.")
        .def_property_readonly("_busy", [](InferQueue& self) { return self.pool().busy(); }, "Runs executing now.");
}

void bind_engine(py::module_& m) {
    py::class_<OpenVINOEngine, InferenceEngine, py::smart_holder>(
        m, "OpenVINOEngine",
        "One model compiled by OpenVINO for one device (compiled for latency), run through a queue of `nireq` "
        "infer requests; compiled models are cached under <cache root>/openvino.")
        .def(py::init(&construct), py::arg("model_path"), py::arg("device") = "CPU", py::arg("nireq") = 2,
             py::arg("do_models_cache") = true, py::arg("input_shape") = py::none(),
             py::arg("output_name") = py::none(), py::arg("cache_dir") = py::none())
        .def(
            "_on_done",
            [](OpenVINOEngine& self, py::object request, std::shared_ptr<EventFuture> userdata) {
                on_done(*self.shared, request, userdata);
            },
            py::arg("request"), py::arg("userdata"))
        .def_property_readonly("input_shapes",
                               [](const OpenVINOEngine& self) {
                                   return py::reinterpret_borrow<EngineShapesResult>(self.in_shapes_py.get());
                               },
                               "One static (N, C, H, W) shape per model input, in input order.")
        .def(
            "submit", [](OpenVINOEngine& self, py::args blobs) { return self.submit(blobs_from_python(blobs)); },
            "Queues one run (one blob per model input, in input order) and returns its EventFuture at once.")
        .def("abort", &OpenVINOEngine::abort,
             "Terminal: cancels every request; a run that then fails gives AbortedInference.")
        .def("shutdown", &OpenVINOEngine::shutdown, py::arg("abandon") = false,
             "Waits for the queue unless abandon (queued runs then fail with AbortedInference), then drops the "
             "queue and the compiled model.")
        .def_property_readonly("_device", [](const OpenVINOEngine& self) { return self.device; })
        .def_property_readonly("_nireq", [](const OpenVINOEngine& self) { return self.nireq; })
        .def_property_readonly("_in_shapes", [](const OpenVINOEngine& self) { return self.in_shapes_py.get(); })
        .def_property_readonly("_compiled",
                               [](const OpenVINOEngine& self) -> py::object { return self.compiled ? self.compiled.get() : py::none(); })
        .def_property_readonly("_in_names", [](const OpenVINOEngine& self) { return self.in_names.get(); })
        .def_property_readonly("_out", [](const OpenVINOEngine& self) { return self.shared->out.get(); })
        .def_property_readonly("_queue", [](const OpenVINOEngine& self) { return self.queue; })
        .def_property_readonly("_aborted", [](const OpenVINOEngine& self) { return self.shared->aborted.load(); });
}

}  // namespace

ZAVO_MODULE(openvino_engine, m) {
    m.doc() = "OpenVINOEngine: OpenVINO inference behind futures, on a queue of infer requests.";
    m.attr("__all__") = py::make_tuple("OpenVINOEngine");
    m.attr("logging") = py::module_::import("logging");
    m.attr("Path") = module_attr("pathlib", "Path");
    m.attr("np") = py::module_::import("numpy");
    try {
        m.attr("ov") = py::module_::import("openvino");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("ov") = py::none();
    }
    m.attr("get_cache_dir") = module_attr("zavo_camera_sdk.cache_dir", "get_cache_dir");
    reexport_engine_base(m);
    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), "zavo_camera_sdk.openvino_engine");
    warm_array_conversion(m.attr("ov"), m.attr("_LOGGER"));

    bind_queue(m);
    bind_engine(m);
}
