#include "common/error_glue.hpp"

#include <cxxabi.h>

#include <any>
#include <string>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"

namespace zavo::pyglue {

namespace {

// The type of a kind, or null when its module cannot be had without importing it (no exception
// of that type can exist then).
py::object loaded_error_type(ErrorKind kind) {
    const PythonType type = python_type_of(kind);
    PyObject* module = PyImport_GetModule(py::str(type.module).ptr());
    if (!module) {
        PyErr_Clear();
        return py::object();
    }
    py::object owner = py::reinterpret_steal<py::object>(module);
    return attr_of(owner, type.name, py::none());
}

std::string format_traceback(py::handle type, py::handle value, py::handle trace) {
    try {
        py::object lines = call_python(module_attr("traceback", "format_exception"), type, value,
                                       trace ? py::reinterpret_borrow<py::object>(trace) : py::none());
        std::string text = from_python<std::string>(call_method(py::str(""), "join", lines));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return {};  // a traceback that cannot be formatted leaves the text out; the error itself goes on
    }
}

ForeignError carried(py::handle type, py::handle value, py::handle trace) {
    std::string name = "Exception", message;
    try {
        name = from_python<std::string>(attr_of(type, "__name__"));
        message = str_of(value);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // An exception whose type name or str() fails is carried as "Exception" with what was read.
    }
    const bool interrupt = PyObject_IsInstance(value.ptr(), PyExc_Exception) != 1;
    // The object keeps its traceback, for logging's exc_info and for raising it again.
    if (PyObject* own = PyException_GetTraceback(value.ptr())) Py_DECREF(own);
    else if (trace && trace.ptr() != Py_None) PyException_SetTraceback(value.ptr(), trace.ptr());
    if (PyErr_Occurred()) PyErr_Clear();
    return ForeignError(error_kind_of(value), std::move(name), message, format_traceback(type, value, trace),
                        interrupt, OwnedRef(py::reinterpret_borrow<py::object>(value)));
}

}  // namespace

py::object python_error_type(ErrorKind kind) {
    const PythonType type = python_type_of(kind);
    return module_attr(type.module, type.name);
}

ErrorKind error_kind_of(py::handle exc) {
    ErrorKind found = ErrorKind::Runtime;
    py::object best;
    for (ErrorKind kind : kAllErrorKinds) {
        py::object type = loaded_error_type(kind);
        if (!type || type.is_none() || PyObject_IsInstance(exc.ptr(), type.ptr()) != 1) continue;
        if (!best || PyObject_IsSubclass(type.ptr(), best.ptr()) == 1) {
            best = type;
            found = kind;
        }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return found;
}

ForeignError carried_error(py::handle exc) {
    py::object trace = attr_of(exc, "__traceback__", py::none());
    return carried(py::type::handle_of(exc), exc, trace.is_none() ? py::handle() : py::handle(trace));
}

ForeignError carried_error(py::error_already_set& e) { return carried(e.type(), e.value(), e.trace()); }

namespace {

void set_python_error(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        if (const auto* ref = std::any_cast<OwnedRef>(&e.object()); ref && *ref) {
            py::set_error(py::type::handle_of(ref->get()), ref->get());
            return;
        }
        PyErr_SetString(python_error_type(e.kind()).ptr(), e.what());
    } catch (const OSError& e) {
        // OSError(errno, strerror[, filename]) picks the subclass for the errno.
        py::object exc = e.filename().empty()
                             ? call_python(PyExc_OSError, e.error_number(), e.what())
                             : call_python(PyExc_OSError, e.error_number(), e.what(), path_str(e.filename()));
        py::set_error(py::type::handle_of(exc), exc);
    } catch (const Error& e) {
        PyErr_SetString(python_error_type(e.kind()).ptr(), e.what());
    }
}

}  // namespace

void translate_core_error(std::exception_ptr error) {
    // pybind11 runs translators inside a catch (...), which cannot take the forced unwind of a thread
    // ended here (interpreter exit) without aborting the process: such a thread is parked instead.
    detail_gil::run_parking([](void* e) { set_python_error(*static_cast<std::exception_ptr*>(e)); }, &error);
}

py::object exception_object(const std::exception_ptr& error) {
    if (!error) return py::none();
    try {
        std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        // The carried object as it is: raising it anew would chain it to the error being handled.
        if (const auto* ref = std::any_cast<OwnedRef>(&e.object()); ref && *ref) return ref->get();
        set_error_from_current_exception();
    } catch (py::error_already_set& e) {
        py::object value = e.value();
        // As an except clause sees it: the object carries its traceback.
        if (e.trace() && attr_of(value, "__traceback__", py::none()).is_none())
            PyException_SetTraceback(value.ptr(), e.trace().ptr());
        return value;
    } catch (...) {
        set_error_from_current_exception();
    }
    py::error_already_set fetched;
    return fetched.value();
}

py::tuple logging_exc_info(const py::error_already_set& error) {
    return py::make_tuple(error.type(), error.value(), error.trace() ? error.trace() : py::none());
}

py::object logging_exc_info(const std::exception_ptr& error) {
    if (!error) return py::none();
    py::object value = exception_object(error);
    return py::make_tuple(py::type::handle_of(value), value, attr_of(value, "__traceback__", py::none()));
}

bool is_ordinary_exception(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void raise_carried(const ForeignError& error) {
    translate_core_error(std::make_exception_ptr(error));
    throw py::error_already_set();
}

}  // namespace zavo::pyglue
