#pragma once
// Python numbers to C++ integers with errors that name what was converted, in place of
// pybind11's "Unable to cast Python instance ..." text:
//     cfg.width = int_arg<int>(width, "MkvRecorder.width");
// takes an int, a NumPy integer, any object with __index__, and a float (truncated, as int() does).
// A str or bytes (strings are not numbers), a bool, and a value int() refuses raise TypeError or
// ValueError naming `what`; a result that does not fit T raises OverflowError naming `what`.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "common/gil.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// Raises OverflowError "<what> out of range: <value> does not fit between <lo> and <hi>".
[[noreturn]] void raise_int_overflow(const std::string& what, py::handle value, long long lo, unsigned long long hi);
// Raises TypeError for a bool, a str or bytes; with int()'s error pending, raises it again naming `what`.
[[noreturn]] void raise_int_refused(const std::string& what, py::handle value);

// int(value) as a T; OverflowError naming `what` when it does not fit.
template <class T>
T int_arg(py::handle value, const std::string& what) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "int_arg converts to integer types");
    if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr()))
        raise_int_refused(what, value);
    // int() may run __index__ / __int__ / __trunc__.
    py::object number = py::reinterpret_steal<py::object>(parking([&] { return PyNumber_Long(value.ptr()); }));
    if (!number) raise_int_refused(what, value);
    constexpr long long lo = std::is_signed_v<T> ? static_cast<long long>(std::numeric_limits<T>::min()) : 0;
    constexpr unsigned long long hi = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v >= lo && (v < 0 || static_cast<unsigned long long>(v) <= hi)) return static_cast<T>(v);
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long long)) {
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(number.ptr());
            if (!PyErr_Occurred()) return static_cast<T>(u);
            PyErr_Clear();
        }
    }
    raise_int_overflow(what, number, lo, hi);
}

}  // namespace zavo::pyglue
