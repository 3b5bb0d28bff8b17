// log_step, log_once and THROTTLE for Python callers; the same key sets and line format as the
// core helpers in zavo/common/log_util.hpp.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/sync.hpp"

// Logs through the logger the caller passes, while the record of which keys have been seen stays
// in the core. Each path builds a %-format followed by its values and calls a method of that
// logger, leaving the formatting to the logging module. log_step logs on each call; log_once and
// log_exception first ask the core about the key and return false without calling the logger when
// it is refused. A Throttle object has no state of its own, so reset and interval_s change the
// core throttle for everyone who uses it.
ZAVO_TYPED_OBJECT(LoggerArg, "logging.Logger")
ZAVO_TYPED_OBJECT(ExcInfoArg, "bool | BaseException | None")  // handed to the logger as exc_info

namespace py = pybind11;
using zavo::pyglue::ExcInfoArg;
using zavo::pyglue::LoggerArg;
using zavo::pyglue::float_arg;
using zavo::pyglue::FloatArg;
using zavo::pyglue::int_arg;
using zavo::pyglue::IntArg;
using zavo::pyglue::str_arg;
using zavo::pyglue::StrArg;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_python_with;

namespace {

// The numeric value of logging.WARNING, used as the default level of log_exception.
constexpr int kWarning = 30;

// Adds one %s per value: step 'open' with detail 'cam0' and tries=2 calls info('step=%s %s
// tries=%s', 'open', 'cam0', 2).
void log_step(const LoggerArg& logger, const StrArg& step, py::args detail, py::kwargs fields) {
    str_arg(step, "step");
    std::string message = "step=%s";
    py::list args;
    args.append(step);
    for (auto d : detail) {
        message += " %s";
        args.append(d);
    }
    for (auto item : fields) {
        std::string key = zavo::pyglue::str_of(item.first);
        message += ' ';
        // The key becomes part of the format string, so a percent sign in it is doubled; otherwise
        // logging would read it as a placeholder and the arguments would no longer match.
        for (char c : key) message += (c == '%') ? std::string("%%") : std::string(1, c);
        message += "=%s";
        args.append(item.second);
    }
    args.insert(0, message);
    call_python_with(attr_of(logger, "info"), py::tuple(args));
}

bool log_once(const LoggerArg& logger, const StrArg& key, const StrArg& message, py::args args,
              const ExcInfoArg& exc_info) {
    // The key is claimed before the logger is called and is not given back, so it stays used even
    // if the logger raises or filters out the message.
    if (!zavo::log::claim_once_key(str_arg(key, "key"))) return false;
    py::dict kwargs;
    kwargs["exc_info"] = exc_info;
    py::list all;
    all.append(message);
    for (py::handle a : args) all.append(a);
    call_python_with(attr_of(logger, "warning"), py::tuple(all), kwargs);
    return true;
}

struct ThrottleHandle {
    bool log_exception(const LoggerArg& logger, const StrArg& key, const StrArg& message, py::args args,
                       const IntArg& level_arg) {
        const int level = int_arg<int>(level_arg, "level");
        long suppressed = 0;
        if (!zavo::log::throttle().should_log(str_arg(key, "key"), suppressed)) return false;
        py::list all(args);
        py::object text = message;
        // The count goes after the caller's own arguments because its placeholder ends the text:
        // with 3 held back, 'read failed' becomes 'read failed (%s similar suppressed)' with 3 as
        // the last argument.
        if (suppressed > 0) {
            text = zavo::pyglue::parking([&] { return message + py::str(" (%s similar suppressed)"); });
            all.append(suppressed);
        }
        py::dict kwargs;
        // True makes logging take the exception being handled, so the call belongs inside an
        // except block.
        kwargs["exc_info"] = true;
        // Inserting the text first and the level second gives the order log(level, text, args...).
        all.insert(0, text);
        all.insert(0, level);
        call_python_with(attr_of(logger, "log"), py::tuple(all), kwargs);
        return true;
    }
};

}  // namespace

ZAVO_MODULE(_log_util, m) {
    m.doc() =
        "Logging helpers shared by the kit's modules.\n\n"
        "Step lines are written at INFO as 'step=<step>[ <detail>...][ <key>=<value>...]', each value a "
        "%-argument of the record.";

    m.def("log_step", &log_step, py::arg("logger"), py::arg("step"));
    m.def("log_once", &log_once, py::arg("logger"), py::arg("key"), py::arg("message"), py::kw_only(),
          py::arg("exc_info") = false,
          "Logs `message` at WARNING the first time `key` is seen in this process; True when it logged.");

    py::class_<ThrottleHandle>(m, "Throttle")
        .def("log_exception", &ThrottleHandle::log_exception, py::arg("logger"), py::arg("key"), py::arg("message"),
             py::kw_only(), py::arg("level") = kWarning,
             "Logs the exception being handled with its traceback, at most once per interval per key.")
        .def("reset", [](ThrottleHandle&) { zavo::log::throttle().reset(); })
        .def_property(
            "interval_s",
            [](ThrottleHandle&) { return std::chrono::duration<double>(zavo::log::throttle().interval()).count(); },
            [](ThrottleHandle&, const FloatArg& value) {
                const double seconds = float_arg(value, "interval_s");
                if (std::isnan(seconds)) throw py::value_error("interval_s must be a number of seconds, not nan");
                // The throttle receives whole milliseconds, so interval_s may not read back
                // exactly as it was set.
                zavo::log::throttle().set_interval(
                    std::chrono::duration_cast<std::chrono::milliseconds>(zavo::seconds_to_timeout(seconds)));
            });
    m.attr("THROTTLE") = ThrottleHandle{};
}
