/*
 * Turns loosely typed Python arguments into C++ values and words the errors for the caller. The
 * readers share a pattern: test the type, convert through the C API, then either pass on the
 * Python error or clear it and raise one that names the argument. Conversions that may run Python
 * code go through parking.
 */
#include "common/args.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "common/glue.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::pyglue {

std::chrono::nanoseconds timeout_arg(py::handle value, const char* name) {
    if (value.is_none()) return kForever;
    double seconds = parking([&] { return PyFloat_AsDouble(value.ptr()); });  // may run __float__
    // -1.0 is both a legal number and the C API's failure mark, so only a pending error tells them
    // apart.
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(value.ptr())) {
            PyErr_Clear();  // an int beyond a double: far beyond the clock either way
            // The sign decides: 10**400 waits without limit, -10**400 does not wait at all.
            return PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) == 1 ? kForever
                                                                                          : std::chrono::nanoseconds(0);
        }
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a number of seconds or None, not '" + type_name(value) + "'");
    }
    // Tested on its own because NaN has no place in the ordering that a time-out's range rests on.
    if (std::isnan(seconds)) throw py::value_error(std::string(name) + " must be a number of seconds or None, not nan");
    return seconds_to_timeout(seconds);
}

double float_arg(py::handle value, const char* name) {
    PyObject* p = value.ptr();
    // Takes the stored value directly, for float subclasses too, without running a __float__
    // override.
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    const bool text = PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p);
    // bool is a subclass of int, so without this test True would pass as 1.0.
    if (!text && !PyBool_Check(p)) {
        double number = parking([&] { return PyFloat_AsDouble(p); });  // may run __float__ / __index__
        if (number != -1.0 || !PyErr_Occurred()) return number;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();  // an int beyond a double
        // A TypeError is dropped here so that the message below, with the argument's name, takes
        // its place.
        PyErr_Clear();
    }
    throw py::type_error(std::string(name) + " must be a number, not '" + type_name(value) + "'" +
                         (text ? " (convert text with float() first)" : ""));
}

bool is_numpy_bool(py::handle value) {
    // Compares the type's name, which spares this code a dependency on NumPy's headers.
    const std::string_view type = Py_TYPE(value.ptr())->tp_name;
    return type == "numpy.bool" || type == "numpy.bool_";  // NumPy 2 and 1
}

bool bool_arg(py::handle value, const char* name) {
    // True and False are single objects and bool cannot be subclassed, so identity settles the
    // value.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    if (is_numpy_bool(value)) return truth_of(value);
    throw py::type_error(std::string(name) + " must be True or False, not '" + type_name(value) + "'");
}

std::string str_arg(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a str, not '" + type_name(value) + "'");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " must be text that UTF-8 can encode; got a str holding a lone " +
                              "surrogate (decode bytes with errors='replace' or pass plain text)");
    }
    // The explicit size keeps embedded NUL characters, and the copy outlives the str that owns the
    // buffer.
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> optional_str_arg(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    // Repeats the type test of str_arg so that the message can mention None.
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a str or None, not '" + type_name(value) + "'");
    return str_arg(value, name);
}

std::string path_arg(py::handle value, const char* name) {
    // Tested ahead of the converter, whose own TypeError would not name the argument.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !has_attr(value, "__fspath__"))
        throw py::type_error(std::string(name) + " must be str, bytes or os.PathLike, not '" + type_name(value) + "'");
    PyObject* encoded = nullptr;
    if (!parking([&] { return PyUnicode_FSConverter(value.ptr(), &encoded); })) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();  // NUL: "embedded null byte"
        PyErr_Clear();  // a surrogate that no byte escapes
        throw py::value_error(std::string(name) + " must be a path the file system can encode; got a str holding a " +
                              "lone surrogate (pass the path as bytes or as the str os.fsdecode gives)");
    }
    // The converter hands over a new reference; taking it without another increment lets it be
    // released on return.
    auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(bytes);
}

py::str path_str(const std::string& bytes) {
    // Undecodable bytes survive the round trip through path_arg: with UTF-8 on POSIX, byte 0xFF
    // becomes U+DCFF and is encoded back to 0xFF.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace zavo::pyglue
