#include "common/int_arg.hpp"

namespace zavo::pyglue {

void raise_int_overflow(const std::string& what, py::handle value, long long lo, unsigned long long hi) {
    std::string shown;
    try {
        shown = py::repr(value).cast<std::string>();
    } catch (py::error_already_set&) {
        shown = "<int>";  // too many digits to show
    }
    const std::string text = what + " out of range: " + shown + " does not fit between " + std::to_string(lo) +
                             " and " + std::to_string(hi);
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
}

void raise_int_refused(const std::string& what, py::handle value) {
    // Raised as a Python error, as int()'s own are, so callers that reword them see it alike.
    if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr())) {
        const bool text = !PyBool_Check(value.ptr());
        const std::string message = what + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name +
                                    (text ? " (convert text with int() first)" : "");
        PyErr_SetString(PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    py::error_already_set reason;
    const bool wrong_type = reason.matches(PyExc_TypeError);
    if (!wrong_type && !reason.matches(PyExc_ValueError) && !reason.matches(PyExc_OverflowError)) throw reason;
    // Only a str or a float is shown by its repr, which runs no Python code.
    const bool plain = PyUnicode_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
    const std::string shown = plain ? py::repr(value).cast<std::string>()
                                    : "'" + std::string(Py_TYPE(value.ptr())->tp_name) + "'";
    const std::string text =
        what + " must be an integer; got " + shown + " (" + py::str(reason.value()).cast<std::string>() + ")";
    PyErr_SetString(reason.type().ptr(), text.c_str());
    throw py::error_already_set();
}

}  // namespace zavo::pyglue
