#pragma once
// Conversions shared by the calibration modules: small matrices, remap tables, layouts.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/gil.hpp"
#include "common/ndarray.hpp"
#include "zavo/calibration/calibration.hpp"

namespace zavo::pyglue::calibration {

namespace py = pybind11;

py::object mat_or_none(const cv::Mat& m);

// A 1-D array of a column or row vector.
py::object vector_or_none(const cv::Mat& m);

// A float64 matrix copied from any array-like; `rows` x `cols` when given (0: keep the shape).
cv::Mat float_matrix(py::handle obj, int rows, int cols, const char* what);

// Any array passed in (view when possible); dtypes OpenCV lacks are converted to float64 first.
cv::Mat map_from_array(py::handle obj, py::object& keep);

// Runs a per-pixel map operation of a calibration with the GIL released.
template <class Op>
py::object map_op(py::handle input, Op&& op) {
    py::object keep;
    const cv::Mat in = map_from_array(input, keep);
    return mat_to_array(without_gil([&] { return cv::Mat(op(in)); }));
}

// float(v), by the host's rules (__float__, __index__ or text), inside the parking frame. GIL held.
double float_of(py::handle v);
// Constructor arguments: None or a value of the expected kind.
std::optional<double> optional_float(py::handle v);
std::optional<std::string> optional_str(py::handle v, const char* name);
// An image size (width, height) given to the image_size setter: TypeError unless a pair of ints.
std::pair<int, int> image_size_arg(py::handle v);

// An 8-bit image viewed without a copy, also when it is a column slice of a wider frame (rows
// strided, pixels packed), as the halves of a side-by-side stereo frame are.
cv::Mat image_view(const py::array& arr);

// Finishes the class of a built-in lens model: its kind, descriptors for the first `own` of its
// controls (the rest come from the base), SDK_PARAMS naming every control; then registers it and
// returns the registered class.
py::object register_builtin_model(py::handle cls, const char* kind, const std::vector<zavo::ControlSpec>& specs,
                                  std::size_t own);

py::tuple tables_tuple(const zavo::calibration::RemapTables& t);
zavo::calibration::RemapTables tables_from(py::handle obj);

}  // namespace zavo::pyglue::calibration
