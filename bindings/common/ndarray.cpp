#include "common/ndarray.hpp"

#include <string>
#include <vector>

#include "zavo/common/errors.hpp"

namespace zavo::pyglue {

namespace {

py::dtype dtype_of_depth(int depth) {
    switch (depth) {
        case CV_8U: return py::dtype::of<std::uint8_t>();
        case CV_8S: return py::dtype::of<std::int8_t>();
        case CV_16U: return py::dtype::of<std::uint16_t>();
        case CV_16S: return py::dtype::of<std::int16_t>();
        case CV_32S: return py::dtype::of<std::int32_t>();
        case CV_32F: return py::dtype::of<float>();
        case CV_64F: return py::dtype::of<double>();
        default: throw TypeError("unsupported image depth " + std::to_string(depth));
    }
}

int depth_of_dtype(const py::dtype& dt) {
    if (dt.is(py::dtype::of<std::uint8_t>()) || dt.equal(py::dtype::of<std::uint8_t>())) return CV_8U;
    if (dt.equal(py::dtype::of<std::int8_t>())) return CV_8S;
    if (dt.equal(py::dtype::of<std::uint16_t>())) return CV_16U;
    if (dt.equal(py::dtype::of<std::int16_t>())) return CV_16S;
    if (dt.equal(py::dtype::of<std::int32_t>())) return CV_32S;
    if (dt.equal(py::dtype::of<float>())) return CV_32F;
    if (dt.equal(py::dtype::of<double>())) return CV_64F;
    if (dt.equal(py::dtype("bool"))) return CV_8U;
    throw TypeError("unsupported array dtype " + py::str(dt).cast<std::string>() +
                    " — use uint8, int8, uint16, int16, int32, float32 or float64");
}

}  // namespace

py::object mat_to_array(const cv::Mat& mat) {
    if (mat.empty()) return py::none();
    auto* owner = new cv::Mat(mat);  // shares the pixels, keeps them alive
    py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    const auto elem = static_cast<py::ssize_t>(mat.elemSize1());
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    for (int i = 0; i < mat.dims; ++i) {  // 2-D images, N-D blobs
        shape.push_back(mat.size[i]);
        strides.push_back(static_cast<py::ssize_t>(mat.step[i]));
    }
    if (mat.channels() > 1) {
        shape.push_back(mat.channels());
        strides.push_back(elem);
    }
    return py::array(dtype_of_depth(mat.depth()), shape, strides, owner->data, keep);
}

cv::Mat array_to_mat(const py::array& array) {
    const int ndim = static_cast<int>(array.ndim());
    if (ndim != 2 && ndim != 3) {
        throw ValueError("expected a 2-D (HxW) or 3-D (HxWxC) array, got " + std::to_string(ndim) + " dimensions");
    }
    const int depth = depth_of_dtype(array.dtype());
    const int channels = ndim == 3 ? static_cast<int>(array.shape(2)) : 1;
    if (channels < 1 || channels > CV_CN_MAX) throw ValueError("unsupported channel count " + std::to_string(channels));
    const int rows = static_cast<int>(array.shape(0));
    const int cols = static_cast<int>(array.shape(1));
    const int type = CV_MAKETYPE(depth, channels);
    // Rows may be strided (a half of a side-by-side frame); pixels within a row must be packed.
    const auto item = static_cast<py::ssize_t>(array.itemsize());
    const bool packed_pixels = (ndim == 2 || array.strides(2) == item) && array.strides(1) == item * channels &&
                               array.strides(0) >= item * channels * cols && array.strides(0) % item == 0;
    if (packed_pixels) {
        return cv::Mat(rows, cols, type, const_cast<void*>(array.data()), static_cast<std::size_t>(array.strides(0)));
    }
    py::array copy = py::module_::import("numpy").attr("ascontiguousarray")(array);
    return cv::Mat(rows, cols, type, const_cast<void*>(copy.data())).clone();
}

cv::Mat optional_array_to_mat(const py::handle& obj) {
    if (obj.is_none()) return {};
    return array_to_mat(py::reinterpret_borrow<py::array>(py::array::ensure(obj)));
}

std::string array_text(py::handle value) {
    if (!py::isinstance<py::array>(value)) return py::type::handle_of(value).attr("__name__").cast<std::string>();
    const auto array = py::reinterpret_borrow<py::array>(value);
    std::string shape = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i) shape += ", ";
        shape += std::to_string(array.shape(i));
    }
    if (array.ndim() == 1) shape += ",";
    shape += ")";
    return py::str(array.dtype()).cast<std::string>() + " array of shape " + shape;
}

cv::Mat float_map_from_python(py::handle value, int rows, int cols, const std::string& who, const std::string& what) {
    const std::string expected = who + " must return a 2-D float32 array of " + what + " (" + std::to_string(rows) +
                                 ", " + std::to_string(cols) + "); got ";
    if (!py::isinstance<py::array>(value)) throw TypeError(expected + array_text(value));
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (array.ndim() != 2 || !array.dtype().equal(py::dtype::of<float>())) throw TypeError(expected + array_text(value));
    if (array.shape(0) != rows || array.shape(1) != cols) throw ValueError(expected + array_text(value));
    return array_to_mat(array);
}

}  // namespace zavo::pyglue
