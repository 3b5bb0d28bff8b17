#pragma once
// Glue shared by every extension module.
//
// Every module is defined with ZAVO_MODULE(name, m) { ... } (never PYBIND11_MODULE), which runs
// init_module() before the body.
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "common/gil.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/module_setting.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// The set-up every module body runs first, on the importing thread: imports
// zavo_camera_sdk._native once (it installs the exception translation, the log sink and the Python
// thread starter for the whole process) and runs pybind11's one-time NumPy set-ups of this module
// (they release and retake the GIL, so a kit call must never be the first to reach them).
void init_module();

// True, with ImportError set, in a subinterpreter: the kit's threads take the GIL through the main
// interpreter's thread states, and pybind11's own module set-up would already wait for ever there.
bool refuses_subinterpreter();

// A module's entry point: refuses a subinterpreter before pybind11 sets anything up, then runs
// init_module() and the body (pybind11's module of the inner name is loaded under the outer one).
#define ZAVO_MODULE(name, m)                                                           \
    static void zavo_module_body_##name(::pybind11::module_&);                         \
    PYBIND11_MODULE(zavo_module_##name, zavo_module_) {                                \
        ::zavo::pyglue::init_module();                                                 \
        zavo_module_body_##name(zavo_module_);                                         \
    }                                                                                  \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                             \
        if (::zavo::pyglue::refuses_subinterpreter()) return nullptr;                  \
        return PyInit_zavo_module_##name();                                            \
    }                                                                                  \
    static void zavo_module_body_##name(::pybind11::module_& m)  // NOLINT(bugprone-macro-parentheses)

// A module attribute read now (hosts and tests may replace it). GIL held.
py::object module_attr(const char* module, const char* name);
// getattr(module, name, fallback) the same way.
py::object module_attr(const char* module, const char* name, py::handle fallback);
// A float module constant read now; `fallback` when it is missing or not a number. GIL held.
double module_constant(const char* module, const char* name, double fallback);

// A module's settings (zavo/common/module_setting.hpp): each attribute set to its default on `m`,
// and the module's help text followed by a paragraph naming each with its default and what it
// bounds. GIL held.
void define_settings(py::module_& m, const std::string& doc, std::span<const zavo::ModuleSetting* const> settings);
// "_CMD_TIMEOUT_FAST_S seconds (2.0 by default)", for the help texts that name a setting.
std::string setting_text(const zavo::ModuleSetting& setting);
// A setting of module `module` read now; the default when it is missing or None. GIL held.
double module_constant(const char* module, const zavo::ModuleSetting& setting);

// Sets on `m` each of `names` as module `from` has it (imported now). GIL held.
void reexport(py::module_& m, const char* from, std::initializer_list<const char*> names);

// False once the interpreter has begun to finalize: no native thread may take the GIL then.
bool interpreter_alive();

// The name of obj's type, as Python prints it in messages ("int", "MkvSource"). GIL held.
std::string type_name(py::handle obj);

// Raises the Python error that a signal handler set (KeyboardInterrupt for Ctrl-C). GIL held.
void check_signals();
// check_signals from a thread that has released the GIL (taken for the check): the hook between
// the slices of a core wait (zavo::SliceHook).
void check_signals_without_gil();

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

// A core pointer to the C++ part of a Python object (a Python subclass of an extension point
// included). It keeps the Python object alive and releases it through drop_ref on whatever thread
// drops the last copy, never through pybind11's holder deleter, which takes the GIL in a
// destructor. None gives a null pointer. GIL held.
template <class T>
std::shared_ptr<T> core_ptr(py::handle obj) {
    if (obj.is_none()) return nullptr;
    T* raw = obj.cast<T*>();
    return std::shared_ptr<T>(raw, [keep = OwnedRef(py::reinterpret_borrow<py::object>(obj))](T*) {});
}

// Waits in slices of at most 0.1 s with the GIL released, checking for signals between slices.
// `ready(slice)` waits up to `slice` (milliseconds) and returns true when done. Returns false on
// time-out; kForever waits without limit (time-outs from Python come through timeout_arg).
// Raises the pending Python error when a signal handler raised. A caller that does not hold the
// GIL (a kit thread) waits in the same slices without the signal check.
template <class Ready>
bool wait_sliced(std::chrono::nanoseconds timeout, Ready&& ready) {
    const bool python = holds_gil();
    return wait_in_slices(
        timeout,
        [python] {
            if (python) check_signals();
        },
        [&](std::chrono::nanoseconds step) {
            const auto slice = std::chrono::ceil<std::chrono::milliseconds>(step);
            return without_gil([&] { return static_cast<bool>(ready(slice)); });
        });
}

}  // namespace zavo::pyglue
