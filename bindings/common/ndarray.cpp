/*
 * Converts between cv::Mat and NumPy arrays, sharing pixel memory wherever the layout allows it.
 * One depth table serves both directions: outgoing Mats take their dtype from it, and incoming
 * arrays are checked against it before a header is built over their memory. An outgoing array owns
 * a Mat header that keeps the pixels alive, whereas an incoming Mat may merely borrow the array's
 * buffer, so the array has to outlive it. Maps returned from Python pass stricter dtype and shape
 * checks, then take the same incoming path.
 */
#include "common/ndarray.hpp"

#include <bit>
#include <string>
#include <vector>

#include "common/glue.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue {

namespace {

// The one table between OpenCV depths and NumPy element types (kind, item size, NumPy type number).
struct DepthEntry {
    int depth;
    char kind;
    int itemsize;
    int typenum;
};
// Both directions search this table linearly and take the first match, so each depth and each pair
// of kind and item size must stay unique.
constexpr DepthEntry kDepths[] = {
    {CV_8U, 'u', 1, 2},  {CV_8S, 'i', 1, 1},  {CV_16U, 'u', 2, 4},  {CV_16S, 'i', 2, 3},
    {CV_32S, 'i', 4, 5}, {CV_16F, 'f', 2, 23}, {CV_32F, 'f', 4, 11}, {CV_64F, 'f', 8, 12},
};

// '|' marks types for which byte order has no meaning, such as uint8. On a little-endian host '<'
// passes and '>' does not.
bool native_order(char order) {
    return order == '=' || order == '|' || order == (std::endian::native == std::endian::little ? '<' : '>');
}

}  // namespace

py::dtype dtype_of_depth(int depth) {
    for (const auto& e : kDepths) {
        if (e.depth == depth) return py::dtype(e.typenum);
    }
    throw TypeError("unsupported image depth " + std::to_string(depth));
}

int depth_of_dtype(const py::dtype& dt) {
    if (!native_order(dt.byteorder())) return -1;
    const char kind = dt.kind();
    const auto itemsize = dt.itemsize();
    // NumPy's bool has kind 'b', which the table lacks. The way back gives uint8, not bool.
    if (kind == 'b' && itemsize == 1) return CV_8U;
    for (const auto& e : kDepths) {
        if (e.kind == kind && e.itemsize == itemsize) return e.depth;
    }
    return -1;
}

py::object mat_to_array(const cv::Mat& mat) {
    if (mat.empty()) return py::none();
    auto* owner = new cv::Mat(mat);  // shares the pixels, keeps them alive
    py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    const auto elem = static_cast<py::ssize_t>(mat.elemSize1());
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    for (int i = 0; i < mat.dims; ++i) {  // 2-D images, N-D blobs
        shape.push_back(mat.size[i]);
        // Mat steps are in bytes, as NumPy strides are, so the row padding of a cropped Mat
        // carries over unchanged.
        strides.push_back(static_cast<py::ssize_t>(mat.step[i]));
    }
    // Channels become the last axis: a continuous 480x640 CV_8UC3 Mat gives shape (480, 640, 3)
    // and strides (1920, 3, 1).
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
    // float16 has a depth in the table for outgoing Mats, but is refused as input.
    if (depth < 0 || depth == CV_16F)
        throw TypeError("unsupported array dtype " + py::str(array.dtype()).cast<std::string>() +
                        " — use uint8, int8, uint16, int16, int32, float32 or float64");
    const int channels = ndim == 3 ? static_cast<int>(array.shape(2)) : 1;
    if (channels < 1 || channels > CV_CN_MAX) throw ValueError("unsupported channel count " + std::to_string(channels));
    const int rows = static_cast<int>(array.shape(0));
    const int cols = static_cast<int>(array.shape(1));
    const int type = CV_MAKETYPE(depth, channels);
    // Rows may be strided (a half of a side-by-side frame); pixels within a row must be packed.
    const auto item = static_cast<py::ssize_t>(array.itemsize());
    // The left half of a 1280-pixel-wide uint8 BGR frame has strides (3840, 3, 1): 3 equals 1 * 3
    // and 3840 is at least 3 * 640, so it is viewed in place. A mirrored array has a negative
    // stride and is copied.
    const bool packed_pixels = (ndim == 2 || array.strides(2) == item) && array.strides(1) == item * channels &&
                               array.strides(0) >= item * channels * cols && array.strides(0) % item == 0;
    if (packed_pixels) {
        return cv::Mat(rows, cols, type, const_cast<void*>(array.data()), static_cast<std::size_t>(array.strides(0)));
    }
    py::array copy = call_python(module_attr("numpy", "ascontiguousarray"), array);
    // The clone owns its pixels; a header over copy's buffer could dangle once copy is released on
    // return.
    return cv::Mat(rows, cols, type, const_cast<void*>(copy.data())).clone();
}

std::string array_text(py::handle value) {
    if (!py::isinstance<py::array>(value)) return type_name(value);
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
    // A wrong rank or dtype is a TypeError above; a float32 map of the wrong size is a ValueError.
    // The Mat returned below may view value's memory, so the caller must keep value alive.
    if (array.shape(0) != rows || array.shape(1) != cols) throw ValueError(expected + array_text(value));
    return array_to_mat(array);
}

}  // namespace zavo::pyglue
