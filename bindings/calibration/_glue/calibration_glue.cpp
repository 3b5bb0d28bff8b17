/*
 * Converts calibration data between Python and the core: matrices, remap tables, images and
 * optional scalars. Absence maps both ways, with None standing for an empty cv::Mat or optional.
 * Input converters check the shape or type first and raise an error that says what was expected.
 * Some results own their data, while others may share the array's memory, so the caller has to
 * keep the array alive for those. The functions hold no state of their own and need the GIL.
 */
#include "calibration/_glue/calibration_glue.hpp"

#include "common/args.hpp"
#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::calibration {

py::object mat_or_none(const cv::Mat& m) { return m.empty() ? py::none() : mat_to_array(m); }

// Flattens either orientation: a 1x5 and a 5x1 matrix both give shape (5,).
py::object vector_or_none(const cv::Mat& m) {
    if (m.empty()) return py::none();
    return call_method(mat_to_array(m), "reshape", -1);
}

// With rows above 0 only the number of values is checked, so nine values in a flat list pass as
// 3x3, filled row by row. With rows at 0 the input decides: a 2-D array keeps its shape, and any
// other becomes an n x 1 column.
cv::Mat float_matrix(py::handle obj, int rows, int cols, const char* what) {
    if (obj.is_none()) return {};
    py::array arr = call_python(module_attr("numpy", "asarray"), obj, "float64");
    arr = call_python(module_attr("numpy", "ascontiguousarray"), arr);
    const auto n = static_cast<int>(arr.size());
    if (rows > 0 && n != rows * cols)
        throw zavo::ValueError(std::string(what) + " must hold " + std::to_string(rows) + "x" + std::to_string(cols) +
                               " values, got " + std::to_string(n));
    if (rows == 0) {
        if (arr.ndim() == 2) {
            rows = static_cast<int>(arr.shape(0));
            cols = static_cast<int>(arr.shape(1));
        } else {
            rows = n;
            cols = 1;
        }
    }
    // The header only borrows the array's buffer, and arr is released on return, so the clone is
    // what the caller can keep.
    return cv::Mat(rows, cols, CV_64F, const_cast<void*>(arr.data())).clone();
}

// keep receives the array the map is built from, which may be a converted copy that nobody else
// references. The caller holds it for as long as it uses the map.
cv::Mat map_from_array(py::handle obj, py::object& keep) {
    py::array arr = call_python(module_attr("numpy", "asarray"), obj);
    const int depth = depth_of_dtype(arr.dtype());
    // Half floats and dtypes without a matching OpenCV depth are widened to float64; the others
    // keep their type.
    if (depth < 0 || depth == CV_16F) arr = call_method(arr, "astype", "float64");
    if (arr.ndim() != 2)
        throw zavo::ValueError("expected a 2-D (height x width) map, got " + std::to_string(arr.ndim()) + " dimensions");
    keep = arr;
    return array_to_mat(arr);
}

double float_of(py::handle v) {
    // Holds a reference of its own, since the conversion may run Python code such as __float__.
    const auto value = py::reinterpret_borrow<py::object>(v);
    return parking([&] { return py::float_(value).cast<double>(); });  // float() rules
}

std::optional<double> optional_float(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return float_of(v);
}

// Nothing is converted: 5 raises TypeError and does not become "5".
std::optional<std::string> optional_str(py::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    if (!py::isinstance<py::str>(v))
        throw zavo::TypeError(std::string(name) + " must be a str or None, got " +
                              type_name(v));
    return str_arg(v, name);
}

std::pair<int, int> image_size_arg(py::handle v) {
    // The type is tested before the length, so an object without len() gets the message below and
    // not Python's own error.
    const bool pair = (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) && py::len(v) == 2;
    if (!pair)
        throw zavo::TypeError("image_size must be a (width, height) pair of ints, got " +
                              (v.is_none() ? std::string("None") : type_name(v)));
    const py::sequence size = py::reinterpret_borrow<py::sequence>(v);
    return {int_arg<int>(size[0], "image_size: width"), int_arg<int>(size[1], "image_size: height")};
}

cv::Mat image_view(const py::array& arr) {
    // Wraps interleaved uint8 pixels without copying, even when rows have gaps: a 100-pixel-wide
    // crop of a 640-pixel BGR image has a row stride of 1920, at least the 300 needed. A flipped
    // view has a negative stride and takes the path below.
    if (arr.ndim() == 3 && arr.itemsize() == 1 && arr.dtype().kind() == 'u' && arr.strides(2) == 1 &&
        arr.strides(1) == arr.shape(2) && arr.strides(0) >= arr.shape(1) * arr.shape(2) && arr.shape(2) <= 4) {
        return cv::Mat(static_cast<int>(arr.shape(0)), static_cast<int>(arr.shape(1)),
                       CV_8UC(static_cast<int>(arr.shape(2))), const_cast<void*>(arr.data()),
                       static_cast<std::size_t>(arr.strides(0)));
    }
    // Another dtype would be refused after the conversion anyway; say at once what an eye takes.
    if (arr.dtype().kind() != 'u' || arr.itemsize() != 1)
        throw zavo::ValueError("eyes must be 8-bit BGR images (height x width x 3, uint8); got " + array_text(arr));
    return array_to_mat(arr);
}

// own counts the leading specs that belong to this class and must not exceed their number. With 5
// specs and own = 2, two become controls, while SDK_PARAMS names all five.
py::object register_builtin_model(py::handle cls, const char* kind, const std::vector<zavo::ControlSpec>& specs,
                                  std::size_t own) {
    cls.attr("POLYMORPHIC_NAME") = kind;
    expose_controls(cls, {specs.begin(), specs.begin() + static_cast<std::ptrdiff_t>(own)});
    py::list params;
    for (const auto& spec : specs) params.append(py::str(spec.name));
    cls.attr("SDK_PARAMS") = py::tuple(params);
    return call_python(module_attr("zavo_camera_sdk.calibration.base", "register_calibration"), cls);
}

py::tuple tables_tuple(const zavo::calibration::RemapTables& t) {
    return py::make_tuple(mat_or_none(t.m1l), mat_or_none(t.m2l), mat_or_none(t.m1r), mat_or_none(t.m2r));
}

// The inverse of tables_tuple: None gives four empty tables, and a None item leaves just that one
// empty.
zavo::calibration::RemapTables tables_from(py::handle obj) {
    zavo::calibration::RemapTables t;
    if (obj.is_none()) return t;
    const auto given = py::reinterpret_borrow<py::object>(obj);
    py::tuple items = parking([&] { return py::tuple(given); });
    if (items.size() != 4) throw zavo::ValueError("remap tables must be a tuple (m1l, m2l, m1r, m2r)");
    // The order must match the one in tables_tuple, or a round trip would swap tables.
    cv::Mat* out[4] = {&t.m1l, &t.m2l, &t.m1r, &t.m2r};
    for (std::size_t i = 0; i < 4; ++i) {
        if (items[i].is_none()) continue;
        py::array arr = call_python(module_attr("numpy", "ascontiguousarray"), py::object(items[i]));

        *out[i] = array_to_mat(arr).clone();
    }
    return t;
}

}  // namespace zavo::pyglue::calibration
