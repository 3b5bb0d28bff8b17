#include "common/args.hpp"

#include <cmath>
#include <cstring>

#include "common/glue.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::pyglue {

std::chrono::nanoseconds timeout_arg(py::handle value, const char* name) {
    if (value.is_none()) return kForever;
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(value.ptr())) {
            PyErr_Clear();  // an int beyond a double: far beyond the clock either way
            return PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) == 1 ? kForever
                                                                                          : std::chrono::nanoseconds(0);
        }
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a number of seconds or None, not '" + type_name(value) + "'");
    }
    if (std::isnan(seconds)) throw py::value_error(std::string(name) + " must be a number of seconds or None, not nan");
    return seconds_to_timeout(seconds);
}

std::string path_arg(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__"))
        throw py::type_error(std::string(name) + " must be str, bytes or os.PathLike, not '" + type_name(value) + "'");
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(value.ptr(), &encoded)) throw py::error_already_set();  // NUL: "embedded null byte"
    auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(bytes);
}

py::str path_str(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace zavo::pyglue
