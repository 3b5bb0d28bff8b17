#pragma once
// Trampoline through which Python lens models override the hooks of Calibration.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "common/controls_glue.hpp"
#include "zavo/calibration/calibration.hpp"

namespace zavo::pyglue::calibration {

class CalibrationTrampoline : public ControlOwnerTrampoline<zavo::calibration::Calibration> {
public:
    using Base = zavo::calibration::Calibration;
    using ControlOwnerTrampoline<Base>::ControlOwnerTrampoline;

    std::string polymorphic_name() const override;
    cv::Mat extract_distortion(const Json& camera) override;
    Json distortion_params(const cv::Mat& D) override;
    void compute_rectification() override;
    void compute_canvas_remap(int canvas_w, int canvas_h) override;
    cv::Mat disparity_to_depth(const cv::Mat& disparity) override;
    cv::Mat depth_to_point_cloud(const cv::Mat& depth) override;

private:
    // The Python override `name` of a per-pixel map operation on `in`, or `fallback` without one.
    cv::Mat map_override(const char* name, const cv::Mat& in, const std::function<cv::Mat()>& fallback);
};

}  // namespace zavo::pyglue::calibration
