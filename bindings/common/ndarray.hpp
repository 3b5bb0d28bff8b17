#pragma once
// cv::Mat <-> NumPy without copies.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <string>

namespace zavo::pyglue {

namespace py = pybind11;

// The OpenCV depth of a NumPy element type in native byte order (bool as CV_8U, float16 as
// CV_16F), or -1 when OpenCV has none; and back (TypeError for a depth without one).
int depth_of_dtype(const py::dtype& dt);
py::dtype dtype_of_depth(int depth);
// A NumPy array that views the Mat's pixels and keeps them alive (2-D for one channel,
// 3-D HxWxC otherwise; an N-D Mat such as an NCHW blob keeps its N axes). An empty Mat gives None.
py::object mat_to_array(const cv::Mat& mat);
// A Mat header over the array's memory (no copy) when its pixels are packed within each row
// (rows may be strided, as in a slice of a wider image); a contiguous copy otherwise. The caller keeps the array alive while the Mat is used.
// 2-D arrays give one channel, HxWxC arrays C channels (C <= 4).
cv::Mat array_to_mat(const py::array& array);
// What a value is, for errors: "float64 array of shape (32, 64)", or its type name.
std::string array_text(py::handle value);
// A map a Python extension point returned, as a Mat: a 2-D float32 array of `shape` (rows, columns),
// else TypeError / ValueError "<who> must return a 2-D float32 array of <what> (H, W); got ...".
cv::Mat float_map_from_python(py::handle value, int rows, int cols, const std::string& who, const std::string& what);

}  // namespace zavo::pyglue
