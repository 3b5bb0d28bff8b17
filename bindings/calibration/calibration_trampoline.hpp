#pragma once
// Trampoline through which Python lens models override the hooks of Calibration.
#include <pybind11/pybind11.h>

#include <string>

#include "calibration/calibration_glue.hpp"
#include "common/controls_glue.hpp"
#include "common/json_convert.hpp"
#include "zavo/calibration/calibration.hpp"

namespace zavo::pyglue::calib {

class PyCalibration : public ControlOwnerTrampoline<zavo::calibration::Calibration> {
public:
    using Base = zavo::calibration::Calibration;
    using ControlOwnerTrampoline<Base>::ControlOwnerTrampoline;

    std::string polymorphic_name() const override {
        py::gil_scoped_acquire gil;
        py::handle self = py::detail::get_object_handle(static_cast<const Base*>(this),
                                                        py::detail::get_type_info(typeid(Base)));
        if (!self) throw zavo::RuntimeError("the Python lens model object is gone");
        py::object kind = py::getattr(py::type::handle_of(self), "POLYMORPHIC_NAME", py::none());
        if (!py::isinstance<py::str>(kind))
            throw zavo::TypeError("a lens model must declare POLYMORPHIC_NAME as a str class attribute");
        return kind.cast<std::string>();
    }

    cv::Mat extract_distortion(const Json& camera) override {
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const Base*>(this), "_extract_distortion");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _extract_distortion");
        return float_matrix(override(zavo::pyglue::from_json(camera)), 0, 0, "_extract_distortion result");
    }

    Json distortion_params(const cv::Mat& D) override {
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const Base*>(this), "_distortion_params_dict");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _distortion_params_dict");
        return zavo::pyglue::to_json(override(vector_or_none(D.clone())));
    }

    void compute_rectification() override {
        py::gil_scoped_acquire gil;
        py::function override = py::get_override(static_cast<const Base*>(this), "_compute_rectification");
        if (!override) throw zavo::NotImplementedError("lens model does not implement _compute_rectification");
        override();
    }

    void compute_canvas_remap(int canvas_w, int canvas_h) override {
        PYBIND11_OVERRIDE(void, Base, compute_canvas_remap, canvas_w, canvas_h);
    }

    cv::Mat disparity_to_depth(const cv::Mat& disparity) override {
        {
            py::gil_scoped_acquire gil;
            py::function override = py::get_override(static_cast<const Base*>(this), "disparity_to_depth");
            if (override) return result_mat(override(mat_to_array(disparity)));
        }
        return Base::disparity_to_depth(disparity);
    }

    cv::Mat depth_to_point_cloud(const cv::Mat& depth) override {
        {
            py::gil_scoped_acquire gil;
            py::function override = py::get_override(static_cast<const Base*>(this), "depth_to_point_cloud");
            if (override) return result_mat(override(mat_to_array(depth)));
        }
        return Base::depth_to_point_cloud(depth);
    }

private:
    static cv::Mat result_mat(py::object obj) {
        py::array arr = py::module_::import("numpy").attr("ascontiguousarray")(obj);
        return array_to_mat(arr).clone();
    }
};

}  // namespace zavo::pyglue::calib
