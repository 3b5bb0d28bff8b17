/*
 * Carries virtual calls from the C++ calibration core to the methods of a Python lens model. The
 * hooks look up a Python override by name, hand it converted arguments and turn its result back
 * into a cv::Mat or Json while the GIL is still held. The kind and the three lens hooks have no
 * C++ fallback, so they throw when the Python side lacks them. The canvas and per-pixel operations
 * run the Base version instead.
 */
#include "calibration/_glue/calibration_trampoline.hpp"

#include <pybind11/numpy.h>

#include <optional>

#include "calibration/_glue/calibration_glue.hpp"
#include "common/gil.hpp"
#include "common/json_convert.hpp"
#include "common/ndarray.hpp"
#include "common/trampoline.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::calibration {

std::string CalibrationTrampoline::polymorphic_name() const {
    return with_gil([&] {
        py::handle self = python_self<Base>(this);
        if (!self) throw zavo::RuntimeError("the Python lens model object is gone");
        // The name is read from the object's class, so a value set on the instance alone is not
        // seen.
        py::object kind = attr_of(py::type::handle_of(self), "POLYMORPHIC_NAME", py::none());
        if (!py::isinstance<py::str>(kind))
            throw zavo::TypeError("a lens model must declare POLYMORPHIC_NAME as a str class attribute");
        return kind.cast<std::string>();
    });
}

cv::Mat CalibrationTrampoline::extract_distortion(const Json& camera) {
    return with_gil([&] {
        py::function override = python_override<Base>(this, "_extract_distortion");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _extract_distortion");
        return float_matrix(call_python(override, zavo::pyglue::from_json(camera)), 0, 0, "_extract_distortion result");
    });
}

Json CalibrationTrampoline::distortion_params(const cv::Mat& D) {
    return with_gil([&] {
        py::function override = python_override<Base>(this, "_distortion_params_dict");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _distortion_params_dict");
        // The hook receives an array made from a clone, so writing to it in Python cannot change
        // the caller's D.
        return zavo::pyglue::to_json(call_python(override, vector_or_none(D.clone())));
    });
}

void CalibrationTrampoline::compute_rectification() {
    with_gil([&] {
        py::function override = python_override<Base>(this, "_compute_rectification");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _compute_rectification");
        call_python(override);
    });
}

void CalibrationTrampoline::compute_canvas_remap(int canvas_w, int canvas_h) {
    // The fallback names Base explicitly; an unqualified call would dispatch virtually and land
    // here again.
    override_or<void>(this, "compute_canvas_remap", [&] { Base::compute_canvas_remap(canvas_w, canvas_h); }, canvas_w,
                      canvas_h);
}

cv::Mat CalibrationTrampoline::disparity_to_depth(const cv::Mat& disparity) {
    return map_override("disparity_to_depth", disparity, [&] { return Base::disparity_to_depth(disparity); });
}

cv::Mat CalibrationTrampoline::depth_to_point_cloud(const cv::Mat& depth) {
    return map_override("depth_to_point_cloud", depth, [&] { return Base::depth_to_point_cloud(depth); });
}

cv::Mat CalibrationTrampoline::map_override(const char* name, const cv::Mat& in,
                                            const std::function<cv::Mat()>& fallback) {
    auto out = with_gil([&]() -> std::optional<cv::Mat> {
        py::function override = python_override<Base>(this, name);
        if (!override) return std::nullopt;
        py::array arr = call_python(module_attr("numpy", "ascontiguousarray"), call_python(override, mat_to_array(in)));

        // The clone gives the result its own pixels, because arr is released when this lambda
        // returns.
        return array_to_mat(arr).clone();
    });
    // An empty optional means that no override exists, and the fallback then runs outside the
    // with_gil scope above.
    return out ? *out : fallback();
}

}  // namespace zavo::pyglue::calibration
