#pragma once
// Glue shared by the pipeline modules: interruptible sliced waits with the GIL released, and
// exception objects of command records.
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>

#include "common/glue.hpp"
#include "common/without_gil.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/pipeline/commands.hpp"

namespace zavo::pyglue::pipeline {

namespace py = pybind11;

using zavo::pyglue::without_gil;

// Waits for `ready(slice)` in slices of at most 0.1 s with the GIL released, checking for signals
// between slices. A negative time-out waits without limit. False on time-out.
template <class Ready>
bool sliced_wait(double timeout_s, Ready&& ready) {
    using namespace std::chrono;
    const bool forever = timeout_s < 0;
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(forever ? 0.0 : timeout_s));
    while (true) {
        nanoseconds step = milliseconds(100);
        if (!forever) {
            const auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
            if (left < step) step = left > nanoseconds::zero() ? left : nanoseconds::zero();
        }
        if (without_gil([&] { return ready(step); })) return true;
        if (!forever && steady_clock::now() >= deadline) return false;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// The Python exception object of a stored error (None for no error).
inline py::object exception_object(const std::exception_ptr& error) {
    if (!error) return py::none();
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set fetched;
        return fetched.value();
    }
}

// Queues a command and waits up to `timeout_s` (sliced, interruptible); re-raises its error.
template <class Enqueue>
void submit_and_wait(const std::shared_ptr<zavo::pipeline::Command>& cmd, double timeout_s, Enqueue&& enqueue) {
    enqueue(cmd);
    sliced_wait(timeout_s, [&](std::chrono::nanoseconds step) { return cmd->wait(step); });
    if (auto error = cmd->error()) std::rethrow_exception(error);
}

}  // namespace zavo::pyglue::pipeline
