/*
 * Implements the pinhole calibration model on top of OpenCV: it converts distortion coefficients
 * to and from the dict form and computes the undistortion maps. Rectification reads one state
 * snapshot, builds its result in a local object and publishes it as the last step, so a failed
 * check leaves nothing half stored. Mono input is only undistorted, while stereo input also gets
 * rotations, projections and a baseline.
 */
#include "zavo/calibration/opencv_basic.hpp"

#include <opencv2/calib3d.hpp>

#include <cmath>

#include "dict_access.hpp"
#include "zavo/calibration/registry.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::calibration {

namespace {
// Memory order k1, k2, p1, p2, k3, k4, k5, k6 and the dict's key order.
constexpr const char* kMemoryOrder[8] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"};
constexpr const char* kDictOrder[8] = {"k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"};

// The quiet flag makes checkRange return false instead of throwing, and NaN and infinity both fail
// the range.
bool finite_mat(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e300, 1e300); }
}  // namespace

cv::Mat pinhole_distortion_from_params(const Json& parameters) {
    return detail::coefficient_column(parameters, kMemoryOrder);
}

Json pinhole_params_from_distortion(const cv::Mat& D) {
    return detail::coefficient_records(D, kMemoryOrder, kDictOrder);
}

const std::vector<ControlSpec>& OpenCVBasicCalibration::specs() {
    static const auto& specs = immortal(std::vector<ControlSpec>{
        float_control("rectify_alpha", 0.0, "Rectify alpha", 0.0, 1.0, 0.01),
        canvas_fit_mode_spec(),
    });
    return specs;
}

OpenCVBasicCalibration::OpenCVBasicCalibration(std::optional<double> rectify_alpha,
                                               std::optional<std::string> canvas_fit_mode)
    : Calibration(std::move(canvas_fit_mode)) {
    // Controls are initialised before the override is stored; without a rectify_alpha argument the
    // initialised value stays.
    init_controls();
    if (rectify_alpha) store_control_raw("rectify_alpha", stored_control_value("rectify_alpha", *rectify_alpha));
}

cv::Mat OpenCVBasicCalibration::extract_distortion(const Json& camera) {
    return pinhole_distortion_from_params(detail::lens_parameters(camera));
}

Json OpenCVBasicCalibration::distortion_params(const cv::Mat& D) { return pinhole_params_from_distortion(D); }

void OpenCVBasicCalibration::compute_rectification() {
    // Keeps the snapshot in a local for the whole computation, because g refers into it.
    const auto state_now = state();
    const Geometry& g = state_now->geometry;
    const auto [w, h] = g.loaded_size();
    const cv::Size size(w, h);
    const cv::Mat K_left = g.left.K();
    Rectification next;
    if (!g.is_stereo) {
        // With an identity rotation and K as the left part of P, the maps remove distortion
        // without turning or rescaling the view.
        next.R1 = cv::Mat::eye(3, 3, CV_64F);
        next.P_left = cv::Mat::zeros(3, 4, CV_64F);
        K_left.copyTo(next.P_left(cv::Rect(0, 0, 3, 3)));
        std::tie(next.maps.m1l, next.maps.m2l) = init_undistort_rectify_map(K_left, g.D_left, next.R1, next.P_left, size);
        next.baseline_m = 0.0;
        next.focal_px = next.P_left.at<double>(0, 0);
        set_rectification(std::move(next));
        return;
    }
    if (g.R.empty() || g.T.empty()) throw AssertionError("");
    // OpenCV's rectifier maps left-camera points to right-camera points: x_r = R_cv x_l + T_cv.
    const cv::Mat R_cv = g.R.t();
    // Inverts x_l = R x_r + T, using the transpose as the inverse of a rotation. With R the
    // identity and T = (0.06, 0, 0), T_cv is (-0.06, 0, 0).
    const cv::Mat T_cv = -(R_cv * g.T);
    const cv::Mat K_right = g.right.K();
    // Written as a negated comparison so that a NaN norm is rejected too.
    if (!(cv::norm(g.T) >= 1e-9)) throw RuntimeError("zero baseline \xe2\x80\x94 calibration invalid");
    cv::Mat R1, R2, P1, P2, Q;
    try {
        cv::stereoRectify(K_left, g.D_left, K_right, g.D_right, size, R_cv, T_cv, R1, R2, P1, P2, Q,
                          cv::CALIB_ZERO_DISPARITY, control_double("rectify_alpha"));
    } catch (const cv::Exception& e) {
        throw RuntimeError("stereo rectification failed \xe2\x80\x94 calibration invalid: " + e.err);
    }
    const double fx = P1.at<double>(0, 0);
    if (fx == 0.0) throw RuntimeError("rectified focal length is zero \xe2\x80\x94 calibration invalid");
    if (!finite_mat(P1) || !finite_mat(P2) || !finite_mat(R1) || !finite_mat(R2))
        throw RuntimeError("rectification is not finite \xe2\x80\x94 calibration invalid");
    // OpenCV stores the x shift times the focal length in P2(0, 3): a shift of -0.06 at fx 500
    // gives -30, hence a baseline of 0.06. The division relies on the zero check above. For a
    // vertically arranged pair OpenCV puts the shift in the second row, so this comes out as 0 and
    // is rejected.
    const double baseline = -P2.at<double>(0, 3) / fx;
    if (!std::isfinite(baseline) || std::abs(baseline) < 1e-9)
        throw RuntimeError("zero baseline \xe2\x80\x94 calibration invalid");
    std::tie(next.maps.m1l, next.maps.m2l) = init_undistort_rectify_map(K_left, g.D_left, R1, P1, size);
    std::tie(next.maps.m1r, next.maps.m2r) = init_undistort_rectify_map(K_right, g.D_right, R2, P2, size);
    next.R1 = R1;
    next.R2 = R2;
    next.P_left = P1;
    next.P_right = P2;
    next.Q = Q;
    next.baseline_m = baseline;
    next.focal_px = fx;
    set_rectification(std::move(next));
}

// The optional controls are read first because the constructor takes them; load then receives the
// whole dict.
std::shared_ptr<Calibration> OpenCVBasicCalibration::from_json(const Json& dict) {
    detail::require_object(dict, "the calibration");
    const auto alpha = detail::optional_number(dict, "rectify_alpha");
    auto cal = std::make_shared<OpenCVBasicCalibration>(alpha, detail::optional_fit_mode(dict));
    cal->load(dict);
    return cal;
}

}  // namespace zavo::calibration
