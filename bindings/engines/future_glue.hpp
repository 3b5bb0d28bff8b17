#pragma once
// Python <-> core conversions for futures and their payloads (engines, backends, pipeline).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <any>
#include <exception>
#include <memory>
#include <string>

#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "common/ndarray.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/engines/future.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

inline constexpr const char* kEnginesBaseModule = "zavo_camera_sdk.engines.base";

// A payload the core may carry: a OwnedRef for any Python object, None as an empty any.
inline std::any python_to_any(py::handle obj) {
    if (obj.is_none()) return {};
    return OwnedRef(py::reinterpret_borrow<py::object>(obj));
}

// The Python object of a payload: the object itself, a NumPy view of a cv::Mat, None when empty.
inline py::object any_to_python(const std::any& value) {
    if (!value.has_value()) return py::none();
    if (const auto* ref = std::any_cast<OwnedRef>(&value)) return ref->get();
    if (const auto* mat = std::any_cast<cv::Mat>(&value)) return mat_to_array(*mat);
    throw TypeError(std::string("a future holds a value Python cannot see (") + value.type().name() + ")");
}

// A core error carrying a Python exception object, to be raised again as that very object.
inline std::exception_ptr foreign_error(py::handle exc) { return std::make_exception_ptr(carried_error(exc)); }

// The future's result as a Python object, or its error raised. An error from C++ is turned into
// a Python exception once and kept, so every call raises the same object.
inline py::object future_result(engines::EventFuture& future) {
    const std::any* value = nullptr;
    try {
        value = &future.result();
    } catch (const ForeignError& e) {
        raise_carried(e);
    } catch (...) {
        if (!future.done()) throw;
        py::object exc;
        {
            // Let the registered translators build the Python exception, then keep it.
            set_error_from_current_exception();
            py::error_already_set fetched;
            exc = fetched.value();
        }
        future.replace_error(foreign_error(exc));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    return any_to_python(*value);
}

// A core future made on the Python side (a Python subclass's submit) or by the core.
inline std::shared_ptr<engines::EventFuture> future_from_python(py::handle obj, const char* who) {
    try {
        return obj.cast<std::shared_ptr<engines::EventFuture>>();
    } catch (const py::cast_error&) {
        throw TypeError(std::string(who) + " must return an EventFuture; got " +
                        py::type::handle_of(obj).attr("__name__").cast<std::string>());
    }
}

}  // namespace zavo::pyglue
