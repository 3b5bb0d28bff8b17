#pragma once
// Glue shared by every extension module.
//
// Every module starts with:
//     PYBIND11_MODULE(name, m) { zavo::pyglue::init_module(m); ... }
// which imports zavo_camera_sdk._native once: it installs the exception translation, the log sink
// and the Python thread starter for the whole process.
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/gil.hpp"
#include "zavo/common/log.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

void init_module(py::module_& m);

// False once the interpreter has begun to finalize: no native thread may take the GIL then.
bool interpreter_alive();

// An owned, shared reference to a Python object that C++ may hold and drop on any thread: released
// through drop_ref, so the last owner never waits for the GIL.
class OwnedRef {
public:
    OwnedRef() = default;
    explicit OwnedRef(py::object obj);
    const py::object& get() const { return *obj_; }
    explicit operator bool() const { return obj_ && *obj_; }

private:
    std::shared_ptr<py::object> obj_;
};

// Waits in slices of at most 0.1 s with the GIL released, checking for signals between slices.
// `ready(slice)` waits up to `slice` and returns true when done. Returns false on time-out
// (timeout < 0 waits for ever). Raises the pending Python error when a signal handler raised.
template <class Ready>
bool wait_sliced(double timeout_s, Ready&& ready) {
    using namespace std::chrono;
    const auto slice = milliseconds(100);
    const bool forever = timeout_s < 0;
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(forever ? 0.0 : timeout_s));
    while (true) {
        auto step = slice;
        if (!forever) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) left = milliseconds(0);
            if (left < step) step = left;
        }
        const bool done = without_gil([&] { return static_cast<bool>(ready(step)); });
        if (done) return true;
        if (!forever && steady_clock::now() >= deadline) return false;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Logs the Python exception being handled (inside a catch of py::error_already_set or any
// exception) through the core facade, with its traceback text.
std::string current_exception_text();

}  // namespace zavo::pyglue
