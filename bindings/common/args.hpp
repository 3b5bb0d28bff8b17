#pragma once
// Python arguments that many bindings take alike: time-outs, numbers, flags, strings and paths.
// One rule per kind: integers are read by int_arg (int_arg.hpp); a float takes any real number but
// a str, bytes or bool; a flag takes only a bool; a str is text UTF-8 can hold.
#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>

namespace zavo::pyglue {

namespace py = pybind11;

// A time-out in seconds: None, inf and any value beyond the clock's range wait without limit
// (zavo::kForever); a negative value does not wait; NaN is a ValueError and a value that is not a
// number a TypeError, both naming the argument. GIL held.
std::chrono::nanoseconds timeout_arg(py::handle value, const char* name = "timeout");

// A real number as a double: int, float, NumPy numbers and any object with __float__ or __index__.
// A str or bytes (strings are not numbers), a bool, or any other value is a TypeError naming the
// argument. NaN and infinities pass: the caller checks the range. GIL held.
double float_arg(py::handle value, const char* name);

// A flag: True or False (a NumPy bool too). A number, NaN, None or any other value is a TypeError
// naming the argument. GIL held.
bool bool_arg(py::handle value, const char* name);
bool is_numpy_bool(py::handle value);

// None, or what str_arg reads. GIL held.
std::optional<std::string> optional_str_arg(py::handle value, const char* name);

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

}  // namespace zavo::pyglue

// A py::object that signatures and type stubs show as `display` (a Python type expression). It
// takes any object, so the binding's own check (timeout_arg, path_arg, ...) still names the
// argument and what it takes. Used at global scope, in a header or a module's source.
#define ZAVO_TYPED_OBJECT(Name, display)                                                     \
    namespace zavo::pyglue {                                                                 \
    class Name : public pybind11::object {                                                   \
    public:                                                                                  \
        PYBIND11_OBJECT_DEFAULT(Name, pybind11::object, detail_args::accept_any)             \
    };                                                                                       \
    }                                                                                        \
    template <>                                                                              \
    struct pybind11::detail::handle_type_name<zavo::pyglue::Name> {                          \
        static constexpr auto name = pybind11::detail::const_name(display);                  \
    };

ZAVO_TYPED_OBJECT(TimeoutArg, "float | None")                  // read by timeout_arg
ZAVO_TYPED_OBJECT(PathArg, "str | bytes | os.PathLike")        // read by path_arg
ZAVO_TYPED_OBJECT(CanvasSizeArg, "tuple[int, int]")            // (height, width)
ZAVO_TYPED_OBJECT(OptionalArray, "numpy.ndarray | None")       // an image or map result, or None
ZAVO_TYPED_OBJECT(BoolArg, "bool")                             // read by bool_arg
ZAVO_TYPED_OBJECT(IntArg, "int")                               // read by int_arg
ZAVO_TYPED_OBJECT(FloatArg, "float")                           // read by float_arg
ZAVO_TYPED_OBJECT(StrArg, "str")                               // read by str_arg
// Shared by more than one area.
ZAVO_TYPED_OBJECT(OptionalInt, "int | None")
ZAVO_TYPED_OBJECT(OptionalFloat, "float | None")
ZAVO_TYPED_OBJECT(OptionalStr, "str | None")
ZAVO_TYPED_OBJECT(BytesArg, "bytes")
ZAVO_TYPED_OBJECT(OptionalPathArg, "str | bytes | os.PathLike | None")
ZAVO_TYPED_OBJECT(JsonDict, "dict[str, typing.Any]")
ZAVO_TYPED_OBJECT(OptionalJsonDict, "dict[str, typing.Any] | None")
ZAVO_TYPED_OBJECT(OptionalCalibration, "zavo_camera_sdk.calibration.base.Calibration | None")
ZAVO_TYPED_OBJECT(OptionalCameraInfo, "zavo_camera_sdk.sources.types.CameraInfo | None")
ZAVO_TYPED_OBJECT(CameraControlList, "list[zavo_camera_sdk.cameras.camera_spec.CameraControl]")
ZAVO_TYPED_OBJECT(CaptureModeResult, "zavo_camera_sdk.cameras.camera_spec.CaptureMode")
ZAVO_TYPED_OBJECT(SourceArg, "zavo_camera_sdk.sources.base.FrameSource | str | bytes | os.PathLike | None")
