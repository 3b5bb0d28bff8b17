#pragma once
// Taking and giving back the GIL by plain calls, and what a thread does when it cannot.
//
// At interpreter exit CPython ends a thread that tries to take the GIL back by unwinding its stack
// (abi::__forced_unwind). That unwind would run every destructor on the way: pybind11's argument
// casters of the binding the thread is in (each py::object parameter), a py::error_already_set,
// a holder of a Python subclass, the kit's own objects. None of them may release a reference
// without the GIL, and a retake inside a destructor aborts the process. The rule here:
//
//   A thread that has to take the GIL back while the interpreter is finalizing is parked: it sleeps
//   until the process ends and never returns to Python or to its callers. Nothing on its stack is
//   destroyed, so nothing is released without the GIL.
//
// `without_gil` (host threads inside a binding) and `with_gil` / `call_python` (kit threads calling
// Python) do that, both when they see the interpreter finalizing before the retake and when CPython
// starts the unwind inside it. Only a daemon thread can be parked: the thread that finalizes never
// is. Whoever waits for a kit thread at exit therefore waits with a time-out and abandons it.
//
// A Python error raised inside `with_gil` leaves it as the kit's ForeignError, converted while the
// GIL is held, so no pybind11 exception object travels through the core or lives on a kit thread.
// A Python reference still held across such a call is an OwnedRef or is released by `drop_ref`,
// which leaks it once the GIL cannot be had.
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error_glue.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// True when this thread holds the GIL (false once the interpreter has begun to finalize).
bool holds_gil() noexcept;

// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] void park_for_exit() noexcept;
// PyEval_RestoreThread(state) and PyGILState_Ensure(), each parking the thread when the interpreter
// is finalizing: seen before the call, or as CPython's unwind of this thread from inside it, which
// is stopped at this call (glibc's cancellation buffer, not a C++ handler, so that it works while
// an exception is being handled too).
void retake_gil(PyThreadState* state);
PyGILState_STATE take_gil();

namespace detail_gil {
// f()'s result, kept across the change of GIL state (true for a void f).
template <class F>
using Result = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>;
template <class F>
void run_into(F& f, std::optional<Result<F>>& out) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        out.emplace(true);
    } else {
        out.emplace(f());
    }
}
}  // namespace detail_gil

// Runs f() with the GIL released and takes it back by a plain call, also when f throws (outside
// the handler: a thread parked there must not be handling an exception). When the caller does not
// hold the GIL, f simply runs.
template <class F>
std::invoke_result_t<F&> without_gil(F&& f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "without_gil returns values");
    if (!holds_gil()) return f();
    PyThreadState* state = PyEval_SaveThread();
    std::optional<detail_gil::Result<F>> out;
    std::exception_ptr error;
    try {
        detail_gil::run_into(f, out);
    } catch (abi::__forced_unwind&) {
        throw;  // ended inside f: it has no GIL to give back
    } catch (...) {
        error = std::current_exception();
    }
    retake_gil(state);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// A member function bound to run with the GIL released (in place of a gil_scoped_release call guard):
//     .def("pause", releasing_gil(&Source::pause))
template <class R, class C, class... A>
auto releasing_gil(R (C::*fn)(A...)) {
    return [fn](C& self, A... args) -> R { return without_gil([&]() -> R { return (self.*fn)(args...); }); };
}
template <class R, class C, class... A>
auto releasing_gil(R (C::*fn)(A...) const) {
    return [fn](const C& self, A... args) -> R { return without_gil([&]() -> R { return (self.*fn)(args...); }); };
}

// Runs f() with the GIL taken by a plain call (any thread, also one Python has never seen) and
// gives it back afterwards. f must return C++ values: Python objects it made are dropped inside.
// A Python error raised in f (or a pybind11 exception standing for one) comes out as a ForeignError.
template <class F>
std::invoke_result_t<F&> with_gil(F&& f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_base_of_v<py::handle, std::decay_t<R>>, "with_gil returns C++ values, not Python objects");
    static_assert(!std::is_reference_v<R>, "with_gil returns values");
    const PyGILState_STATE state = take_gil();
    std::optional<detail_gil::Result<F>> out;
    std::optional<py::error_already_set> python_error;
    std::exception_ptr error;
    try {
        detail_gil::run_into(f, out);
    } catch (py::error_already_set& e) {
        python_error.emplace(std::move(e));
    } catch (py::builtin_exception& e) {
        e.set_error();  // as the Python exception it stands for
        python_error.emplace();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (python_error) {
        // Converted and dropped here, with the GIL held and no exception being handled.
        error = std::make_exception_ptr(carried_error(*python_error));
        python_error.reset();
    }
    PyGILState_Release(state);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// Releases one reference from any thread without waiting for the GIL: at once when this thread
// holds it, otherwise handed to the main thread (a pending call); leaked once the interpreter is
// finalizing.
void drop_ref(PyObject* obj) noexcept;

namespace detail_gil {
// PyObject_Call inside the parking frame.
PyObject* call_parking(PyObject* fn, PyObject* args, PyObject* kwargs);
// fn(arg) inside the parking frame (gil.cpp): a thread that CPython ends inside it is parked there;
// an exception leaves it with the thread's cancellation state restored.
void run_parking(void (*fn)(void*), void* arg);

template <class T>
py::object as_python(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(value);
    else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, std::decay_t<T>>)
        return py::object(value);  // an item accessor (tuple[i], list[i])
    else
        return py::cast(std::forward<T>(value));
}
}  // namespace detail_gil

// f() inside the parking frame. Every call from C++ into Python code goes through here (through
// call_python, call_method, attr_of and from_python below, or directly for other calls): a thread
// that CPython ends inside f at interpreter exit is parked, so nothing on its stack is released
// without the GIL. GIL held.
template <class F>
std::invoke_result_t<F&> parking(F&& f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "parking returns values");
    std::optional<detail_gil::Result<F>> out;
    struct Job {
        F& f;
        std::optional<detail_gil::Result<F>>& out;
    } job{f, out};
    detail_gil::run_parking([](void* j) {
        auto* self = static_cast<Job*>(j);
        detail_gil::run_into(self->f, self->out);
    }, &job);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// fn(*args) with the GIL held. The arguments are converted to Python first; a thread that CPython
// ends inside the call (interpreter exit) is parked there, so none is released without the GIL.
template <class... Args>
py::object call_python(py::handle fn, Args&&... args) {
    constexpr Py_ssize_t n = sizeof...(Args);
    std::array<py::object, n> items{detail_gil::as_python(std::forward<Args>(args))...};
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) throw py::error_already_set();
    py::object owned_tuple = py::reinterpret_steal<py::object>(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, items[static_cast<size_t>(i)].release().ptr());
    PyObject* result = detail_gil::call_parking(fn.ptr(), tuple, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// fn(*args, **kwargs) as call_python, for arguments gathered beforehand.
inline py::object call_python_with(py::handle fn, const py::tuple& args, const py::dict& kwargs = py::dict()) {
    PyObject* result = detail_gil::call_parking(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// obj.name, read inside the parking frame (a property or __getattr__ may run Python). GIL held.
py::object attr_of(py::handle obj, const char* name);
// getattr(obj, name, default) the same way.
py::object attr_of(py::handle obj, const char* name, py::handle fallback);
// obj.name(*args), read and called inside the parking frame. GIL held.
template <class... Args>
py::object call_method(py::handle obj, const char* name, Args&&... args) {
    return call_python(attr_of(obj, name), std::forward<Args>(args)...);
}
// obj converted to T inside the parking frame (the conversion may run __index__, __float__,
// __bool__ or __str__). GIL held.
template <class T>
T from_python(py::handle obj) {
    return parking([&]() -> T { return obj.cast<T>(); });
}
// bool(obj), str(obj) and hasattr(obj, name) the same way (__bool__ / __len__, __str__, a property
// or __getattr__ may run Python). GIL held.
bool truth_of(py::handle obj);
std::string str_of(py::handle obj);
bool has_attr(py::handle obj, const char* name);
// repr(obj) the same way (__repr__ may run Python). GIL held.
std::string repr_of(py::handle obj);
// obj.name = value, set inside the parking frame (a property setter or __setattr__ may run Python).
// GIL held.
void set_attr(py::handle obj, const char* name, py::handle value);
// obj[index] the same way (__getitem__ may run Python). GIL held.
py::object item_of(py::handle obj, Py_ssize_t index);

}  // namespace zavo::pyglue
