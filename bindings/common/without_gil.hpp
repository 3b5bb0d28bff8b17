#pragma once
// Runs a call with the GIL released and takes the GIL back by a plain call, never from a destructor:
// when the interpreter is finalizing, taking the GIL ends a daemon thread by a forced unwind, which
// must not cross a destructor (as a scoped release guard's would).
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zavo::pyglue {

template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace zavo::pyglue
