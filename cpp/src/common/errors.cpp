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
    return {"builtins", "RuntimeError"};
}

std::string python_type_name(const std::exception& error) {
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

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // As Python prints an exception: the bare type name when there is no message.
        const std::string name = python_type_name(e), message = e.what();
        return message.empty() ? name : name + ": " + message;
    } catch (...) {
        return "RuntimeError: unknown error";
    }
}

}  // namespace zavo
