// Process-wide glue: exception translation, the log sink, the Python thread starter and the
// stop-all hook run by the package at exit.
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <memory>

#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/thread_glue.hpp"
#include "common/trampoline.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/thread.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;
using zavo::pyglue::call_python;
using zavo::pyglue::interpreter_alive;
using zavo::pyglue::OwnedRef;

namespace {

// Logging may wait with the GIL released (its locks, a handler writing). If the interpreter begins
// to finalize meanwhile, CPython ends this thread when it takes the GIL back, so what is held across
// such a call is an owned reference (leaked then) and the call a plain call_python.
OwnedRef logger_named(const std::string& name) {
    const OwnedRef get_logger(module_attr("logging", "getLogger"));
    return OwnedRef(call_python(get_logger.get(), name));
}

bool logger_enabled(const OwnedRef& logger, int level) {
    const OwnedRef is_enabled(zavo::pyglue::attr_of(logger.get(), "isEnabledFor"));
    return zavo::pyglue::from_python<bool>(call_python(is_enabled.get(), level));
}

// Text of a record: bytes that are not UTF-8 (a path as the OS gave it) show as \xNN escapes.
py::str log_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Forwards core records to logging.getLogger(name) with message and arguments kept apart.
void forward_record_with_gil(const zavo::log::Record& r) {
    try {
        const OwnedRef logger = logger_named(r.logger);
        if (!logger_enabled(logger, r.level)) return;
        OwnedRef args;
        {
            py::tuple values(r.args.size());
            for (std::size_t i = 0; i < r.args.size(); ++i) {
                const auto& a = r.args[i];
                py::object value;
                if (const auto* b = std::get_if<bool>(&a)) value = py::bool_(*b);
                else if (const auto* n = std::get_if<std::int64_t>(&a)) value = py::int_(*n);
                else if (const auto* d = std::get_if<double>(&a)) value = py::float_(*d);
                else if (const auto* s = std::get_if<std::string>(&a)) value = log_text(*s);
                else value = py::none();
                values[i] = value;
            }
            args = OwnedRef(std::move(values));
        }
        const OwnedRef exc_info(zavo::pyglue::logging_exc_info(r.exception));
        const OwnedRef make_record(zavo::pyglue::attr_of(logger.get(), "makeRecord"));
        const OwnedRef record(call_python(make_record.get(), r.logger, r.level, "(native)", 0, r.message, args.get(),
                                          exc_info.get()));
        if (exc_info.get().is_none() && !r.exc_text.empty()) py::setattr(record.get(), "exc_text", log_text(r.exc_text));
        const OwnedRef handle(zavo::pyglue::attr_of(logger.get(), "handle"));
        call_python(handle.get(), record.get());
    } catch (py::error_already_set& e) {
        // Ctrl-C that landed in the logging call is not lost: it is raised again at the next check.
        if (e.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        else e.discard_as_unraisable("zavo_camera_sdk log sink");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A record that cannot be forwarded (a value pybind11 cannot convert) is reported as
        // unraisable, as a failing handler is: the sink cannot log through itself.
        zavo::pyglue::set_error_from_current_exception();
        py::error_already_set failed;
        failed.discard_as_unraisable("zavo_camera_sdk log sink");
    }
}

void forward_record(const zavo::log::Record& r) {
    if (!interpreter_alive()) return;
    zavo::pyglue::with_gil([&] {
        // A record logged while a Python error is pending (a KeyboardInterrupt on its way out) leaves it pending.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        forward_record_with_gil(r);
        PyErr_Restore(type, value, trace);
    });
}

bool record_enabled(const std::string& name, int level) {
    if (!interpreter_alive()) return false;
    return zavo::pyglue::with_gil([&] {
        try {
            return logger_enabled(logger_named(name), level);
        } catch (py::error_already_set&) {
            return true;  // the record goes to forward_record, which reports what the logger raises
        }
    });
}

}  // namespace

ZAVO_MODULE(_native, m) {
    m.doc() = "Process-wide glue of the kit's extension modules.";
    py::register_exception_translator(&zavo::pyglue::translate_core_error);
    zavo::log::set_sink(&forward_record, &record_enabled);
    zavo::set_thread_starter(std::make_shared<zavo::pyglue::KitThreadStarter>());

    m.def(
        "_stop_all_for_exit",
        [] {
            zavo::pyglue::without_gil([] { zavo::stop_all_for_exit(); });
            zavo::pyglue::join_finished_kit_threads(1.0);
        },
        "Stops every live pipeline, recorder and source (run by the package at exit).");
}
