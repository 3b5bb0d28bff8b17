// Process-wide glue: exception translation, the log sink, the Python thread starter and the
// stop-all hook run by the package at exit.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cxxabi.h>
#include <memory>
#include <vector>

#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "common/thread_glue.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/thread.hpp"

namespace py = pybind11;
using zavo::pyglue::interpreter_alive;

namespace {

std::string describe_python_error(const std::exception_ptr& error, bool& handled) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        handled = true;
        if (!interpreter_alive()) return "Exception: (interpreter finalizing)";
        return zavo::pyglue::with_gil([&]() -> std::string {
            try {
                std::string name = e.type().attr("__name__").cast<std::string>();
                std::string text = py::str(e.value()).cast<std::string>();
                return text.empty() ? name : name + ": " + text;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                return "Exception";
            }
        });
    } catch (...) {
        handled = false;
        return {};
    }
}

// Forwards core records to logging.getLogger(name) with message and arguments kept apart.
void forward_record_with_gil(const zavo::log::Record& r) {
    try {
        py::object logger = py::module_::import("logging").attr("getLogger")(r.logger);
        if (!logger.attr("isEnabledFor")(r.level).cast<bool>()) return;
        py::tuple args(r.args.size());
        for (std::size_t i = 0; i < r.args.size(); ++i) {
            const auto& a = r.args[i];
            py::object value;
            if (const auto* b = std::get_if<bool>(&a)) value = py::bool_(*b);
            else if (const auto* n = std::get_if<std::int64_t>(&a)) value = py::int_(*n);
            else if (const auto* d = std::get_if<double>(&a)) value = py::float_(*d);
            else if (const auto* s = std::get_if<std::string>(&a)) value = py::str(*s);
            else value = py::none();
            args[i] = value;
        }
        py::object record = logger.attr("makeRecord")(r.logger, r.level, "(native)", 0, r.message, args, py::none());
        if (!r.exc_text.empty()) record.attr("exc_text") = r.exc_text;
        zavo::pyglue::call_python(logger.attr("handle"), record);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("zavo_camera_sdk log sink");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void forward_record(const zavo::log::Record& r) {
    if (!interpreter_alive()) return;
    zavo::pyglue::with_gil([&] { forward_record_with_gil(r); });
}

bool record_enabled(const std::string& name, int level) {
    if (!interpreter_alive()) return false;
    return zavo::pyglue::with_gil([&] {
        try {
            return py::module_::import("logging").attr("getLogger")(name).attr("isEnabledFor")(level).cast<bool>();
        } catch (py::error_already_set&) {
            return true;
        }
    });
}

// A kit thread that idles until stopped; lets tests check that the interpreter exits cleanly.
class IdleWorker final : public zavo::Stoppable {
public:
    explicit IdleWorker(const std::string& name) {
        auto stop = stop_;
        handle_ = zavo::start_thread(name, [stop] { stop->wait(std::chrono::hours(1)); });
    }
    void stop_for_exit() override {
        stop_->set();
        handle_->join(std::chrono::seconds(5));
    }

private:
    std::shared_ptr<zavo::Event> stop_ = std::make_shared<zavo::Event>();
    std::unique_ptr<zavo::ThreadHandle> handle_;
};

void add_test_hooks(py::module_& m) {
    m.def("_json_dumps", [](py::handle obj, bool indented) {
        zavo::Json value = zavo::pyglue::to_json(obj);
        return indented ? value.dump_indented() : value.dump_compact();
    }, py::arg("obj"), py::arg("indented") = false);
    m.def("_json_loads", [](const std::string& text) { return zavo::pyglue::from_json(zavo::Json::parse(text)); });
    m.def("_log_from_kit_thread", [](const std::string& logger, const std::string& thread_name) {
        auto handle = zavo::start_thread(thread_name, [logger] {
            zavo::log::Logger log(logger);
            log.warning("kit thread says %s and %d", "hello", 42);
            zavo::log::log_step(log, "test-step", {zavo::log::arg("detail")}, {{"n", zavo::log::arg(3)}});
            try {
                throw zavo::ValueError("bad value");
            } catch (...) {
                log.exception(zavo::log::ERROR, std::current_exception(), "failed — %s", "recovered");
            }
        });
        zavo::pyglue::wait_sliced(-1, [&](std::chrono::milliseconds slice) { return handle->join(slice); });
    });
    m.def("_call_from_kit_thread", [](py::function fn, const std::string& thread_name) {
        auto result = std::make_shared<zavo::pyglue::OwnedRef>();
        auto error = std::make_shared<std::exception_ptr>();
        zavo::pyglue::OwnedRef target(fn);
        auto handle = zavo::start_thread(thread_name, [result, error, target] {
            zavo::pyglue::with_gil([&] {
                try {
                    *result = zavo::pyglue::OwnedRef(zavo::pyglue::call_python(target.get()));
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    *error = std::current_exception();
                }
            });
        });
        zavo::pyglue::wait_sliced(-1, [&](std::chrono::milliseconds slice) { return handle->join(slice); });
        if (*error) std::rethrow_exception(*error);
        return result->get();
    });
    m.def("_start_idle_kit_thread", [](const std::string& name) {
        auto worker = std::make_shared<IdleWorker>(name);
        zavo::register_stoppable(worker);
        static std::vector<std::shared_ptr<IdleWorker>> keep;  // alive until the exit hook
        keep.push_back(worker);
    });
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Process-wide glue of the kit's extension modules.";
    py::register_exception_translator(&zavo::pyglue::translate_core_error);
    zavo::set_exception_describer(&describe_python_error);
    zavo::log::set_sink(&forward_record, &record_enabled);
    zavo::set_thread_starter(std::make_shared<zavo::pyglue::KitThreadStarter>());

    m.def(
        "_stop_all_for_exit",
        [] {
            zavo::pyglue::without_gil([] { zavo::stop_all_for_exit(); });
            zavo::pyglue::join_finished_kit_threads(1.0);
        },
        "Stops every live pipeline, recorder and source (run by the package at exit).");
    m.def("_kit_thread_object", &zavo::pyglue::find_started_kit_thread, py::arg("ident"),
          "The threading.Thread of a running kit thread by its ident, or None.");
    add_test_hooks(m);
}
