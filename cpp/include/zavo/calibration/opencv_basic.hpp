#pragma once
// Pinhole lens model with OpenCV's eight-coefficient rational distortion, stereo-rectified with
// OpenCV's rectifier into row-aligned pinhole views.
#include <optional>

#include "zavo/calibration/calibration.hpp"

namespace zavo::calibration {

inline const char* const kOpenCVBasicKind = "LENSMODEL_OPENCV8";

class OpenCVBasicCalibration : public Calibration {
public:
    // rectify_alpha is stored unclamped (-1.0 selects the rectifier's default scaling).
    explicit OpenCVBasicCalibration(std::optional<double> rectify_alpha = std::nullopt,
                                    std::optional<std::string> canvas_fit_mode = std::nullopt);

    static const std::vector<ControlSpec>& specs();
    const std::vector<ControlSpec>& control_specs() const override { return specs(); }
    std::string polymorphic_name() const override { return kOpenCVBasicKind; }

    cv::Mat extract_distortion(const Json& camera) override;
    Json distortion_params(const cv::Mat& D) override;
    void compute_rectification() override;
    // -1: OpenCV's default scaling.
    std::optional<double> control_marker(const std::string& name) const override {
        return name == "rectify_alpha" ? std::optional<double>(-1.0) : std::nullopt;
    }

    static std::shared_ptr<Calibration> from_json(const Json& dict);
};

// Coefficient order in memory: k1, k2, p1, p2, k3, k4, k5, k6; in the dict: k1..k6, p1, p2.
cv::Mat pinhole_distortion_from_params(const Json& parameters);
Json pinhole_params_from_distortion(const cv::Mat& D);

}  // namespace zavo::calibration
