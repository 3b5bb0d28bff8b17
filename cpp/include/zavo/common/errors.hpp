#pragma once
// Exceptions of the core. The bindings translate each kind to the Python type of the same name,
// with the message as the exception's single argument.
#include <exception>
#include <stdexcept>
#include <string>

namespace zavo {

enum class ErrorKind { Key, Value, Type, Runtime, NotImplemented, Assertion, OS, Index, Timeout };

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

// The bindings install a describer for exceptions that carry a Python error.
using ExceptionDescriber = std::string (*)(const std::exception_ptr& error, bool& handled);
void set_exception_describer(ExceptionDescriber describer);

// "TypeName: message" for an exception, as the recorder and the pipeline report crashes.
std::string describe_exception(const std::exception_ptr& error);
// The Python type name that an exception is raised as ("ValueError", "RuntimeError", ...).
std::string python_type_name(const std::exception& error);

}  // namespace zavo
