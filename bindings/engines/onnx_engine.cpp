// zavo_camera_sdk.engines.onnx_engine: OnnxEngine, one ONNX model on one ONNX Runtime execution
// provider, run asynchronously on a small pool of kit threads.
//
// ONNX Runtime is driven through its Python package, read from the module global `ort` at every
// use so that hosts and tests may replace it. Runs execute inside the runtime with the GIL
// released; the pool threads hold the GIL only to hand the blobs over and to take the output.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>
#include <cxxabi.h>

#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cerrno>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "zavo/engines/model_cache.hpp"
#include "zavo/engines/run_pool.hpp"

namespace py = pybind11;
using zavo::engines::EventFuture;
using zavo::engines::InferenceEngine;
using zavo::engines::RunPool;
using namespace zavo::pyglue;
using namespace zavo::pyglue::engines;

namespace {

constexpr const char* kModule = "zavo_camera_sdk.engines.onnx_engine";
constexpr const char* kPoolPrefix = "onnx-engine";

std::string short_ep(const std::string& provider_name) {
    constexpr std::string_view suffix = "ExecutionProvider";
    std::string name = provider_name;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    // Python's str.lower() for the provider names ONNX Runtime uses (ASCII).
    return call_method(py::str(name), "lower").cast<std::string>();
}

py::list list_available_eps() {
    py::list eps;
    py::object ort = module_attr(kModule, "ort");
    if (ort.is_none()) return eps;
    const py::object providers = call_method(ort, "get_available_providers");
    for (auto name : parking([&] { return py::list(providers); })) eps.append(short_ep(str_of(name)));
    return eps;
}

// What the runs and the exit hook reach of an engine; the references are replaced from Python
// (`_session`, `_run_options`) and read by pool threads, so they sit behind a mutex.
struct OnnxShared {
    std::mutex mutex;
    OwnedRef session;
    OwnedRef run_options;
    OwnedRef in_names;  // list of str
    std::vector<ModelInput> inputs;  // set once at construction
    OwnedRef out_name;  // str
    std::atomic<bool> aborted{false};

    OwnedRef get(OwnedRef OnnxShared::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
    void set(OwnedRef OnnxShared::*field, OwnedRef value) {
        OwnedRef old;
        {
            std::lock_guard lock(mutex);
            old = std::move(this->*field);
            this->*field = std::move(value);
        }
        // `old` is released here, after the lock.
    }
};

// One run: blobs in, the selected output (or the error) into the future. GIL held. What lives
// across the runtime call (which releases the GIL) is held through OwnedRef or as raw
// references of call_python, never as plain objects released on the way out.
void run_one(OnnxShared& shared, const std::shared_ptr<EventFuture>& future, const std::vector<std::any>& blobs) {
    completing_on_error(future, shared.aborted, [&] {
        const OwnedRef feed(blob_feed(shared.get(&OnnxShared::in_names).get(), blobs, shared.inputs));
        py::list names;
        names.append(shared.get(&OnnxShared::out_name).get());
        const OwnedRef fetch(std::move(names));
        const OwnedRef run(attr_of(shared.get(&OnnxShared::session).get(), "run"));
        const OwnedRef run_options = shared.get(&OnnxShared::run_options);
        py::object outputs = call_python(run.get(), fetch.get(), feed.get(), run_options.get());
        py::object out = item_of(outputs, 0);
        if (!py::isinstance<py::array>(out)) out = call_python(module_attr("numpy", "asarray"), out);
        future->set_result(OwnedRef(out));
    });
}

// A queued run; what it holds of Python is released with the GIL held.
struct Ticket {
    std::shared_ptr<EventFuture> future;
    std::vector<std::any> blobs;
    std::shared_ptr<OnnxShared> shared;
};

// Ends the runs of an engine, on abort() and before the interpreter finalizes: terminates the
// runs inside the runtime, so that no pool thread is in there, about to take the GIL back, once
// finalization begins.
class OnnxExitStop final : public EngineExitStop {
public:
    OnnxExitStop(std::shared_ptr<OnnxShared> shared, std::weak_ptr<RunPool> pool)
        : EngineExitStop(std::move(pool)), shared_(std::move(shared)) {}

protected:
    void mark_aborted() override { shared_->aborted = true; }
    // Sets the terminate flag of the runs' options; an ordinary failure is logged.
    void interrupt_runs() override {
        try {
            const OwnedRef run_options = shared_->get(&OnnxShared::run_options);
            if (run_options) set_attr(run_options.get(), "terminate", py::bool_(true));
        } catch (py::error_already_set& e) {
            if (!is_ordinary_exception(e)) throw;
            log_with(module_attr(kModule, "_LOGGER"), "warning", logging_exc_info(e), "onnx abort failed to set terminate flag");
        }
    }

private:
    std::shared_ptr<OnnxShared> shared_;
};

// Runs a queued run. Once the GIL is let go, the future is completed, and then the blob buffers are
// freed while the caller, woken by the result, goes on.
void run_ticket(const std::shared_ptr<Ticket>& ticket, EngineExitStop& exit_stop) {
    auto staged = std::make_shared<EventFuture>();
    std::vector<cv::Mat> buffers;
    exit_stop.run(ticket->future, [&] {
        with_gil([&] {
            auto blobs = std::move(ticket->blobs);
            auto shared = std::move(ticket->shared);
            run_one(*shared, staged, blobs);
            buffers = take_buffers(blobs);
        });
        hand_over(*staged, *ticket->future);
    });
}

class OnnxEngine : public InferenceEngine {
public:
    std::string ep;
    std::shared_ptr<OnnxShared> shared = std::make_shared<OnnxShared>();
    OwnedRef in_shapes_py;  // tuple of tuples, as resolved
    std::vector<std::vector<std::int64_t>> in_shapes;
    std::vector<std::string> in_name_list;
    std::shared_ptr<RunPool> pool;
    std::shared_ptr<OnnxExitStop> exit_stop;

    ~OnnxEngine() override {
        if (pool) pool->shutdown(true);
    }

    std::shared_ptr<EventFuture> submit(const std::vector<std::any>& blobs) override {
        require_blob_per_input(blobs.size(), in_name_list.size(), "model has inputs " + zavo::py_repr_str_list(in_name_list));
        auto future = std::make_shared<EventFuture>();
        auto ticket = std::make_shared<Ticket>(Ticket{future, blobs, shared});
        pool->submit(run_job(ticket, [ticket, stop = exit_stop] { run_ticket(ticket, *stop); }));
        return future;
    }

    std::vector<std::vector<std::int64_t>> input_shapes() const override { return in_shapes; }

    void abort() override { exit_stop->abort_runs(); }

    void shutdown(bool abandon) override {
        try {
            stop_pool(*pool, !abandon, abandon);
        } catch (const zavo::Error&) {
            log_current_error(kModule, "onnx engine pool shutdown raised");
        }
        if (!interpreter_alive()) return;
        with_gil([&] { shared->set(&OnnxShared::session, OwnedRef(py::none())); });
    }
};

// ---- construction --------------------------------------------------------------------------

// The (N, C, H, W) that a 4-D input gets at each dimension the model leaves free and the caller's
// input_shape does not fill: one 3-channel image of 518x518.
constexpr std::array<long, 4> kFallbackNchw{1, 3, 518, 518};

std::string fallback_text() {
    std::string text;
    for (long dim : kFallbackNchw) text += (text.empty() ? "(" : ", ") + std::to_string(dim);
    return text + ")";
}

// An input's shape with every dimension fixed: the model's own when static, else the caller's
// input_shape of the same rank, else the model's with kFallbackNchw at its free dimensions.
py::object resolve_shape(py::handle input, py::handle input_shape) {
    const py::object dims = attr_of(input, "shape");
    py::list shape = parking([&] { return py::list(dims); });
    bool all_static = true;
    for (auto dim : shape)
        if (!py::isinstance<py::int_>(dim)) all_static = false;
    if (all_static) return py::tuple(shape);
    if (!input_shape.is_none() && parking([&] { return py::len(input_shape); }) == py::len(shape)) {
        const auto given = py::reinterpret_borrow<py::object>(input_shape);
        return parking([&] { return py::tuple(given); });
    }
    py::list resolved;
    const std::size_t rank = py::len(shape);
    for (std::size_t i = 0; i < rank; ++i) {
        py::object dim = shape[i];
        if (py::isinstance<py::int_>(dim)) {
            resolved.append(dim);
        } else if (rank == kFallbackNchw.size()) {
            resolved.append(py::int_(kFallbackNchw[i]));
        } else {
            const py::object name = attr_of(input, "name");
            throw zavo::RuntimeError("model input " + repr_of(name) +
                                     " has unresolved dynamic dim at position " + std::to_string(i) + " of shape " +
                                     py::repr(shape).cast<std::string>() +
                                     "; only 4-D NCHW blobs get a fallback " + fallback_text());
        }
    }
    return py::tuple(resolved);
}

// A UTF-8 name for a model file whose path is not UTF-8 (ONNX Runtime's Python layer takes text
// only): a symbolic link in a private temporary folder, removed once the engine is made.
class ModelAlias {
public:
    explicit ModelAlias(const std::string& target) {
        std::string folder = "/tmp/zavo-model-XXXXXX";
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && is_utf8(tmp)) folder = std::string(tmp) + "/zavo-model-XXXXXX";
        if (!::mkdtemp(folder.data())) raise_os_error(folder);
        folder_ = folder;
        link_ = folder_ + "/model.onnx";
        std::string absolute = target;
        if (absolute.empty() || absolute[0] != '/') {
            char cwd[PATH_MAX];
            if (!::getcwd(cwd, sizeof cwd)) raise_os_error(target);
            absolute = std::string(cwd) + "/" + target;
        }
        if (::symlink(absolute.c_str(), link_.c_str()) != 0) raise_os_error(link_);
    }
    ~ModelAlias() {
        if (!link_.empty()) ::unlink(link_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    ModelAlias(const ModelAlias&) = delete;
    ModelAlias& operator=(const ModelAlias&) = delete;

    const std::string& path() const { return link_; }

private:
    static bool is_utf8(const char* text) {
        PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
        if (decoded) {
            Py_DECREF(decoded);
            return true;
        }
        PyErr_Clear();
        return false;
    }
    [[noreturn]] static void raise_os_error(const std::string& path) {
        const int error = errno;
        py::bytes name(path);
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }

    std::string folder_;
    std::string link_;
};

// SHA-256 of a file's content, in hex: what a cached optimised model was made from.
std::string content_digest(const ModelPath& path) {
    py::object hash = call_python(module_attr("hashlib", "sha256"));
    py::object file = call_python(module_attr("builtins", "open"), py::bytes(path.bytes), "rb");
    try {
        while (true) {
            py::bytes chunk = call_method(file, "read", 1 << 20);
            if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
            call_method(hash, "update", chunk);
        }
    } catch (py::error_already_set&) {
        call_method(file, "close");
        throw;
    }
    call_method(file, "close");
    return from_python<std::string>(call_method(hash, "hexdigest"));
}

// The digest kept beside a cached optimised model ("<cache file>.sha256"); empty when unreadable.
py::object digest_file_of(py::handle cache_file) {
    return call_method(cache_file, "with_name", from_python<std::string>(attr_of(cache_file, "name")) + ".sha256");
}

std::string stored_digest(py::handle cache_file) {
    try {
        const py::object text = call_method(digest_file_of(cache_file), "read_text");
        return from_python<std::string>(call_method(py::str(str_of(text)), "strip"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        return {};
    }
}

// Writes the digest beside a freshly written cache file (replacing it in one step); a failure
// only costs a rebuild next time.
void store_digest(py::handle cache_file, const std::string& digest, py::handle logger) {
    try {
        py::object target = digest_file_of(cache_file);
        py::object partial = call_method(target, "with_name",
                                         from_python<std::string>(attr_of(target, "name")) + "." +
                                             std::to_string(::getpid()) + ".tmp");
        call_method(partial, "write_text", digest);
        call_python(module_attr("os", "replace"), partial, target);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "debug", logging_exc_info(e), "onnx-opt cache digest not written (cache=%s)", cache_file);
    }
}

// The runtime's full name of the provider with slug `ep` (RuntimeError naming the slugs on offer
// otherwise).
py::object provider_named(py::handle ort, const std::string& ep) {
    const py::object providers_found = call_method(ort, "get_available_providers");
    py::list avail = parking([&] { return py::list(providers_found); });
    std::vector<std::string> avail_short;
    for (auto name : avail) {
        std::string slug = short_ep(str_of(name));
        if (slug == ep) return py::reinterpret_borrow<py::object>(name);
        avail_short.push_back(slug);
    }
    throw zavo::RuntimeError("EP " + zavo::py_repr(ep) + " not available in this onnxruntime build. Got: " +
                             zavo::py_repr_str_list(avail_short));
}

// Fresh session options at full graph optimisation.
py::object full_optimisation_options(py::handle ort) {
    py::object options = call_method(ort, "SessionOptions");
    set_attr(options, "graph_optimization_level", attr_of(attr_of(ort, "GraphOptimizationLevel"), "ORT_ENABLE_ALL"));
    return options;
}

// What the session is made from: the model, or its cached optimised copy, and where a fresh
// optimised copy goes. `state` is what the cache did: "off", "hit", "miss", then "rebuilt" after a
// failed hit.
struct SessionPlan {
    py::object source;               // the model as the runtime opens it
    py::object load_path;            // the cached optimised model on a hit, else `source`
    py::object options;              // the session options for `load_path`
    py::object cache_file = py::none();
    std::string digest;              // of the model's content, empty when the cache is off
    std::string state = "off";
};

// Looks the model up in the optimised-model cache (<cache root>/onnx-opt). A cached file is used
// only when the digest kept beside it matches the model's content; any ordinary failure leaves
// the cache off (logged at debug).
void plan_optimised_model_cache(SessionPlan& plan, py::handle ort, const ModelPath& path, const std::string& ep,
                                py::handle logger) {
    try {
        py::object model = call_python(module_attr(kModule, "Path"), path.text);
        py::object stat = call_method(model, "stat");
        py::object folder = call_method(call_python(module_attr(kModule, "get_cache_dir")), "joinpath", "onnx-opt");
        make_folder(folder);
        py::object os = module_attr(kModule, "os");
        std::string absolute = from_python<std::string>(call_method(attr_of(os, "path"), "abspath", py::bytes(path.bytes)));
        std::string stem = from_python<std::string>(
            call_method(call_method(os, "fsencode", attr_of(model, "stem")), "decode", "utf-8", "replace"));
        std::string name = zavo::engines::onnx_cache_file_name(
            stem, ep, str_of(attr_of(ort, "__version__")), from_python<std::uint64_t>(attr_of(stat, "st_size")),
            from_python<std::int64_t>(call_python(module_attr("math", "trunc"), attr_of(stat, "st_mtime"))), absolute);
        plan.cache_file = call_method(folder, "joinpath", name);
        plan.digest = content_digest(path);
        if (from_python<bool>(call_method(plan.cache_file, "is_file")) &&
            from_python<std::int64_t>(attr_of(call_method(plan.cache_file, "stat"), "st_size")) > 0 &&
            stored_digest(plan.cache_file) == plan.digest) {
            plan.load_path = py::str(str_of(plan.cache_file));
            set_attr(plan.options, "graph_optimization_level",
                     attr_of(attr_of(ort, "GraphOptimizationLevel"), "ORT_ENABLE_BASIC"));
            plan.state = "hit";
            touch_cache_files({plan.cache_file, digest_file_of(plan.cache_file)}, logger);
        } else {
            set_attr(plan.options, "optimized_model_filepath", py::str(str_of(plan.cache_file)));
            plan.state = "miss";
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary_exception(e)) throw;
        log_with(logger, "debug", logging_exc_info(e), "onnx-opt cache unavailable (fail-open)");
    } catch (const std::exception&) {
        log_with(logger, "debug", logging_exc_info(std::current_exception()), "onnx-opt cache unavailable (fail-open)");
    }
}

// ONNX Runtime prints its own records to stderr, past the host's logging; its Python API takes no
// sink. So it prints only what ends the process: a failed build or run reaches the host as an
// exception and through the kit's logger.
constexpr int kRuntimeLogFatalOnly = 4;

py::object new_session(py::handle ort, py::handle model, py::handle session_options, py::handle full) {
    set_attr(session_options, "log_severity_level", py::int_(kRuntimeLogFatalOnly));
    py::list providers;
    providers.append(full);
    return call_python_with(attr_of(ort, "InferenceSession"), py::make_tuple(model, session_options),
                            py::dict(py::arg("providers") = providers));
}

// A session after the first attempt failed: a failed cache hit is rebuilt from the model (the
// cached file removed); a failed miss, where writing the optimised model may be what failed, is
// tried once more without writing it; otherwise the error is logged and raised.
py::object retry_session(py::error_already_set& first, SessionPlan& plan, py::handle ort, py::handle full,
                         py::handle logger, py::handle model_path, const std::string& ep) {
    if (plan.state == "hit") {
        log_with(logger, "warning", logging_exc_info(first), "onnx-opt cache load failed — rebuilding from source (cache=%s)",
                 plan.cache_file);
        try {
            call_python_with(attr_of(plan.cache_file, "unlink"), py::tuple(), py::dict(py::arg("missing_ok") = true));
        } catch (py::error_already_set& e) {
            if (!is_ordinary_exception(e)) throw;
            log_with(logger, "debug", logging_exc_info(e), "onnx-opt cache file not removed (cache=%s)", plan.cache_file);
        }
        plan.state = "rebuilt";
        py::object options = full_optimisation_options(ort);
        try {
            set_attr(options, "optimized_model_filepath", py::str(str_of(plan.cache_file)));
        } catch (py::error_already_set& e) {
            if (!is_ordinary_exception(e)) throw;
            log_with(logger, "debug", logging_exc_info(e), "onnx-opt cache output not set (cache=%s)", plan.cache_file);
        }
        return new_session(ort, plan.source, options, full);
    }
    if (plan.state == "miss") {
        log_with(logger, "warning", logging_exc_info(first),
                 "InferenceSession failed with the onnx-opt cache output — retrying without it (cache=%s)",
                 plan.cache_file);
        plan.state = "off";
        try {
            return new_session(ort, plan.source, full_optimisation_options(ort), full);
        } catch (py::error_already_set& second) {
            if (!is_ordinary_exception(second)) throw;
            log_with(logger, "error", logging_exc_info(second), "InferenceSession failed (model=%s ep=%s)", model_path, ep);
            throw;
        }
    }
    log_with(logger, "error", logging_exc_info(first), "InferenceSession failed (model=%s ep=%s)", model_path, ep);
    throw;  // `first`, still being handled by the caller
}

py::object open_session(SessionPlan& plan, py::handle ort, py::handle full, py::handle logger, py::handle model_path,
                        const std::string& ep) {
    py::object session;
    try {
        session = new_session(ort, plan.load_path, plan.options, full);
    } catch (py::error_already_set& first) {
        if (!is_ordinary_exception(first)) throw;
        session = retry_session(first, plan, ort, full, logger, model_path, ep);
    }
    if ((plan.state == "miss" || plan.state == "rebuilt") && !plan.digest.empty())
        store_digest(plan.cache_file, plan.digest, logger);
    return session;
}

// The session's active providers; refuses a silent fall-back from the requested one.
py::list active_providers(OnnxEngine& engine, py::handle session, py::handle full, py::handle logger,
                          py::handle model_path) {
    const py::object providers_active = call_method(session, "get_providers");
    py::list active = parking([&] { return py::list(providers_active); });
    if (engine.ep == "cpu" || active.contains(full)) return active;
    engine.shared->set(&OnnxShared::session, OwnedRef(py::none()));
    log_with(logger, "error", py::none(), "EP %s fell back to %s at session creation (model=%s)", full, active,
             model_path);
    throw zavo::RuntimeError(
        "engine " + zavo::py_repr(engine.ep) + " (" + str_of(full) +
        ") failed to initialize — ONNX Runtime silently fell back to " + repr_of(active) +
        ". The provider is compiled in but its runtime libraries could not be loaded (check the ORT log above for "
        "the missing DLL, e.g. CUDA / cuDNN). Refusing to run inference on CPU under a GPU engine slug.");
}

void log_model_load(const std::string& ep, const py::list& active, double started, const SessionPlan& plan,
                    py::handle logger, py::handle model_path) {
    std::string active_text;
    for (auto name : active) {
        if (!active_text.empty()) active_text += ",";
        active_text += short_ep(str_of(name));
    }
    const double elapsed = from_python<double>(call_method(module_attr(kModule, "time"), "perf_counter")) - started;
    const auto ms = static_cast<std::int64_t>(elapsed * 1000.0);
    py::object log_step = module_attr(kModule, "log_step");
    const std::string engine_name = "onnx-" + ep;
    call_python_with(log_step, py::make_tuple(logger, "model-load"),
                     py::dict(py::arg("engine") = engine_name, py::arg("active") = active_text, py::arg("ms") = ms,
                              py::arg("cache") = plan.state, py::arg("model") = model_path));
    call_python_with(log_step, py::make_tuple(logger, "engine-cache", plan.state),
                     py::dict(py::arg("engine") = engine_name,
                              py::arg("file") = plan.cache_file.is_none() ? py::str("") : py::str(str_of(plan.cache_file))));
}

// What an input of the session takes: the NumPy dtype of its element type ("" for one not listed)
// and its dims, -1 where the model names a dimension instead of fixing it.
ModelInput model_input(py::handle input) {
    static constexpr std::pair<std::string_view, const char*> kDtypes[] = {
        {"tensor(float)", "float32"}, {"tensor(float16)", "float16"}, {"tensor(double)", "float64"},
        {"tensor(int64)", "int64"},   {"tensor(int32)", "int32"},     {"tensor(uint8)", "uint8"},
        {"tensor(int8)", "int8"},     {"tensor(bool)", "bool"},
    };
    ModelInput out{str_of(attr_of(input, "name")), "", {}};
    const std::string type = str_of(attr_of(input, "type"));
    for (const auto& [onnx, numpy] : kDtypes)
        if (type == onnx) out.dtype = numpy;
    const py::object dims = attr_of(input, "shape");
    for (auto dim : parking([&] { return py::list(dims); }))
        out.dims.push_back(py::isinstance<py::int_>(dim) ? from_python<std::int64_t>(dim) : -1);
    return out;
}

// The model's input names and shapes and the chosen output, from the session.
void read_inputs_and_outputs(OnnxEngine& engine, py::handle session, py::handle input_shape, py::handle output_name) {
    const py::object inputs_found = call_method(session, "get_inputs");
    const py::object outputs_found = call_method(session, "get_outputs");
    py::list inputs = parking([&] { return py::list(inputs_found); });
    py::list outputs = parking([&] { return py::list(outputs_found); });
    require_inputs_and_outputs(inputs.size(), outputs.size());
    py::list out_names;
    for (auto o : outputs) out_names.append(attr_of(o, "name"));
    engine.shared->out_name = OwnedRef(chosen_output(out_names, output_name));
    py::list in_names;
    for (auto i : inputs) {
        const py::object name = attr_of(i, "name");
        in_names.append(name);
        engine.in_name_list.push_back(str_of(name));
        engine.shared->inputs.push_back(model_input(i));
    }
    engine.shared->in_names = OwnedRef(in_names);
    py::list shapes;
    for (auto i : inputs) shapes.append(resolve_shape(i, input_shape));
    engine.in_shapes_py = OwnedRef(py::tuple(shapes));
    engine.in_shapes = static_dims(shapes);
}

void start_runs(OnnxEngine& engine, py::handle ort, int num_threads) {
    engine.pool = std::make_shared<RunPool>(num_threads > 1 ? num_threads : 1, kPoolPrefix);
    py::object run_options = call_method(ort, "RunOptions");
    set_attr(run_options, "log_severity_level", py::int_(kRuntimeLogFatalOnly));
    engine.shared->run_options = OwnedRef(std::move(run_options));
    engine.shared->aborted = false;
    engine.exit_stop = std::make_shared<OnnxExitStop>(engine.shared, engine.pool);
    zavo::register_stoppable(engine.exit_stop);
}

std::unique_ptr<OnnxEngine> make_engine(PathArg model_path, StrArg ep_arg, IntArg num_threads_arg,
                                        EngineShapeArg input_shape, OptionalStr output_name) {
    const ModelPath path(model_path);
    const std::string ep = str_arg(ep_arg, "ep");
    const int num_threads = int_arg<int>(num_threads_arg, "num_threads");
    py::object ort = runtime_module(kModule, "ort", "onnxruntime");
    auto engine = std::make_unique<OnnxEngine>();
    engine->ep = ep;
    py::object logger = module_attr(kModule, "_LOGGER");
    const py::object full = provider_named(ort, ep);

    // ONNX Runtime's Python layer takes text paths only: a path that is not UTF-8 is opened
    // through a UTF-8 alias, which lives until the session is made.
    std::optional<ModelAlias> alias;
    if (!path.utf8) alias.emplace(path.bytes);
    SessionPlan plan;
    plan.source = alias ? py::object(py::str(alias->path())) : path.for_runtime();
    plan.load_path = plan.source;
    plan.options = full_optimisation_options(ort);
    plan_optimised_model_cache(plan, ort, path, ep, logger);

    const double started = from_python<double>(call_method(module_attr(kModule, "time"), "perf_counter"));
    py::object session = open_session(plan, ort, full, logger, model_path, ep);
    engine->shared->session = OwnedRef(session);
    const py::list active = active_providers(*engine, session, full, logger, model_path);
    log_model_load(ep, active, started, plan, logger, model_path);

    read_inputs_and_outputs(*engine, session, input_shape, output_name);
    start_runs(*engine, ort, num_threads);
    return engine;
}

void bind_pool(py::module_& m) {
    py::class_<RunPool, py::smart_holder>(m, "_RunPool", "The engine's worker pool (kit threads \"onnx-engine_<n>\").")
        .def_property_readonly("_max_workers", [](const RunPool& p) { return p.max_workers(); })
        .def_property_readonly("_busy", [](const RunPool& p) { return p.busy(); }, "Runs executing now.")
        .def(
            "shutdown", [](RunPool& p, bool wait, bool cancel_futures) { stop_pool(p, wait, cancel_futures); },
            py::arg("wait") = true, py::kw_only(), py::arg("cancel_futures") = false,
            "Stops taking runs; cancel_futures drops the queued ones (their futures fail with AbortedInference); "
            "wait returns once every run has finished.");
}

void bind_engine(py::module_& m) {
    py::class_<OnnxEngine, InferenceEngine, py::smart_holder>(
        m, "OnnxEngine",
        "One ONNX model on one ONNX Runtime execution provider (chosen by short slug), run asynchronously on a "
        "pool of max(1, num_threads) threads; the optimised model is cached under <cache root>/onnx-opt.")
        .def(py::init(&make_engine), py::arg("model_path"), py::arg("ep") = "cpu", py::arg("num_threads") = 1,
             py::arg("input_shape") = py::none(), py::arg("output_name") = py::none())
        .def_property_readonly("input_shapes",
                               [](const OnnxEngine& self) {
                                   return py::reinterpret_borrow<EngineShapesResult>(self.in_shapes_py.get());
                               },
                               "One static shape per model input, in input order.")
        .def(
            "_run_one",
            [](OnnxEngine& self, std::shared_ptr<EventFuture> future, py::tuple blobs) {
                run_one(*self.shared, future, blobs_from_python(blobs));
            },
            py::arg("future"), py::arg("blobs"))
        .def(
            "submit",
            [](OnnxEngine& self, py::args blobs) { return self.submit(blobs_from_python(blobs)); },
            "Queues one run (one blob per model input, in input order) and returns its EventFuture at once.")
        .def("abort", &OnnxEngine::abort, "Terminal: ends in-flight runs; every later failed run gives AbortedInference.")
        .def("shutdown", &OnnxEngine::shutdown, py::arg("abandon") = false,
             "Stops the pool (waiting for queued runs unless abandon; abandoned runs fail with AbortedInference) "
             "and drops the session.")
        .def_property_readonly("_ep", [](const OnnxEngine& self) { return self.ep; })
        .def_property(
            "_session", [](const OnnxEngine& self) { return self.shared->get(&OnnxShared::session).get(); },
            [](OnnxEngine& self, py::object value) { self.shared->set(&OnnxShared::session, OwnedRef(value)); })
        .def_property(
            "_run_options", [](const OnnxEngine& self) { return self.shared->get(&OnnxShared::run_options).get(); },
            [](OnnxEngine& self, py::object value) { self.shared->set(&OnnxShared::run_options, OwnedRef(value)); })
        .def_property_readonly("_out_name",
                               [](const OnnxEngine& self) { return self.shared->get(&OnnxShared::out_name).get(); })
        .def_property_readonly(
            "_in_names", [](const OnnxEngine& self) { return py::list(self.shared->get(&OnnxShared::in_names).get()); })
        .def_property_readonly("_in_shapes", [](const OnnxEngine& self) { return self.in_shapes_py.get(); })
        .def_property_readonly("_pool", [](const OnnxEngine& self) { return self.pool; })
        .def_property_readonly("_aborted", [](const OnnxEngine& self) { return self.shared->aborted.load(); });
}

}  // namespace

ZAVO_MODULE(onnx_engine, m) {
    m.doc() = "OnnxEngine: ONNX Runtime inference behind futures, on an execution provider chosen by slug.";
    m.attr("__all__") = py::make_tuple("OnnxEngine", "list_available_eps");
    m.attr("cf") = py::module_::import("concurrent.futures");
    m.attr("logging") = py::module_::import("logging");
    m.attr("os") = py::module_::import("os");
    m.attr("time") = py::module_::import("time");
    m.attr("Path") = module_attr("pathlib", "Path");
    m.attr("np") = py::module_::import("numpy");
    try {
        m.attr("ort") = py::module_::import("onnxruntime");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("ort") = py::none();
    }
    m.attr("log_step") = module_attr("zavo_camera_sdk._log_util", "log_step");
    m.attr("get_cache_dir") = module_attr("zavo_camera_sdk.cache_dir", "get_cache_dir");
    reexport_engine_base(m);
    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), "zavo_camera_sdk.engines.onnx");

    m.def("_short_ep", &short_ep, py::arg("provider_name"),
          "The provider name without a trailing \"ExecutionProvider\", lower-cased: the engine's slug.");
    m.def("list_available_eps", &list_available_eps,
          "Short slugs of every provider the installed ONNX Runtime offers, in its order; [] without it.");
    bind_pool(m);
    bind_engine(m);
}
