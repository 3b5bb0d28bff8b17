/*
 * Maps C++ exceptions to the Python type and text they should appear as. A typed error goes
 * through its kind, a foreign one keeps its own type name, and standard library exceptions are
 * matched by class. The functions taking an exception_ptr rethrow it, since that is how its
 * dynamic type is recovered, and check for null beforehand.
 */
#include "zavo/common/errors.hpp"


namespace zavo {

PythonType python_type_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Key: return {"builtins", "KeyError"};
        case ErrorKind::Value: return {"builtins", "ValueError"};
        case ErrorKind::Type: return {"builtins", "TypeError"};
        case ErrorKind::Runtime: return {"builtins", "RuntimeError"};
        case ErrorKind::NotImplemented: return {"builtins", "NotImplementedError"};
        case ErrorKind::Assertion: return {"builtins", "AssertionError"};
        case ErrorKind::OS: return {"builtins", "OSError"};
        case ErrorKind::Index: return {"builtins", "IndexError"};
        case ErrorKind::Timeout: return {"builtins", "TimeoutError"};
        case ErrorKind::AbortedInference: return {"zavo_camera_sdk.engines.base", "AbortedInference"};
    }
    // Reached only if kind holds a value outside the cases above.
    return {"builtins", "RuntimeError"};
}

std::string python_type_name(const std::exception& error) {
    // Tested before Error so that a recorded type name wins over one derived from a kind.
    if (const auto* e = dynamic_cast<const ForeignError*>(&error)) return e->type_name();
    if (const auto* e = dynamic_cast<const Error*>(&error)) return python_type_of(e->kind()).name;
    if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::domain_error*>(&error) ||
        dynamic_cast<const std::length_error*>(&error))
        return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    return "RuntimeError";
}

bool is_interrupt(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        return e.is_interrupt();
    } catch (...) {
        return false;
    }
}

namespace {

struct NamedError {
    std::string type_name;
    std::string message;
};

// The pointer must not be null, because rethrowing a null one is undefined; both callers return
// early for it.
NamedError name_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return {python_type_name(e), e.what()};
    } catch (...) {
        return {"RuntimeError", "unknown error"};
    }
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return {};
    const NamedError named = name_error(error);
    return named.message.empty() ? named.type_name : named.type_name + ": " + named.message;
}

// Unlike describe_exception, keeps the separator when the message is empty: "ValueError: " rather
// than "ValueError".
std::string crash_text(const std::exception_ptr& error) {
    if (!error) return {};
    const NamedError named = name_error(error);
    return named.type_name + ": " + named.message;
}

}  // namespace zavo
