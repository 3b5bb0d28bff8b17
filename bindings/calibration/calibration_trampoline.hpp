/*
 * Lets a Python subclass of Calibration stand in wherever the C++ core calls a virtual hook.
 * Arguments are converted to Python objects, the override is called under the GIL, and its result
 * is converted back before the lock is released. Hooks that define a lens model throw when no
 * override is found, while the canvas and depth operations continue with the Base implementation.
 * The two per-pixel operations share map_override.
 */
#pragma once
// Trampoline through which Python lens models override the hooks of Calibration.
#include <pybind11/pybind11.h>

#include <string>

#include "calibration/calibration_glue.hpp"
#include "common/controls_glue.hpp"
#include "common/json_convert.hpp"
#include "common/trampoline.hpp"
#include "zavo/calibration/calibration.hpp"

namespace zavo::pyglue::calib {

class CalibrationTrampoline : public ControlOwnerTrampoline<zavo::calibration::Calibration> {
public:
    using Base = zavo::calibration::Calibration;
    using ControlOwnerTrampoline<Base>::ControlOwnerTrampoline;

    std::string polymorphic_name() const override {
        return with_gil([&] {
            py::handle self = python_self<Base>(this);
            // The C++ object can still be called when its Python half no longer exists; without
            // this test the type lookup below would work on a null handle.
            if (!self) throw zavo::RuntimeError("the Python lens model object is gone");
            py::object kind = py::getattr(py::type::handle_of(self), "POLYMORPHIC_NAME", py::none());
            if (!py::isinstance<py::str>(kind))
                throw zavo::TypeError("a lens model must declare POLYMORPHIC_NAME as a str class attribute");
            return kind.cast<std::string>();
        });
    }

    cv::Mat extract_distortion(const Json& camera) override {
        return with_gil([&] {
            py::function override = python_override<Base>(this, "_extract_distortion");
            if (!override) throw zavo::NotImplementedError("lens model does not implement _extract_distortion");
            // Zero rows and columns accept any shape, so the number of distortion coefficients is
            // left to the lens model.
            return float_matrix(call_python(override, zavo::pyglue::from_json(camera)), 0, 0, "_extract_distortion result");
        });
    }

    Json distortion_params(const cv::Mat& D) override {
        return with_gil([&] {
            py::function override = python_override<Base>(this, "_distortion_params_dict");
            if (!override) throw zavo::NotImplementedError("lens model does not implement _distortion_params_dict");
            // The clone keeps the Python hook from writing into the matrix that the caller passed
            // as const.
            return zavo::pyglue::to_json(call_python(override, vector_or_none(D.clone())));
        });
    }

    void compute_rectification() override {
        with_gil([&] {
            py::function override = python_override<Base>(this, "_compute_rectification");
            if (!override) throw zavo::NotImplementedError("lens model does not implement _compute_rectification");
            call_python(override);
        });
    }

    void compute_canvas_remap(int canvas_w, int canvas_h) override {
        // Base:: turns off virtual dispatch; without it the fallback would call this method again
        // without end.
        override_or<void>(this, "compute_canvas_remap", [&] { Base::compute_canvas_remap(canvas_w, canvas_h); },
                          canvas_w, canvas_h);
    }

    cv::Mat disparity_to_depth(const cv::Mat& disparity) override {
        return map_override(this, "disparity_to_depth", disparity, [&] { return Base::disparity_to_depth(disparity); });
    }

    cv::Mat depth_to_point_cloud(const cv::Mat& depth) override {
        return map_override(this, "depth_to_point_cloud", depth, [&] { return Base::depth_to_point_cloud(depth); });
    }

private:
    template <class Fallback>
    cv::Mat map_override(const Base* self, const char* name, const cv::Mat& in, Fallback&& fallback) {
        // The optional separates "no override" from an override that returned an empty map; only
        // the former leads to the fallback.
        auto out = with_gil([&]() -> std::optional<cv::Mat> {
            py::function override = python_override<Base>(self, name);
            if (!override) return std::nullopt;
            // An override may return a strided view or a list; ascontiguousarray packs either into
            // one C-ordered block before the conversion to cv::Mat.
            py::array arr = py::module_::import("numpy").attr("ascontiguousarray")(call_python(override, mat_to_array(in)));
            // Copied while arr is alive, so the returned matrix does not depend on memory owned by
            // Python.
            return array_to_mat(arr).clone();
        });
        return out ? *out : fallback();
    }
};

}  // namespace zavo::pyglue::calib
