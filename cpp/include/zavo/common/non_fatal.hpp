#pragma once
// Steps whose failure is not fatal: the failure is logged and the caller goes on. An interrupt (a
// carried KeyboardInterrupt or exit request) and the unwind of a thread being ended pass through.
#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"

namespace zavo {

// Runs `step`; returns its failure (null when it succeeded), an interrupt passing through.
template <class F>
std::exception_ptr non_fatal_failure(F&& step) {
    try {
        step();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (is_interrupt(error)) throw;
        return error;
    }
}

// Runs `step`; any failure but an interrupt is logged on `logger` at `level` with `message`, the
// exception attached. False when the step failed.
template <class F>
bool logging_failure(const log::Logger& logger, int level, const std::string& message, F&& step) {
    const std::exception_ptr error = non_fatal_failure(std::forward<F>(step));
    if (error) logger.exception(level, error, message);
    return !error;
}

}  // namespace zavo
