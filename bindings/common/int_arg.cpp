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

}  // namespace zavo::pyglue
