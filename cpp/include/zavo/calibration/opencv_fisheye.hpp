#pragma once
// Kannala-Brandt fisheye lens model, rectified onto longitude/latitude (ERP) canvases.
//
// Canvas angles: column u of W has azimuth (u/W - 0.5) * hfov, row v of H has elevation
// (0.5 - v/H) * vfov; the ray of (theta, phi) in the rectified-left frame (X along the baseline,
// Y down, Z forward) is (sin t cos p, -sin p, cos t cos p). Depth is slant range along that ray.
#include <mutex>
#include <optional>

#include "zavo/calibration/calibration.hpp"

namespace zavo::calibration {

inline const char* const kOpenCVFisheyeKind = "LENSMODEL_OPENCV_FISHEYE";
inline const char* const kFisheyeMonoMessage =
    "OpenCVFisheyeCalibration does not support mono yet \xe2\x80\x94 fisheye rectification needs the baseline "
    "geometry. Mono fisheye cameras can register a calibration kind that overrides _compute_rectification with a "
    "single-eye ERP undistort.";

class OpenCVFisheyeCalibration : public Calibration {
public:
    // Field-of-view values are stored unclamped.
    OpenCVFisheyeCalibration(std::optional<double> horizontal_fov_rad = std::nullopt,
                             std::optional<double> vertical_fov_rad = std::nullopt,
                             std::optional<std::string> canvas_fit_mode = std::nullopt);

    static const std::vector<ControlSpec>& specs();
    const std::vector<ControlSpec>& control_specs() const override { return specs(); }
    std::string polymorphic_name() const override { return kOpenCVFisheyeKind; }

    cv::Mat extract_distortion(const Json& camera) override;
    Json distortion_params(const cv::Mat& D) override;
    void compute_rectification() override;
    RemapTables build_erp_maps(int out_w, int out_h) const;
    RemapTables build_erp_maps(int out_w, int out_h, const cv::Mat& R_rect_left, const cv::Mat& R_rect_right) const;
    void compute_canvas_remap(int canvas_w, int canvas_h) override;
    cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px) override;
    cv::Mat depth_to_point_cloud(const cv::Mat& range_m) override;

    double horizontal_fov_rad() const { return control_double("horizontal_fov_rad"); }
    double vertical_fov_rad() const { return control_double("vertical_fov_rad"); }

    // Point-cloud direction cache (one grid size at a time), built from the live fields of view.
    struct PointCloudGrid {
        std::optional<std::pair<int, int>> size;  // (H, W)
        cv::Mat uu, vv, zz;
    };
    PointCloudGrid point_cloud_grid() const;

    static std::shared_ptr<Calibration> from_json(const Json& dict);

private:
    mutable std::mutex pc_mutex_;  // guards pc_; held while a grid is built, never around Python
    PointCloudGrid pc_;
};

cv::Mat fisheye_distortion_from_params(const Json& parameters);
Json fisheye_params_from_distortion(const cv::Mat& D);

// Slant range of a disparity map on an ERP canvas; 0.0 wherever the range is not finite and positive.
// `disparity` is any single-channel real Mat.
cv::Mat fisheye_range_from_disparity(const cv::Mat& disparity, double hfov, double vfov, double baseline_m);

}  // namespace zavo::calibration
