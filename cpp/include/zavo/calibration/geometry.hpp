#pragma once
// State of a calibration: the loaded geometry, the rectification and the canvas.
#include <opencv2/core.hpp>

#include <optional>
#include <utility>

#include "zavo/calibration/canvas_layout.hpp"

namespace zavo::calibration {

// One eye's intrinsics as the dict stores them; K = [[f, 0, cx], [0, f*ar, cy], [0, 0, 1]].
struct EyeIntrinsics {
    double f = 0.0;
    double ar = 1.0;
    double cx = 0.0;
    double cy = 0.0;

    cv::Mat K() const;  // new 3x3 CV_64F
    static EyeIntrinsics from_K(const cv::Mat& K);
    bool finite() const;
};

struct Geometry {
    std::optional<std::pair<int, int>> image_size;  // (width, height)
    bool is_stereo = false;
    EyeIntrinsics left, right;
    cv::Mat D_left, D_right;  // 1-D CV_64F (N x 1), empty when not loaded
    // Right camera's pose in the left camera's frame: x_left = R * x_right + T.
    cv::Vec3d rvec;
    cv::Mat R;  // 3x3 CV_64F, Rodrigues(rvec); empty for one eye
    cv::Mat T;  // 3x1 CV_64F, metres; empty for one eye

    // image_size; AssertionError while none is loaded.
    std::pair<int, int> loaded_size() const;
};

// Remap tables of both eyes, MAP_TYPE pairs; the right pair is empty for one eye.
struct RemapTables {
    cv::Mat m1l, m2l, m1r, m2r;
    bool has_left() const { return !m1l.empty(); }
};

struct Rectification {
    RemapTables maps;
    cv::Mat R1, R2;            // 3x3, empty for None
    cv::Mat P_left, P_right;   // 3x4, empty for None
    cv::Mat Q;                 // 4x4, empty for None
    double baseline_m = 0.0;
    double focal_px = 0.0;
    // Fisheye rectified frames (rows e1, e2, e3); empty for other models.
    cv::Mat R_rect_left, R_rect_right;
};

struct CanvasState {
    std::optional<CanvasLayout> layout;
    cv::Mat P_left_canvas, P_right_canvas;  // 3x4 or empty
    RemapTables maps;
    cv::Mat buf_l, buf_r;  // canvas_h x canvas_w, CV_8UC3
    double focal_canvas_px = 0.0;  // fisheye: canvas pixels per radian
    // Fisheye: the fields of view the canvas was built for, which its depth uses.
    double hfov_rad = 0.0, vfov_rad = 0.0;
};

// Rodrigues vector of a 3x3 rotation.
cv::Vec3d rotation_vector(const cv::Mat& R);

}  // namespace zavo::calibration
