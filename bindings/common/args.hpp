#pragma once
// Python arguments that many bindings take alike: time-outs, strings and file-system paths.
#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

namespace zavo::pyglue {

namespace py = pybind11;

// A time-out in seconds: None, inf and any value beyond the clock's range wait without limit
// (zavo::kForever); a negative value does not wait; NaN is a ValueError and a value that is not a
// number a TypeError, both naming the argument. GIL held.
std::chrono::nanoseconds timeout_arg(py::handle value, const char* name = "timeout");

// A str argument as UTF-8 bytes. A value that is not a str is a TypeError, and a str that UTF-8
// cannot hold (a lone surrogate) a ValueError, both naming the argument and what it takes. GIL held.
std::string str_arg(py::handle value, const char* name);

// A file-system path as the bytes the OS takes: str (surrogate escapes included, as os.fsencode
// does), bytes or an os.PathLike. A NUL byte is ValueError("embedded null byte"); any other type a
// TypeError naming the argument. GIL held.
std::string path_arg(py::handle value, const char* name = "path");
// The way back: a path's bytes as the str os.fsdecode gives (surrogate escapes for bytes that are
// not UTF-8). GIL held.
py::str path_str(const std::string& bytes);

namespace detail_args {
inline int accept_any(PyObject*) { return 1; }
}  // namespace detail_args

// Argument kinds that signatures and type stubs show by their Python type. Each takes any object,
// so the binding's own check (timeout_arg, path_arg, ...) names the argument and what it takes.
#define ZAVO_TYPED_ARG(Name)                                                      \
    class Name : public py::object {                                              \
    public:                                                                       \
        PYBIND11_OBJECT_DEFAULT(Name, py::object, detail_args::accept_any)        \
    };
ZAVO_TYPED_ARG(TimeoutArg)      // float | None, read by timeout_arg
ZAVO_TYPED_ARG(PathArg)         // str | bytes | os.PathLike, read by path_arg
ZAVO_TYPED_ARG(CanvasSizeArg)   // (height, width)
ZAVO_TYPED_ARG(OptionalArray)   // a NumPy array or None, as a result
#undef ZAVO_TYPED_ARG

}  // namespace zavo::pyglue

namespace pybind11::detail {
template <>
struct handle_type_name<zavo::pyglue::TimeoutArg> {
    static constexpr auto name = const_name("float | None");
};
template <>
struct handle_type_name<zavo::pyglue::PathArg> {
    static constexpr auto name = const_name("str | bytes | os.PathLike");
};
template <>
struct handle_type_name<zavo::pyglue::CanvasSizeArg> {
    static constexpr auto name = const_name("tuple[int, int]");
};
template <>
struct handle_type_name<zavo::pyglue::OptionalArray> {
    static constexpr auto name = const_name("numpy.ndarray | None");
};
}  // namespace pybind11::detail
