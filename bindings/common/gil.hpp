#pragma once
// Taking and giving back the GIL by plain calls.
//
// At interpreter exit CPython ends a thread that tries to take the GIL by unwinding it
// (abi::__forced_unwind). A retake inside a destructor (py::gil_scoped_release, py::gil_scoped_acquire)
// makes that unwind leave a noexcept function and aborts the process. So the bindings never use
// those guards: `without_gil` and `with_gil` retake and release the GIL by plain calls on the
// normal and the error path, and let the forced unwind pass without touching the GIL again.
//
// A Python reference still held when such an unwind passes must be leaked, not released: the
// thread no longer holds the GIL. `call_python` makes a call whose own references are leaked
// then, and `drop_ref` (used by OwnedRef) releases a reference only when the GIL is held.
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace zavo::pyglue {

namespace py = pybind11;

// True when this thread holds the GIL (false once the interpreter has begun to finalize).
bool holds_gil() noexcept;

// Runs f() with the GIL released and takes it back by a plain call, also when f throws. When the
// caller does not hold the GIL, f simply runs.
template <class F>
std::invoke_result_t<F&> without_gil(F&& f) {
    using R = std::invoke_result_t<F&>;
    if (!holds_gil()) return f();
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: it has no GIL to give back
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        static_assert(!std::is_reference_v<R>, "without_gil returns values");
        std::optional<R> out;
        try {
            out.emplace(f());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return std::move(*out);
    }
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
template <class F>
std::invoke_result_t<F&> with_gil(F&& f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_base_of_v<py::handle, std::decay_t<R>>, "with_gil returns C++ values, not Python objects");
    PyGILState_STATE state = PyGILState_Ensure();  // at exit CPython ends the thread here
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyGILState_Release(state);
            throw;
        }
        PyGILState_Release(state);
    } else {
        static_assert(!std::is_reference_v<R>, "with_gil returns values");
        std::optional<R> out;
        try {
            out.emplace(f());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyGILState_Release(state);
            throw;
        }
        PyGILState_Release(state);
        return std::move(*out);
    }
}

// Releases one reference from any thread without waiting for the GIL: at once when this thread
// holds it, otherwise handed to the main thread (a pending call); leaked once the interpreter is
// finalizing.
void drop_ref(PyObject* obj) noexcept;

namespace detail_gil {
template <class T>
PyObject* new_ref(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(value).release().ptr();
    else
        return py::cast(std::forward<T>(value)).release().ptr();
}
}  // namespace detail_gil

// fn(*args) with the GIL held. The arguments are converted to Python first; the call's own
// references are raw, so that if CPython ends this thread inside the call (interpreter exit) they
// are leaked instead of being released without the GIL.
template <class... Args>
py::object call_python(py::handle fn, Args&&... args) {
    PyObject* items[] = {detail_gil::new_ref(std::forward<Args>(args))..., nullptr};
    constexpr Py_ssize_t n = sizeof...(Args);
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(items[i]);
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);
    PyObject* result = PyObject_Call(fn.ptr(), tuple, nullptr);
    Py_DECREF(tuple);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// fn(*args, **kwargs) as call_python, for arguments gathered beforehand.
inline py::object call_python_with(py::handle fn, py::tuple args, py::dict kwargs = py::dict()) {
    PyObject* raw_args = args.release().ptr();
    PyObject* raw_kwargs = kwargs.release().ptr();
    PyObject* result = PyObject_Call(fn.ptr(), raw_args, raw_kwargs);
    Py_DECREF(raw_args);
    Py_DECREF(raw_kwargs);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace zavo::pyglue
