#pragma once
// Steps whose failure is not fatal: the failure is logged and the caller goes on. An interrupt (a
// carried KeyboardInterrupt or exit request) and the unwind of a thread being ended pass through.
#include <cxxabi.h>

#include <exception>
#include <string>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"

namespace zavo {

// Runs `step`; any failure but an interrupt is logged on `logger` at `level` with `message`, the
// exception attached. False when the step failed.
template <class F>
bool logging_failure(const log::Logger& logger, int level, const std::string& message, F&& step) {
    try {
        step();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (is_interrupt(std::current_exception())) throw;
        logger.exception(level, std::current_exception(), message);
        return false;
    }
}

}  // namespace zavo
