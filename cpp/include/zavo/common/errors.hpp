#pragma once
// Exceptions of the core. The bindings translate each kind to the Python type named in the one
// kind table (python_type_of), with the message as the exception's single argument; a
// ForeignError is raised again as the Python exception object it carries.
#include <any>
#include <exception>
#include <stdexcept>
#include <string>

namespace zavo {

enum class ErrorKind { Key, Value, Type, Runtime, NotImplemented, Assertion, OS, Index, Timeout, AbortedInference };

// The Python type a kind is raised as: its module ("builtins" for the host's own) and name.
struct PythonType {
    const char* module;
    const char* name;
};
PythonType python_type_of(ErrorKind kind);
// Every kind, for lookups from a Python type back to its kind.
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::Key,       ErrorKind::Value, ErrorKind::Type,    ErrorKind::Runtime, ErrorKind::NotImplemented,
    ErrorKind::Assertion, ErrorKind::OS,    ErrorKind::Index,   ErrorKind::Timeout, ErrorKind::AbortedInference};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

struct KeyError : Error { explicit KeyError(const std::string& m) : Error(ErrorKind::Key, m) {} };
struct ValueError : Error { explicit ValueError(const std::string& m) : Error(ErrorKind::Value, m) {} };
struct TypeError : Error { explicit TypeError(const std::string& m) : Error(ErrorKind::Type, m) {} };
struct RuntimeError : Error { explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {} };
struct NotImplementedError : Error {
    explicit NotImplementedError(const std::string& m) : Error(ErrorKind::NotImplemented, m) {}
};
struct AssertionError : Error { explicit AssertionError(const std::string& m) : Error(ErrorKind::Assertion, m) {} };
struct IndexError : Error { explicit IndexError(const std::string& m) : Error(ErrorKind::Index, m) {} };
struct TimeoutError : Error { explicit TimeoutError(const std::string& m) : Error(ErrorKind::Timeout, m) {} };

// A Python exception carried through the core: its type name, message and traceback text, the
// nearest kind of its type (Runtime for the rest), and the exception object itself as an opaque
// handle that only the bindings open, so that they raise that very object again.
class ForeignError : public Error {
public:
    ForeignError(ErrorKind kind, std::string type_name, const std::string& message, std::string traceback = {},
                 bool interrupt = false, std::any object = {})
        : Error(kind, message), type_name_(std::move(type_name)), traceback_(std::move(traceback)),
          interrupt_(interrupt), object_(std::move(object)) {}
    const std::string& type_name() const noexcept { return type_name_; }
    // The formatted traceback ("" when none was taken).
    const std::string& traceback() const noexcept { return traceback_; }
    // KeyboardInterrupt, SystemExit and the like (a BaseException that is not an Exception): never
    // swallowed by per-item handlers.
    bool is_interrupt() const noexcept { return interrupt_; }
    const std::any& object() const noexcept { return object_; }

private:
    std::string type_name_;
    std::string traceback_;
    bool interrupt_;
    std::any object_;
};

// OSError with an errno; Python sees OSError(errno, strerror[, filename]) and its subclass for the errno.
class OSError : public Error {
public:
    OSError(int err, const std::string& message, std::string filename = {})
        : Error(ErrorKind::OS, message), errno_(err), filename_(std::move(filename)) {}
    int error_number() const noexcept { return errno_; }
    const std::string& filename() const noexcept { return filename_; }

private:
    int errno_;
    std::string filename_;
};

// "TypeName: message" for an exception, as Python prints one (the bare type name when the message
// is empty); a ForeignError by the name of the Python type it carries.
std::string describe_exception(const std::exception_ptr& error);
// "TypeName: message" of a thread's crash, as a recorder stores it: the ": " stays when the message
// is empty ("SystemExit: "). Named as describe_exception names it.
std::string crash_text(const std::exception_ptr& error);
// True for a carried interrupt or exit request (KeyboardInterrupt, SystemExit, ...), which must
// pass through every per-item handler.
bool is_interrupt(const std::exception_ptr& error);
// The Python type name that an exception is raised as ("ValueError", "RuntimeError", ...).
std::string python_type_name(const std::exception& error);

}  // namespace zavo
