#pragma once
// Logging facade of the core. Records go to a sink installed by the Python bindings, which
// forwards them to logging.getLogger(name) with message and arguments kept apart, and a record's
// exception as its exc_info (a carried Python exception with its traceback; a core error as its
// Python type, an OSError with errno and filename).
// Never log while holding a lock: the sink may call into Python.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavo::log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// One %-style argument; the Python side receives it as the matching Python object.
using Arg = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct Record {
    std::string logger;
    int level = INFO;
    std::string message;           // %-style format
    std::vector<Arg> args;
    std::string exc_text;          // traceback-like text of an exception, or empty
    std::exception_ptr exception;  // the exception itself, or null
};

// A record with `error` attached: its text and the exception itself.
Record exception_record(std::string logger, int level, std::string message, std::vector<Arg> args,
                        const std::exception_ptr& error);

using Sink = std::function<void(const Record&)>;
using EnabledCheck = std::function<bool(const std::string& logger, int level)>;

// Installed once by the bindings; without a sink, records go to stderr at WARNING and above.
void set_sink(Sink sink, EnabledCheck enabled = {});
void emit(Record record);
bool is_enabled(const std::string& logger, int level);

inline Arg arg(bool v) { return v; }
inline Arg arg(int v) { return static_cast<std::int64_t>(v); }
inline Arg arg(long v) { return static_cast<std::int64_t>(v); }
inline Arg arg(long long v) { return static_cast<std::int64_t>(v); }
inline Arg arg(unsigned v) { return static_cast<std::int64_t>(v); }
inline Arg arg(unsigned long v) { return static_cast<std::int64_t>(v); }
inline Arg arg(unsigned long long v) { return static_cast<std::int64_t>(v); }
inline Arg arg(double v) { return v; }
inline Arg arg(float v) { return static_cast<double>(v); }
inline Arg arg(const char* v) { return std::string(v); }
inline Arg arg(std::string v) { return v; }
inline Arg arg(std::string_view v) { return std::string(v); }
inline Arg arg(std::nullptr_t) { return std::monostate{}; }
template <class T>
Arg arg(const std::optional<T>& v) { return v ? arg(*v) : Arg{}; }

// Text of an exception for a record's exc_text: the formatted traceback of a carried Python
// exception, else "TypeName: message".
std::string exception_text(const std::exception_ptr& error);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    template <class... A>
    void log(int level, const std::string& message, A&&... a) const {
        if (!is_enabled(name_, level)) return;
        emit(Record{name_, level, message, {arg(std::forward<A>(a))...}, {}, nullptr});
    }
    template <class... A> void debug(const std::string& m, A&&... a) const { log(DEBUG, m, std::forward<A>(a)...); }
    template <class... A> void info(const std::string& m, A&&... a) const { log(INFO, m, std::forward<A>(a)...); }
    template <class... A> void warning(const std::string& m, A&&... a) const { log(WARNING, m, std::forward<A>(a)...); }
    template <class... A> void error(const std::string& m, A&&... a) const { log(ERROR, m, std::forward<A>(a)...); }

    // Logs at `level` with the exception's text attached (as logger.exception does in Python).
    template <class... A>
    void exception(int level, const std::exception_ptr& error, const std::string& message, A&&... a) const {
        if (!is_enabled(name_, level)) return;
        emit(exception_record(name_, level, message, {arg(std::forward<A>(a))...}, error));
    }

private:
    std::string name_;
};

}  // namespace zavo::log
