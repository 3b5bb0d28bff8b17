#pragma once
// Core errors and Python exceptions, both ways, over the core's one kind table
// (zavo::python_type_of): the translator that raises a core error as its Python type, and the
// ForeignError that carries a Python exception through the core.
#include <pybind11/pybind11.h>

#include <exception>

#include "zavo/common/errors.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// The Python type of a kind (AbortedInference from zavo_camera_sdk.engines.base). GIL held.
py::object python_error_type(ErrorKind kind);

// The kind of a Python exception object: the one whose type is the nearest base of the object's
// type; Runtime when none is. GIL held.
ErrorKind error_kind_of(py::handle exc);

// The Python exception object exc as a core error that carries it. GIL held.
ForeignError carried_error(py::handle exc);
// The Python error being handled, the same way (its traceback taken from the error). GIL held.
ForeignError carried_error(py::error_already_set& e);

// The Python exception that a core error is raised as, set as the current Python error: the
// carried object of a ForeignError, else a new exception of the kind's type (OSError with errno
// and filename). The exception translator of every module. GIL held.
void translate_core_error(std::exception_ptr error);

// The Python exception object a stored error is raised as (None for no error): a Python error's
// own object with its traceback, a core error's as translate_core_error makes it, anything else
// through the registered translators. GIL held.
py::object exception_object(const std::exception_ptr& error);

// logging's exc_info (type, value, traceback) of a caught Python error. GIL held.
py::tuple logging_exc_info(const py::error_already_set& error);
// The same for a stored error, as exception_object raises it; None for no error. GIL held.
py::object logging_exc_info(const std::exception_ptr& error);

// True for an ordinary error (an Exception), false for a host interrupt (KeyboardInterrupt,
// SystemExit), which a handler lets pass.
bool is_ordinary_exception(const py::error_already_set& error);

// Raises a ForeignError as the Python object it carries (or as its kind without one).
[[noreturn]] void raise_carried(const ForeignError& error);

}  // namespace zavo::pyglue
